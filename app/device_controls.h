// The window's side of each device setting, keyed by the setting's id: its control and the caption
// a connected device enables with it, as the layout table makes them, and what the status line
// says of a change to it. Which model has which setting is the device facts' to say; a setting
// the window has no control for is left alone.
#pragma once

#include "main_window_widgets.h"

#include "device/device_facts.h"

#include <functional>
#include <string>

class QObject;

namespace ostrel {

// What a user action on a setting's control calls.
struct SettingHandlers {
    std::function<void(device::SettingId)> switchClicked;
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
void ShowSettingValue(const MainWindowWidgets& widgets, device::SettingId id, int value);
// The setting's control and its caption.
void SetSettingEnabled(const MainWindowWidgets& widgets, device::SettingId id, bool enabled);

// What the status line says once the device has answered a change of preset; empty when the index
// is not an entry of the preset list.
std::string PresetStatusText(device::SettingId id, int index);

}  // namespace ostrel
