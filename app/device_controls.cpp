#include "device_controls.h"

#include "widgets/trackbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>

#include <algorithm>

namespace ostrel {

namespace {

using S = device::SettingId;
using W = MainWindowWidgets;

// clang-format off
const SettingControl kSettingControls[] = {
    {S::EchoCancellation,     &W::echoCancellationCheck,     nullptr, "Processing: Echo Cancellation state change: "},
    {S::NoiseCancellation,    &W::noiseCancellationCheck,    nullptr, "Processing: Noise Cancellation state change: "},
    {S::AutomaticGainControl, &W::automaticGainControlCheck, nullptr, "Processing: Automatic Gain Control state change: "},
    {S::MicMute,              &W::micMuteCheck,              nullptr, "Gain Adjust: Mute state change: "},
    {S::MicBoost,             &W::micBoostCheck,             nullptr, "Gain Adjust: MIC Boost state change: "},
    {S::MicLevel,             &W::micLevelSlider,     &W::micLabel,           "Gain Adjust: Volume state change"},
    {S::MicPreset,            &W::micPresetCombo,     &W::micPresetLabel,     "Filters: PEQ state change: "},
    {S::SpeakerLevel,         &W::speakerLevelSlider, &W::speakerLabel,       "Gain Adjust: Speaker state change"},
    {S::SpeakerPreset,        &W::speakerPresetCombo, &W::speakerPresetLabel, "Filters: Speaker EQ state change: "},
    {S::SurfaceMute,          &W::surfaceMuteCheck,   &W::surfaceLabel, "Processing: Flatvox Mute control state change: "},
    {S::DbMeter,              &W::dbMeterCheck,       &W::surfaceLabel, "Processing: Flatvox dB Level meter state change: "},
};
// clang-format on

// Enabled by every status reply, besides the settings the model has and their captions.
const WidgetSlot kDeviceControls[] = {&W::identifyButton, &W::uploadButton, &W::deviceNameLabel,
                                      &W::firmwareVersionLabel};

}  // namespace

std::span<const SettingControl> SettingControls() { return kSettingControls; }

const SettingControl& SettingControlOf(device::SettingId id)
{
    return *std::ranges::find(kSettingControls, id, &SettingControl::id);
}

void ConnectSettingControls(const MainWindowWidgets& widgets, QObject* context,
                            const SettingHandlers& handlers)
{
    for (const SettingControl& setting : SettingControls()) {
        const device::SettingId id = setting.id;
        VisitControl(widgets, setting,
                     Overloaded{
                         [&](QCheckBox* box) {
                             QObject::connect(
                                 box, &QCheckBox::clicked, context,
                                 [&setting, on = handlers.switchClicked] { on(setting); });
                         },
                         [&](Trackbar* trackbar) {
                             QObject::connect(trackbar, &QAbstractSlider::actionTriggered, context,
                                              [id, on = handlers.levelMoved] { on(id); });
                             QObject::connect(trackbar, &Trackbar::captureReleased, context,
                                              [id, on = handlers.levelReleased] { on(id); });
                         },
                         [&](QComboBox* combo) {
                             QObject::connect(combo, &QComboBox::activated, context,
                                              [id, on = handlers.presetChosen] { on(id); });
                         },
                     });
    }
}

void SetDeviceControlsEnabled(const MainWindowWidgets& widgets, bool enabled)
{
    for (const WidgetSlot& slot : kDeviceControls)
        WidgetIn(widgets, slot)->setEnabled(enabled);
    for (const SettingControl& setting : SettingControls())
        SetSettingEnabled(widgets, setting, enabled);
}

void EnableControlsOf(const MainWindowWidgets& widgets, device::Model model)
{
    for (const WidgetSlot& slot : kDeviceControls)
        WidgetIn(widgets, slot)->setEnabled(true);
    for (const SettingControl& setting : SettingControls()) {
        if (device::ModelHas(model, setting.id))
            SetSettingEnabled(widgets, setting, true);
    }
}

void SetUpSettingControls(const MainWindowWidgets& widgets)
{
    for (const SettingControl& setting : SettingControls()) {
        VisitControl(widgets, setting,
                     Overloaded{
                         [](QCheckBox*) {},
                         [&](Trackbar* slider) {
                             const QSignalBlocker quiet(slider);
                             slider->setRange(PositionFromLevel(device::MaxValue(setting.id)),
                                              PositionFromLevel(device::MinValue(setting.id)));
                             slider->setValue(kLevelTrackbarStart);
                             slider->setTickInterval(10);
                         },
                         [&](QComboBox* combo) {
                             const QSignalBlocker quiet(combo);
                             for (int i = 0; i <= device::MaxValue(setting.id); ++i)
                                 combo->addItem(
                                     QString::fromLatin1(device::PresetName(setting.id, i)));
                             combo->setCurrentIndex(0);
                         },
                     });
    }
}

void ResetSettingControls(const MainWindowWidgets& widgets)
{
    for (const SettingControl& setting : SettingControls()) {
        VisitControl(widgets, setting,
                     Overloaded{
                         [](QCheckBox* box) { box->setChecked(false); },
                         [](Trackbar* slider) {
                             const QSignalBlocker quiet(slider);
                             slider->setValue(kLevelTrackbarStart);
                         },
                         [](QComboBox* combo) {
                             const QSignalBlocker quiet(combo);
                             combo->setCurrentIndex(0);
                         },
                     });
    }
}

void ShowSettingValue(const MainWindowWidgets& widgets, const SettingControl& setting, int value)
{
    VisitControl(widgets, setting,
                 Overloaded{
                     [&](QCheckBox* box) { box->setChecked(value != 0); },
                     [&](Trackbar* slider) {
                         const QSignalBlocker quiet(slider);
                         slider->setValue(PositionFromLevel(value));
                     },
                     [&](QComboBox* combo) {
                         const QSignalBlocker quiet(combo);
                         const bool listed = value >= 0 && value < combo->count();
                         combo->setCurrentIndex(listed ? value : -1);
                     },
                 });
}

void SetSettingEnabled(const MainWindowWidgets& widgets, const SettingControl& setting,
                       bool enabled)
{
    VisitControl(widgets, setting, [enabled](QWidget* control) { control->setEnabled(enabled); });
    if (setting.caption)
        (widgets.*setting.caption)->setEnabled(enabled);
}

std::string PresetStatusText(device::SettingId id, int index)
{
    const char* name = device::PresetName(id, index);
    if (!name)
        return {};
    return std::string(SettingControlOf(id).statusText) + "(" + name + ")";
}

}  // namespace ostrel
