// The main window's controls as the handlers reach them: one typed member per control that the
// program works with, and the slots by which the layout table names them.
#pragma once

#include <variant>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ostrel {

class ListBox;
class ProgressBar;
class Trackbar;

struct MainWindowWidgets {
    ListBox* deviceList = nullptr;
    QPushButton* rescanButton = nullptr;
    QPushButton* identifyButton = nullptr;
    QPushButton* uploadButton = nullptr;
    QLineEdit* discoveryTrace = nullptr;
    QGroupBox* hardwareGroup = nullptr;
    ProgressBar* progressBar = nullptr;

    QCheckBox* echoCancellationCheck = nullptr;
    QCheckBox* noiseCancellationCheck = nullptr;
    QCheckBox* automaticGainControlCheck = nullptr;
    QCheckBox* micMuteCheck = nullptr;
    QCheckBox* micBoostCheck = nullptr;
    QCheckBox* surfaceMuteCheck = nullptr;
    QCheckBox* dbMeterCheck = nullptr;
    Trackbar* micLevelSlider = nullptr;
    Trackbar* speakerLevelSlider = nullptr;
    QComboBox* micPresetCombo = nullptr;
    QComboBox* speakerPresetCombo = nullptr;

    // The read-outs of the bound texts.
    QLabel* micLevelText = nullptr;
    QLabel* speakerLevelText = nullptr;
    QLabel* firmwareVersionText = nullptr;
    QLabel* deviceNameText = nullptr;
    QLabel* statusText = nullptr;

    // The captions that a connected device enables.
    QLabel* deviceNameLabel = nullptr;
    QLabel* firmwareVersionLabel = nullptr;
    QLabel* micPresetLabel = nullptr;
    QLabel* speakerPresetLabel = nullptr;
    QLabel* surfaceLabel = nullptr;
    QLabel* speakerLabel = nullptr;
    QLabel* micLabel = nullptr;
};

template <typename Widget> using SlotOf = Widget* MainWindowWidgets::*;
// The member a row of the layout table fills; none for the controls the program leaves alone.
using WidgetSlot =
    std::variant<std::monostate, SlotOf<QPushButton>, SlotOf<ListBox>, SlotOf<QCheckBox>,
                 SlotOf<Trackbar>, SlotOf<QComboBox>, SlotOf<QGroupBox>, SlotOf<QLabel>,
                 SlotOf<QLineEdit>, SlotOf<ProgressBar>>;

// The control in a slot; null for none.
QWidget* WidgetIn(const MainWindowWidgets& widgets, const WidgetSlot& slot);
// Makes `widget` the control of its slot. False when it is not of the slot's kind.
bool FillSlot(MainWindowWidgets& widgets, const WidgetSlot& slot, QWidget* widget);

// The menu commands.
struct MenuCommands {
    QAction* displayByIp = nullptr;
    QAction* exit = nullptr;
    QAction* about = nullptr;
};

}  // namespace ostrel
