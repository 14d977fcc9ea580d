// The window's side of each device setting, keyed by the setting's id: the control that shows
// it, the caption a connected device enables with it, and what the status line says once the
// device has answered a change to it. Which model has which setting is the device facts' to say.
#pragma once

#include "main_window_widgets.h"

#include "device/device_facts.h"

#include <functional>
#include <span>
#include <string>
#include <variant>

class QObject;

namespace ostrel {

// A check box for a switch, a trackbar for a level, a combo box for a preset.
using SettingWidget = std::variant<SlotOf<QCheckBox>, SlotOf<Trackbar>, SlotOf<QComboBox>>;

struct SettingControl {
    device::SettingId id;
    SettingWidget control;
    SlotOf<QLabel> caption;  // null when the control carries its own caption
    // A switch: followed by "(enabled)" or "(disabled)"; a level: the whole text, once the
    // mouse lets the slider go; a preset: followed by the entry's name in brackets.
    const char* statusText;
};
// In the order of the device facts.
std::span<const SettingControl> SettingControls();
const SettingControl& SettingControlOf(device::SettingId id);

// The control of a setting whose kind the caller knows.
template <typename Widget> Widget* ControlOf(const MainWindowWidgets& widgets, device::SettingId id)
{
    return widgets.*std::get<SlotOf<Widget>>(SettingControlOf(id).control);
}

// Calls `visit` with the setting's control, as the widget it is.
template <typename Visitor>
void VisitControl(const MainWindowWidgets& widgets, const SettingControl& setting, Visitor&& visit)
{
    std::visit([&](auto slot) { visit(widgets.*slot); }, setting.control);
}
template <typename... Handlers> struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// What a user action on a setting's control calls.
struct SettingHandlers {
    std::function<void(const SettingControl&)> switchClicked;
    // A user action on the slider, never a position set by the program.
    std::function<void(device::SettingId)> levelMoved;
    std::function<void(device::SettingId)> levelReleased;
    std::function<void(device::SettingId)> presetChosen;
};
void ConnectSettingControls(const MainWindowWidgets& widgets, QObject* context,
                            const SettingHandlers& handlers);

// The controls only a connected device enables: every setting's control and caption, Identify,
// Upload and the device's captions.
void SetDeviceControlsEnabled(const MainWindowWidgets& widgets, bool enabled);
// Those a status reply of the model enables: the settings it has, and the rest.
void EnableControlsOf(const MainWindowWidgets& widgets, device::Model model);

// The ranges, ticks and preset entries the controls start with.
void SetUpSettingControls(const MainWindowWidgets& widgets);
// Every switch unchecked, every level slider at 0 dB, every preset list on its first entry.
void ResetSettingControls(const MainWindowWidgets& widgets);
// A value as a status holds it, shown in the setting's control without its signal; a slider
// clamps the level to its range.
void ShowSettingValue(const MainWindowWidgets& widgets, const SettingControl& setting, int value);
// The setting's control and its caption.
void SetSettingEnabled(const MainWindowWidgets& widgets, const SettingControl& setting,
                       bool enabled);

// Empty when the index is not an entry of the preset list.
std::string PresetStatusText(device::SettingId id, int index);

}  // namespace ostrel
