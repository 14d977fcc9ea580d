// The file dialog in which the user picks the firmware file for the connected model.
#pragma once

#include "firmware/firmware_image.h"

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace ostrel {

// Offers the files of the filter's one name pattern; the path picked, or nothing when the user
// cancels. Replaceable in the window, so that tests and benchmarks can give a path instead.
using FirmwareFileChooser =
    std::function<std::optional<QString>(const firmware::FirmwareFileFilter&)>;

std::optional<QString> ShowFirmwareFileDialog(QWidget* owner,
                                              const firmware::FirmwareFileFilter& filter);

}  // namespace ostrel
