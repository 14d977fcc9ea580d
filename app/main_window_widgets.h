// The main window's controls as the handlers reach them: one typed member per control that the
// program works with, and each setting's control and caption by the setting's id.
#pragma once

#include "device/device_facts.h"

#include <QWidget>

#include <array>

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class ListBox;
class ProgressBar;

struct MainWindowWidgets {
    ListBox* deviceList = nullptr;
    QPushButton* rescanButton = nullptr;
    QPushButton* identifyButton = nullptr;
    QPushButton* uploadButton = nullptr;
    QLineEdit* discoveryTrace = nullptr;
    QGroupBox* hardwareGroup = nullptr;
    ProgressBar* progressBar = nullptr;

    // The read-outs of the bound texts.
    QLabel* micLevelText = nullptr;
    QLabel* speakerLevelText = nullptr;
    QLabel* firmwareVersionText = nullptr;
    QLabel* deviceNameText = nullptr;
    QLabel* statusText = nullptr;

    // The captions of the device's read-outs, which a connected device enables.
    QLabel* deviceNameLabel = nullptr;
    QLabel* firmwareVersionLabel = nullptr;

    // Each setting's control and the caption a connected device enables with it, at the
    // setting's id; null where the window has none.
    std::array<QWidget*, device::kSettingCount> settingControls{};
    std::array<QWidget*, device::kSettingCount> settingCaptions{};

    // The setting's control as the widget its kind makes it: QCheckBox, Trackbar or QComboBox.
    template <typename Widget> Widget* Control(device::SettingId id) const
    {
        return qobject_cast<Widget*>(settingControls[size_t(id)]);
    }
};

template <typename Widget> using SlotOf = Widget* MainWindowWidgets::*;

// The menu commands.
struct MenuCommands {
    QAction* displayByIp = nullptr;
    QAction* exit = nullptr;
    QAction* about = nullptr;
};

}  // namespace ostrel
