#include "dialog_layout.h"

#include <QFontDatabase>
#include <QFontMetrics>

#include <ostrel/version.h>

#include <string>

namespace ostrel {

namespace {
using K = ControlKind;
using W = MainWindowWidgets;
constexpr bool kOn = true;
constexpr bool kOff = false;

// clang-format off
const ControlSpec kMainControls[] = {
    {kRescanButton, K::PushButton, "Rescan", {23, 29, 66, 14}, kOn, kOn, nullptr, &W::rescanButton},
    {kDeviceList, K::ListBox, "", {23, 65, 66, 70}, kOn, kOn, "IP Address", &W::deviceList},
    {kIdentifyButton, K::PushButton, "Identify", {114, 120, 50, 14}, kOff, kOn, nullptr, &W::identifyButton},
    {kMicMuteCheck, K::CheckBox, "MIC Mute", {176, 64, 46, 10}, kOff, kOn, nullptr, &W::micMuteCheck},
    {kMicBoostCheck, K::CheckBox, "MIC Boost", {176, 80, 48, 10}, kOff, kOn, nullptr, &W::micBoostCheck},
    {kMicLevelSlider, K::Trackbar, "", {147, 43, 29, 53}, kOff, kOn, "Mic", &W::micLevelSlider},
    {kEchoCancellationCheck, K::CheckBox, "Echo Cancellation", {241, 48, 73, 10}, kOff, kOn, nullptr, &W::echoCancellationCheck},
    {kNoiseCancellationCheck, K::CheckBox, "Noise Cancellation", {241, 64, 73, 10}, kOff, kOn, nullptr, &W::noiseCancellationCheck},
    {kAutomaticGainControlCheck, K::CheckBox, "Automatic Gain Control", {241, 80, 90, 10}, kOff, kOn, nullptr, &W::automaticGainControlCheck},
    {kMicPresetCombo, K::ComboBox, "", {351, 41, 89, 30}, kOff, kOn, "Kivo PEQ Mic", &W::micPresetCombo},
    {kUploadButton, K::PushButton, "Upload...", {399, 120, 50, 14}, kOff, kOn, nullptr, &W::uploadButton},
    {kNoId, K::GroupBox, "Gain", {114, 20, 111, 90}, kOn, kOn, nullptr, {}},
    {kHiddenOkButton, K::HiddenDefaultButton, "OK", {227, 143, 50, 14}, kOn, kOff, nullptr, {}},
    {kDiscoveryTrace, K::ReadOnlyEdit, "", {23, 137, 195, 14}, kOn, kOff, "Discovery trace", &W::discoveryTrace},
    {kMicLevelText, K::RightAlignedReadOut, "", {146, 97, 26, 8}, kOn, kOn, "Mic level", &W::micLevelText},
    {kHardwareGroup, K::GroupBox, "Hardware Audio Configuration", {107, 8, 350, 134}, kOn, kOn, nullptr, &W::hardwareGroup},
    {kNoId, K::GroupBox, "Processing", {231, 20, 106, 90}, kOn, kOn, nullptr, {}},
    {kNoId, K::GroupBox, "Filters", {343, 20, 106, 90}, kOn, kOn, nullptr, {}},
    {kMicPresetLabel, K::Label, "Kivo PEQ Mic", {351, 30, 43, 8}, kOff, kOn, nullptr, &W::micPresetLabel},
    {kFirmwareVersionLabel, K::Label, "Firmware Version:", {312, 123, 59, 8}, kOff, kOn, nullptr, &W::firmwareVersionLabel},
    {kNoId, K::GroupBox, "Devices", {14, 8, 84, 134}, kOn, kOn, nullptr, {}},
    {kNoId, K::Label, "IP Address", {23, 52, 63, 8}, kOn, kOn, nullptr, {}},
    {kFirmwareVersionText, K::ReadOut, "", {374, 123, 18, 8}, kOn, kOn, "Firmware Version:", &W::firmwareVersionText},
    {kProgressBar, K::ProgressBar, "", {154, 152, 304, 10}, kOn, kOff, "Firmware update progress", &W::progressBar},
    {kDeviceNameLabel, K::Label, "Device Name: ", {176, 123, 47, 8}, kOff, kOn, nullptr, &W::deviceNameLabel},
    {kDeviceNameText, K::ReadOut, "", {225, 123, 78, 8}, kOn, kOn, "Device Name: ", &W::deviceNameText},
    {kNoId, K::Label, "Status: ", {17, 153, 25, 8}, kOn, kOn, nullptr, {}},
    {kStatusText, K::ReadOut, "", {44, 153, 294, 8}, kOn, kOn, "Status", &W::statusText},
    {kSurfaceMuteCheck, K::CheckBox, "Mute", {351, 96, 35, 10}, kOff, kOn, nullptr, &W::surfaceMuteCheck},
    {kDbMeterCheck, K::CheckBox, "dB Meter", {399, 96, 44, 10}, kOff, kOn, nullptr, &W::dbMeterCheck},
    {kSurfaceLabel, K::Label, "Flatvox Surface Enable", {351, 84, 85, 8}, kOff, kOn, nullptr, &W::surfaceLabel},
    {kSpeakerLevelSlider, K::Trackbar, "", {119, 43, 25, 53}, kOff, kOn, "Speaker", &W::speakerLevelSlider},
    {kSpeakerLevelText, K::RightAlignedReadOut, "", {118, 97, 26, 8}, kOn, kOn, "Speaker level", &W::speakerLevelText},
    {kMicLabel, K::Label, "Mic", {153, 34, 11, 8}, kOff, kOn, nullptr, &W::micLabel},
    {kSpeakerLabel, K::Label, "Speaker", {119, 34, 26, 8}, kOff, kOn, nullptr, &W::speakerLabel},
    {kSpeakerPresetCombo, K::ComboBox, "", {351, 66, 89, 30}, kOff, kOn, "Kivo PEQ Speaker", &W::speakerPresetCombo},
    {kSpeakerPresetLabel, K::Label, "Kivo PEQ Speaker", {351, 56, 58, 8}, kOff, kOn, nullptr, &W::speakerPresetLabel},
};
// clang-format on

// clang-format off
const CaptionOf kMainCaptions[] = {
    {&W::micLabel, &W::micLevelSlider},
    {&W::speakerLabel, &W::speakerLevelSlider},
    {&W::micPresetLabel, &W::micPresetCombo},
    {&W::speakerPresetLabel, &W::speakerPresetCombo},
    {&W::deviceNameLabel, &W::deviceNameText},
    {&W::firmwareVersionLabel, &W::firmwareVersionText},
};
// clang-format on

// The About box's version line: project()'s version.
const std::string kVersionLine = std::string("Version ") + kVersion;

// The labels show their captions (Latin-1), which a screen reader reads as their names.
// clang-format off
const ControlSpec kAboutControls[] = {
    {kNoId, K::Icon, "", {14, 14, 21, 20}, kOn, kOn, "Application icon", {}},
    {kAboutVersion, K::Label, kVersionLine.c_str(), {47, 16, 89, 8}, kOn, kOn, nullptr, {}},
    {kAboutCopyright, K::Label, "Copyright \xA9 2026 The Ostrel Rerid developers", {47, 33, 247, 23}, kOn, kOn, nullptr, {}},
    {kHiddenOkButton, K::PushButton, "OK", {258, 71, 50, 14}, kOn, kOn, nullptr, {}},
};
// clang-format on

// Integer a * b / c rounded to nearest, as the Windows conversion does.
int MulDiv(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    return static_cast<int>((product >= 0 ? product + c / 2 : product - c / 2) / c);
}
}  // namespace

std::span<const ControlSpec> MainWindowControls() { return kMainControls; }
std::span<const CaptionOf> MainWindowCaptions() { return kMainCaptions; }
std::span<const ControlSpec> AboutBoxControls() { return kAboutControls; }

QFont DialogFont()
{
    for (const char* family : {"MS Shell Dlg 2", "MS Shell Dlg"}) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(family)))
            return QFont(QString::fromLatin1(family), 8);
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(8);
    return font;
}

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int alphabetWidth = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX_ = (alphabetWidth / 26 + 1) / 2;
    baseY_ = metrics.height();
}

int DialogUnits::X(int dlu) const { return MulDiv(dlu, baseX_, 4); }
int DialogUnits::Y(int dlu) const { return MulDiv(dlu, baseY_, 8); }

QRect DialogUnits::ToPixels(const QRect& dlu) const
{
    const int left = X(dlu.x());
    const int top = Y(dlu.y());
    return QRect(left, top, X(dlu.x() + dlu.width()) - left, Y(dlu.y() + dlu.height()) - top);
}

QSize DialogUnits::ToPixels(const QSize& dlu) const
{
    return QSize(X(dlu.width()), Y(dlu.height()));
}

}  // namespace ostrel
