// The file dialog in which the user picks the firmware file for the connected model.
#pragma once

#include "device/device_facts.h"

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace ostrel {

// The file type offered for a model: the description shown, the model's one name pattern and
// the model, whose files alone are listed.
struct FirmwareFileFilter {
    const char* description;
    const char* pattern;
    device::Model model;
};
// Any code but the Flatvox's and the Overvox_AMP's (none read yet included) offers the
// Overvox's files.
FirmwareFileFilter FirmwareFilterForModel(int modelCode);

// Offers the files of the filter's one name pattern; the path picked, or nothing when the user
// cancels. Replaceable in the window, so that tests and benchmarks can give a path instead.
using FirmwareFileChooser = std::function<std::optional<QString>(const FirmwareFileFilter&)>;

std::optional<QString> ShowFirmwareFileDialog(QWidget* owner, const FirmwareFileFilter& filter);

}  // namespace ostrel
