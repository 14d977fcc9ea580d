// The main window and the About box as tables of controls in dialog units, and the conversion
// of dialog units to pixels from the dialog font's metrics.
#pragma once

#include "main_window_widgets.h"

#include <QFont>
#include <QRect>

#include <span>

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
    // The member of the main window's controls that this one is; none in the About box.
    WidgetSlot slot;
};

// Main window (template 102): every control in tab order.
std::span<const ControlSpec> MainWindowControls();

// The caption labels and the controls they name, for a screen reader's labelled-by relation.
struct CaptionOf {
    SlotOf<QLabel> label;
    WidgetSlot control;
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
