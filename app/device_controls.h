// The window's side of each device setting: the control that shows it, and what the status line
// says once the device has answered a change to it.
#pragma once

#include "main_window_widgets.h"

#include "control/control_frame.h"

#include <span>
#include <string>

namespace ostrel {

struct SwitchControl {
    control::Switch id;
    SlotOf<QCheckBox> checkBox;
    const char* statusPrefix;  // followed by "(enabled)" or "(disabled)"
};
std::span<const SwitchControl> SwitchControls();

struct LevelControl {
    control::Level which;
    SlotOf<Trackbar> slider;
    const char* releaseStatus;
};
const LevelControl& LevelControlOf(control::Level which);

struct PresetControl {
    control::Preset which;
    SlotOf<QComboBox> comboBox;
    const char* statusPrefix;  // followed by the entry's name in brackets
};
const PresetControl& PresetControlOf(control::Preset which);
// Empty when the index is not an entry of the list.
std::string PresetStatusText(control::Preset which, int index);

}  // namespace ostrel
