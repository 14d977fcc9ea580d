// The main window and the About box as tables of controls in dialog units, and the conversion
// of dialog units to pixels from the dialog font's metrics. A control of the main window is its
// ID and its row here; a setting's control is found by the setting, and says what the window
// prints of it.
#pragma once

#include "main_window_widgets.h"

#include "device/device_facts.h"

#include <QFont>
#include <QRect>

#include <span>
#include <variant>

namespace ostrel {

// Dialog control IDs: each control carries its ID as its object name.
enum ControlId : int {
    kNoId = -1,
    kDiscoveryTrace = 1002,
    kRescanButton = 1004,
    kIdentifyButton = 1005,
    kDeviceList = 1008,
    kMicLevelSlider = 1010,
    kSpeakerLevelSlider = 1011,
    kEchoCancellationCheck = 1012,
    kAutomaticGainControlCheck = 1013,
    kNoiseCancellationCheck = 1014,
    kMicMuteCheck = 1015,
    kMicPresetCombo = 1016,
    kMicLevelText = 1017,
    kSpeakerLevelText = 1018,
    kSpeakerPresetCombo = 1019,
    kMicBoostCheck = 1021,
    kProgressBar = 1023,
    kHardwareGroup = 1024,
    kUploadButton = 1026,
    kFirmwareVersionText = 1028,
    kDeviceNameText = 1030,
    kStatusText = 1031,
    kDeviceNameLabel = 1032,
    kFirmwareVersionLabel = 1033,
    kMicPresetLabel = 1034,
    kSpeakerPresetLabel = 1035,
    kAboutCopyright = 1036,
    kAboutVersion = 1037,
    kHiddenOkButton = 1038,
    kSurfaceMuteCheck = 1044,
    kDbMeterCheck = 1045,
    kSurfaceLabel = 1046,
    kSpeakerLabel = 1047,
    kMicLabel = 1048,
};

enum class ControlKind {
    PushButton,
    HiddenDefaultButton,
    ListBox,
    CheckBox,
    Trackbar,
    ComboBox,
    GroupBox,
    Label,
    RightAlignedLabel,
    // A label that shows a value (a bound text): its text is what a screen reader reads as its
    // name, and its accessible name column becomes the description.
    ReadOut,
    RightAlignedReadOut,
    ReadOnlyEdit,
    ProgressBar,
    Icon,
};

// A setting's control: the setting it shows, the label a connected device enables with it, and
// what the status line says once the device has answered a change to it. Its kind is the
// setting's: a check box for a switch, a trackbar for a level, a combo box for a preset.
struct SettingControl {
    device::SettingId id;
    // The label's ID; kNoId for none. It also names the control for a screen reader when the
    // control has no caption of its own.
    int caption;
    // A switch: followed by "(enabled)" or "(disabled)"; a level: the whole text, once the
    // mouse lets the slider go; a preset: followed by the entry's name in brackets.
    const char* statusText;
};

// What a control is to the program: a member of the main window's controls, a setting's control,
// or nothing it works with.
using ControlRole =
    std::variant<std::monostate, SlotOf<QPushButton>, SlotOf<ListBox>, SlotOf<QGroupBox>,
                 SlotOf<QLabel>, SlotOf<QLineEdit>, SlotOf<ProgressBar>, SettingControl>;

struct ControlSpec {
    int id;
    ControlKind kind;
    const char* caption;
    QRect rect;  // x, y, width, height in dialog units
    bool enabledAtStart;
    bool visibleAtStart;
    // What a screen reader reads for a control without a caption of its own; for a read-out, the
    // caption that says what its value is.
    const char* accessibleName;
    ControlRole role;
};

namespace main_window_rows {
using K = ControlKind;
using W = MainWindowWidgets;
using S = device::SettingId;
constexpr bool kOn = true;
constexpr bool kOff = false;
// Main window (template 102): every control in tab order.
// clang-format off
inline constexpr ControlSpec kControls[] = {
    {kRescanButton, K::PushButton, "Rescan", {23, 29, 66, 14}, kOn, kOn, nullptr, &W::rescanButton},
    {kDeviceList, K::ListBox, "", {23, 65, 66, 70}, kOn, kOn, "IP Address", &W::deviceList},
    {kIdentifyButton, K::PushButton, "Identify", {114, 120, 50, 14}, kOff, kOn, nullptr, &W::identifyButton},
    {kMicMuteCheck, K::CheckBox, "MIC Mute", {176, 64, 46, 10}, kOff, kOn, nullptr, SettingControl{S::MicMute, kNoId, "Gain Adjust: Mute state change: "}},
    {kMicBoostCheck, K::CheckBox, "MIC Boost", {176, 80, 48, 10}, kOff, kOn, nullptr, SettingControl{S::MicBoost, kNoId, "Gain Adjust: MIC Boost state change: "}},
    {kMicLevelSlider, K::Trackbar, "", {147, 43, 29, 53}, kOff, kOn, "Mic", SettingControl{S::MicLevel, kMicLabel, "Gain Adjust: Volume state change"}},
    {kEchoCancellationCheck, K::CheckBox, "Echo Cancellation", {241, 48, 73, 10}, kOff, kOn, nullptr, SettingControl{S::EchoCancellation, kNoId, "Processing: Echo Cancellation state change: "}},
    {kNoiseCancellationCheck, K::CheckBox, "Noise Cancellation", {241, 64, 73, 10}, kOff, kOn, nullptr, SettingControl{S::NoiseCancellation, kNoId, "Processing: Noise Cancellation state change: "}},
    {kAutomaticGainControlCheck, K::CheckBox, "Automatic Gain Control", {241, 80, 90, 10}, kOff, kOn, nullptr, SettingControl{S::AutomaticGainControl, kNoId, "Processing: Automatic Gain Control state change: "}},
    {kMicPresetCombo, K::ComboBox, "", {351, 41, 89, 30}, kOff, kOn, "Kivo PEQ Mic", SettingControl{S::MicPreset, kMicPresetLabel, "Filters: PEQ state change: "}},
    {kUploadButton, K::PushButton, "Upload...", {399, 120, 50, 14}, kOff, kOn, nullptr, &W::uploadButton},
    {kNoId, K::GroupBox, "Gain", {114, 20, 111, 90}, kOn, kOn, nullptr, {}},
    {kHiddenOkButton, K::HiddenDefaultButton, "OK", {227, 143, 50, 14}, kOn, kOff, nullptr, {}},
    {kDiscoveryTrace, K::ReadOnlyEdit, "", {23, 137, 195, 14}, kOn, kOff, "Discovery trace", &W::discoveryTrace},
    {kMicLevelText, K::RightAlignedReadOut, "", {146, 97, 26, 8}, kOn, kOn, "Mic level", &W::micLevelText},
    {kHardwareGroup, K::GroupBox, "Hardware Audio Configuration", {107, 8, 350, 134}, kOn, kOn, nullptr, &W::hardwareGroup},
    {kNoId, K::GroupBox, "Processing", {231, 20, 106, 90}, kOn, kOn, nullptr, {}},
    {kNoId, K::GroupBox, "Filters", {343, 20, 106, 90}, kOn, kOn, nullptr, {}},
    {kMicPresetLabel, K::Label, "Kivo PEQ Mic", {351, 30, 43, 8}, kOff, kOn, nullptr, {}},
    {kFirmwareVersionLabel, K::Label, "Firmware Version:", {312, 123, 59, 8}, kOff, kOn, nullptr, &W::firmwareVersionLabel},
    {kNoId, K::GroupBox, "Devices", {14, 8, 84, 134}, kOn, kOn, nullptr, {}},
    {kNoId, K::Label, "IP Address", {23, 52, 63, 8}, kOn, kOn, nullptr, {}},
    {kFirmwareVersionText, K::ReadOut, "", {374, 123, 18, 8}, kOn, kOn, "Firmware Version:", &W::firmwareVersionText},
    {kProgressBar, K::ProgressBar, "", {154, 152, 304, 10}, kOn, kOff, "Firmware update progress", &W::progressBar},
    {kDeviceNameLabel, K::Label, "Device Name: ", {176, 123, 47, 8}, kOff, kOn, nullptr, &W::deviceNameLabel},
    {kDeviceNameText, K::ReadOut, "", {225, 123, 78, 8}, kOn, kOn, "Device Name: ", &W::deviceNameText},
    {kNoId, K::Label, "Status: ", {17, 153, 25, 8}, kOn, kOn, nullptr, {}},
    {kStatusText, K::ReadOut, "", {44, 153, 294, 8}, kOn, kOn, "Status", &W::statusText},
    {kSurfaceMuteCheck, K::CheckBox, "Mute", {351, 96, 35, 10}, kOff, kOn, nullptr, SettingControl{S::SurfaceMute, kSurfaceLabel, "Processing: Flatvox Mute control state change: "}},
    {kDbMeterCheck, K::CheckBox, "dB Meter", {399, 96, 44, 10}, kOff, kOn, nullptr, SettingControl{S::DbMeter, kSurfaceLabel, "Processing: Flatvox dB Level meter state change: "}},
    {kSurfaceLabel, K::Label, "Flatvox Surface Enable", {351, 84, 85, 8}, kOff, kOn, nullptr, {}},
    {kSpeakerLevelSlider, K::Trackbar, "", {119, 43, 25, 53}, kOff, kOn, "Speaker", SettingControl{S::SpeakerLevel, kSpeakerLabel, "Gain Adjust: Speaker state change"}},
    {kSpeakerLevelText, K::RightAlignedReadOut, "", {118, 97, 26, 8}, kOn, kOn, "Speaker level", &W::speakerLevelText},
    {kMicLabel, K::Label, "Mic", {153, 34, 11, 8}, kOff, kOn, nullptr, {}},
    {kSpeakerLabel, K::Label, "Speaker", {119, 34, 26, 8}, kOff, kOn, nullptr, {}},
    {kSpeakerPresetCombo, K::ComboBox, "", {351, 66, 89, 30}, kOff, kOn, "Kivo PEQ Speaker", SettingControl{S::SpeakerPreset, kSpeakerPresetLabel, "Filters: Speaker EQ state change: "}},
    {kSpeakerPresetLabel, K::Label, "Kivo PEQ Speaker", {351, 56, 58, 8}, kOff, kOn, nullptr, {}},
};
// clang-format on
}  // namespace main_window_rows

constexpr std::span<const ControlSpec> MainWindowControls() { return main_window_rows::kControls; }
// The row of a setting's control; null when the window does not show the setting.
const SettingControl* SettingControlOf(device::SettingId id);

// The caption labels of read-outs and the read-outs they name, for a screen reader's
// labelled-by relation; a setting's caption names its control by the setting's row.
struct CaptionOf {
    SlotOf<QLabel> label;
    SlotOf<QLabel> readOut;
};
std::span<const CaptionOf> MainWindowCaptions();
inline constexpr QSize kMainWindowSizeDlu{470, 171};
inline constexpr const char* kMainWindowTitle = "Ostrel Rerid Interface Application";

// About box (template 100).
std::span<const ControlSpec> AboutBoxControls();
inline constexpr QSize kAboutBoxSizeDlu{315, 92};
inline constexpr const char* kAboutBoxTitle = "About Ostrel Rerid Interface Application";

// The dialog font: "MS Shell Dlg" 8 pt where it exists, the platform's UI font at 8 pt elsewhere.
QFont DialogFont();

// Dialog base units as Windows derives them from a font: the horizontal unit is a quarter of the
// average character width, the vertical unit an eighth of the character height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    DialogUnits(int averageCharWidth, int charHeight) : baseX_(averageCharWidth), baseY_(charHeight)
    {
    }

    int X(int dlu) const;
    int Y(int dlu) const;
    QRect ToPixels(const QRect& dlu) const;
    QSize ToPixels(const QSize& dlu) const;
    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }

private:
    int baseX_;
    int baseY_;
};

}  // namespace ostrel
