/*
 * Connects, fills, resets and enables the device controls by walking device::Settings() and
 * letting VisitControl turn each id into its widget. Values set by the program must not look like
 * user actions: sliders and combo boxes are changed under a QSignalBlocker, while check boxes are
 * connected through clicked, which setChecked does not emit. No state is kept here between calls;
 * the widgets themselves hold it.
 */
#include "device_controls.h"

#include "dialog_layout.h"
#include "widgets/trackbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include <array>

namespace ostrel {

namespace {

// Calls `visit` with the setting's control as the widget its kind makes it; not at all when the
// window has no control for the setting.
template <typename Visitor>
void VisitControl(const MainWindowWidgets& widgets, device::SettingId id, Visitor&& visit)
{
    QWidget* control = widgets.settingControls[size_t(id)];
    if (!control)
        return;
    // The casts are unchecked, so the widget stored for a setting must be of the class its kind
    // implies; dialog_layout.cpp asserts at compile time that the table's rows agree.
    switch (device::FactsOf(id).kind) {
    case device::ValueKind::Switch: visit(static_cast<QCheckBox*>(control)); break;
    case device::ValueKind::Level: visit(static_cast<Trackbar*>(control)); break;
    case device::ValueKind::Preset: visit(static_cast<QComboBox*>(control)); break;
    }
}
// Merges several lambdas into one callable, so that the pointer type passed by VisitControl
// selects the branch. All three calls are compiled for every visitor, which therefore has to
// accept each widget type, directly or as a base class.
template <typename... Handlers> struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// Enabled by every status reply, besides the settings the model has and their captions.
std::array<QWidget*, 4> DeviceControls(const MainWindowWidgets& widgets)
{
    return {widgets.identifyButton, widgets.uploadButton, widgets.deviceNameLabel,
            widgets.firmwareVersionLabel};
}

}  // namespace

// Each connection copies its handler, so `handlers` need not outlive the call. The connections end
// when `context` is destroyed.
void ConnectSettingControls(const MainWindowWidgets& widgets, QObject* context,
                            const SettingHandlers& handlers)
{
    for (const device::SettingFacts& setting : device::Settings()) {
        const device::SettingId id = setting.id;
        VisitControl(widgets, id,
                     Overloaded{
                         [&](QCheckBox* box) {
                             QObject::connect(box, &QCheckBox::clicked, context,
                                              [id, on = handlers.switchClicked] { on(id); });
                         },
                         [&](Trackbar* trackbar) {
                             // Qt emits actionTriggered once sliderPosition() has moved but before
                             // value() follows, so a handler that needs the new position has to
                             // read sliderPosition().
                             QObject::connect(trackbar, &QAbstractSlider::actionTriggered, context,
                                              [id, on = handlers.levelMoved] { on(id); });
                             QObject::connect(trackbar, &Trackbar::captureReleased, context,
                                              [id, on = handlers.levelReleased] { on(id); });
                         },
                         [&](QComboBox* combo) {
                             // activated also fires when the user picks the entry that is already
                             // current.
                             QObject::connect(combo, &QComboBox::activated, context,
                                              [id, on = handlers.presetChosen] { on(id); });
                         },
                     });
    }
}

void SetDeviceControlsEnabled(const MainWindowWidgets& widgets, bool enabled)
{
    for (QWidget* control : DeviceControls(widgets))
        control->setEnabled(enabled);
    for (const device::SettingFacts& setting : device::Settings())
        SetSettingEnabled(widgets, setting.id, enabled);
}

// Only ever enables. Controls of settings the model lacks keep their state, so after a change of
// model they stay enabled unless SetDeviceControlsEnabled(widgets, false) ran in between.
void EnableControlsOf(const MainWindowWidgets& widgets, device::Model model)
{
    for (QWidget* control : DeviceControls(widgets))
        control->setEnabled(true);
    for (const device::SettingFacts& setting : device::Settings()) {
        if (device::ModelHas(model, setting.id))
            SetSettingEnabled(widgets, setting.id, true);
    }
}

// Meant to run once per set of widgets: addItem appends, so a second call would list every preset
// twice.
void SetUpSettingControls(const MainWindowWidgets& widgets)
{
    for (const device::SettingFacts& setting : device::Settings()) {
        const device::SettingId id = setting.id;
        VisitControl(widgets, id,
                     Overloaded{
                         [](QCheckBox*) {},
                         [id](Trackbar* slider) {
                             const QSignalBlocker quiet(slider);
                             // The highest level supplies the range's minimum, as positions run
                             // opposite to levels. The range has to be set before the value, which
                             // Qt clamps to it.
                             slider->setRange(PositionFromLevel(device::MaxValue(id)),
                                              PositionFromLevel(device::MinValue(id)));
                             slider->setValue(kLevelTrackbarStart);
                             slider->setTickInterval(10);
                         },
                         [id](QComboBox* combo) {
                             const QSignalBlocker quiet(combo);
                             // MaxValue is itself an entry: a maximum of 3 gives four entries, 0
                             // to 3. The list index thus equals the preset's value, which
                             // ShowSettingValue relies on.
                             for (int i = 0; i <= device::MaxValue(id); ++i)
                                 combo->addItem(QString::fromLatin1(device::PresetName(id, i)));
                             combo->setCurrentIndex(0);
                         },
                     });
    }
}

void ResetSettingControls(const MainWindowWidgets& widgets)
{
    for (const device::SettingFacts& setting : device::Settings()) {
        VisitControl(widgets, setting.id,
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

void ShowSettingValue(const MainWindowWidgets& widgets, device::SettingId id, int value)
{
    VisitControl(widgets, id,
                 Overloaded{
                     [&](QCheckBox* box) { box->setChecked(value != 0); },
                     [&](Trackbar* slider) {
                         const QSignalBlocker quiet(slider);
                         slider->setValue(PositionFromLevel(value));
                     },
                     [&](QComboBox* combo) {
                         const QSignalBlocker quiet(combo);
                         // A value outside the list clears the selection instead of showing a
                         // wrong preset: with four entries, 3 selects the last, while 4 or -1
                         // selects none.
                         const bool listed = value >= 0 && value < combo->count();
                         combo->setCurrentIndex(listed ? value : -1);
                     },
                 });
}

void SetSettingEnabled(const MainWindowWidgets& widgets, device::SettingId id, bool enabled)
{
    // One lambda serves all three kinds, since each widget pointer converts to QWidget*.
    VisitControl(widgets, id, [enabled](QWidget* control) { control->setEnabled(enabled); });
    // Where two settings share a caption, as the table has it for SurfaceMute and DbMeter, the
    // last call decides the caption's state.
    if (QWidget* caption = widgets.settingCaptions[size_t(id)])
        caption->setEnabled(enabled);
}

std::string PresetStatusText(device::SettingId id, int index)
{
    const char* name = device::PresetName(id, index);
    if (!name)
        return {};
    // For MicPreset and an entry named "Flat" this gives "Filters: PEQ state change: (Flat)"; the
    // blank before the bracket comes from the table's text.
    return std::string(SettingControlOf(id)->statusText) + "(" + name + ")";
}

}  // namespace ostrel
