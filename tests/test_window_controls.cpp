// Selecting a simulated device and driving every control of the window against it.
#include "sim_rig.h"

#include "dnssd/dnssd_fake.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

using namespace ostrel;
using namespace testrig;

namespace {
// The command wait of the time-out tests, shortened from 3 s.
constexpr device::Timeouts kShortWaits{500, {}};

// Every control a status reply may enable.
const int kDeviceControls[] = {kMicMuteCheck,           kMicLevelSlider,
                               kSpeakerLevelSlider,     kMicBoostCheck,
                               kEchoCancellationCheck,  kAutomaticGainControlCheck,
                               kNoiseCancellationCheck, kMicPresetCombo,
                               kSpeakerPresetCombo,     kIdentifyButton,
                               kUploadButton,           kSurfaceMuteCheck,
                               kDbMeterCheck,           kDeviceNameLabel,
                               kFirmwareVersionLabel,   kMicPresetLabel,
                               kSpeakerPresetLabel,     kSurfaceLabel,
                               kSpeakerLabel,           kMicLabel};

// The result is sorted by id, so a test compares it with Sorted(...) as a set and the order of
// kDeviceControls does not matter. isEnabled() is also false for a widget whose parent is
// disabled, so a greyed-out group counts as nothing enabled.
QList<int> Enabled(const COstrelReridDiscoveryDlg& dialog)
{
    QList<int> ids;
    for (int id : kDeviceControls)
        if (ControlById(dialog, id)->isEnabled())
            ids << id;
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Takes the list by value and sorts that copy, so callers can pass kCommon + extra without
// touching kCommon. Both sides of a comparison with Enabled() must be sorted the same way.
QList<int> Sorted(QList<int> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// clang-format off
const QList<int> kCommon = {kMicMuteCheck, kMicLevelSlider, kMicBoostCheck,
                            kEchoCancellationCheck, kAutomaticGainControlCheck,
                            kNoiseCancellationCheck, kMicPresetCombo, kIdentifyButton,
                            kUploadButton, kDeviceNameLabel, kFirmwareVersionLabel,
                            kMicPresetLabel, kMicLabel};
// clang-format on
}  // namespace

// Each test builds its own Rig, a window with a fleet of simulated devices, selects an entry and
// then compares three things: the frames the device received, the widgets, and the status line.
// Received() returns the frames since the previous call, so the calls whose result is dropped are
// there to leave only the frames of the step under test.
class ControlDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and every data row, so services announced in
    // one row do not turn up in the device list of the next.
    void init() { dnssd_fake::Reset(); }

    void selectionShowsTheDevice_data();
    void selectionShowsTheDevice();
    void switchesSendAndReadBack_data();
    void switchesSendAndReadBack();
    void slidersSendOnEveryStepAndOnRelease();
    void presetsSendTheirCodes();
    void typedPresetTextSendsNothing_data();
    void typedPresetTextSendsNothing();
    void sliderKeysMoveAsOnTheNativeTrackbar_data();
    void sliderKeysMoveAsOnTheNativeTrackbar();
    void valuesAreReadByAScreenReader();
    void networkTextIsShownLiterally();
    void theSelectionCannotBeCleared();
    void aClickOnTheSelectedDeviceAsksItAgain();
    void spaceOnTheSelectedDeviceAsksItAgain();
    void identifyBlinksTheLed();
    void anyReplyConfirmsASetting();
    void shortStatusReplyIsReported();
    void failedReceiveIsNeverSuccess();
    void silentDeviceTimesOut();
    void lateReplyIsNotTakenForTheNextCommand();
    void reselectAfterRebuildOpensANewChannel();
    void failedConnectionSendsNothing();
};

// The extra column holds what a model enables beyond the 13 ids of kCommon: nothing for Overvox,
// four speaker controls for the AMP (17 in all) and three surface controls for Flatvox (16 in
// all).
void ControlDialogTest::selectionShowsTheDevice_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QList<int>>("extra");
    QTest::newRow("Overvox") << int(sim::Model::Overvox) << QList<int>{};
    QTest::newRow("Overvox_AMP") << int(sim::Model::OvervoxAmp)
                                 << QList<int>{kSpeakerLevelSlider, kSpeakerLabel,
                                               kSpeakerPresetCombo, kSpeakerPresetLabel};
    QTest::newRow("Flatvox") << int(sim::Model::Flatvox)
                             << QList<int>{kSurfaceLabel, kSurfaceMuteCheck, kDbMeterCheck};
}

// The same state is loaded into each model, speaker and surface values included. The checks then
// show that the window displays a value only where the model has the control for it, and leaves
// the other controls idle.
void ControlDialogTest::selectionShowsTheDevice()
{
    QFETCH(int, model);
    QFETCH(QList<int>, extra);
    sim::DeviceConfig config = ListedDevice("127.0.1.1", sim::Model(model)).Version("2.13");
    config.state.echoCancellation = true;
    config.state.micMute = true;
    config.state.micLevel = -20;
    config.state.speakerLevel = -10;
    config.state.micPeqIndex = 3;
    config.state.speakerEqIndex = 2;
    config.state.surfaceMute = true;
    // The device under test is the second entry, so a window that used row 0 by mistake would show
    // the wrong address, model and values.
    Rig rig({ListedDevice("127.0.1.2", sim::Model::Overvox), config});
    rig.Select(1);

    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.1");
    QCOMPARE(rig.dialog.Widgets().hardwareGroup->title(),
             "Hardware Audio Configuration for 127.0.1.1");
    // Selecting costs exactly one frame, the status query. It ends in 00, unlike the setting
    // frames, which end in a check byte.
    QCOMPARE(rig.Received(1), QList<QByteArray>{"80 00 00 01 00 00 00 00 00 00 00 00 00"});
    QCOMPARE(rig.dialog.DeviceModel(), std::optional<int>(model));
    QCOMPARE(Enabled(rig.dialog), Sorted(kCommon + extra));
    QCOMPARE(rig.Text(kFirmwareVersionText), "2.13");
    QCOMPARE(rig.Text(kDeviceNameText), "kivo-127.0.1.1.local");
    QVERIFY(rig.Check(kEchoCancellationCheck)->isChecked());
    QVERIFY(rig.Check(kMicMuteCheck)->isChecked());
    QVERIFY(!rig.Check(kNoiseCancellationCheck)->isChecked());
    QCOMPARE(rig.Combo(kMicPresetCombo)->currentIndex(), 3);
    // Slider positions run against the level: position = -90 - level, so -20 dB is at -70 and -10
    // dB at -80. The loud end thus has the smallest position, which is the top of the trackbar.
    QCOMPARE(rig.Slider(kMicLevelSlider)->value(), -70);
    QCOMPARE(rig.Text(kMicLevelText), "-20 dB");
    const bool amp = model == int(sim::Model::OvervoxAmp);
    // Without the AMP the speaker slider stays at -90, its idle place, which is also where 0 dB
    // would be. The text beside it stays empty, which tells the two cases apart.
    QCOMPARE(rig.Slider(kSpeakerLevelSlider)->value(), amp ? -80 : -90);
    QCOMPARE(rig.Text(kSpeakerLevelText), amp ? "-10 dB" : "");
    QCOMPARE(rig.Combo(kSpeakerPresetCombo)->currentIndex(), amp ? 2 : 0);
    QCOMPARE(rig.Check(kSurfaceMuteCheck)->isChecked(), model == int(sim::Model::Flatvox));

    // A new selection starts from idle controls before any traffic.
    rig.fleet.Device(0).SetListening(false);
    // Device 0 no longer listens, so no status reply can fill the controls. Whatever they show now
    // is the idle state, and nothing of device 1 may remain.
    rig.Select(0);
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
    QVERIFY(!rig.Check(kEchoCancellationCheck)->isChecked());
    QCOMPARE(rig.Slider(kMicLevelSlider)->value(), -90);
}

// The second column is the item code that goes before the on or off byte in the switch frame. The
// prefix is the status line up to "(enabled)" or "(disabled)".
void ControlDialogTest::switchesSendAndReadBack_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("onBytes");
    QTest::addColumn<QString>("prefix");
    const struct {
        const char* caption;
        int id;
        const char* itemCode;
        const char* prefix;
    } switches[] = {
        {"Echo Cancellation", kEchoCancellationCheck, "05",
         "Processing: Echo Cancellation state change: "},
        {"MIC Mute", kMicMuteCheck, "00", "Gain Adjust: Mute state change: "},
        {"Automatic Gain Control", kAutomaticGainControlCheck, "01",
         "Processing: Automatic Gain Control state change: "},
        {"Noise Cancellation", kNoiseCancellationCheck, "02",
         "Processing: Noise Cancellation state change: "},
        {"MIC Boost", kMicBoostCheck, "04", "Gain Adjust: MIC Boost state change: "},
        {"Mute", kSurfaceMuteCheck, "0A", "Processing: Flatvox Mute control state change: "},
        {"dB Meter", kDbMeterCheck, "0B", "Processing: Flatvox dB Level meter state change: "},
    };
    for (const auto& member : switches)
        QTest::newRow(member.caption)
            << member.id << QByteArray(member.itemCode) << QString::fromLatin1(member.prefix);
}

void ControlDialogTest::switchesSendAndReadBack()
{
    QFETCH(int, id);
    QFETCH(QByteArray, onBytes);
    QFETCH(QString, prefix);
    // Flatvox is the one model here that enables the surface mute and the dB meter, so a single
    // device can serve every row.
    Rig rig({ListedDevice("127.0.1.3", sim::Model::Flatvox)});
    rig.Select(0);
    rig.Received();
    // On comes first because the boxes start unchecked on a fresh device; the second pass starts
    // from the state that the first one read back.
    for (bool on : {true, false}) {
        rig.Check(id)->click();
        QCOMPARE(rig.Check(id)->isChecked(), on);
        const QList<QByteArray> sent = rig.Received();
        QCOMPARE(sent.size(), 1);
        // The last byte is left out of the comparison because it changes with the code and the
        // state. Echo Cancellation switched on must begin with 80 00 00 01 0A 03 00 00 00 00 05
        // 01, and the check byte follows.
        QVERIFY2(
            sent[0].startsWith("80 00 00 01 0A 03 00 00 00 00 " + onBytes + (on ? " 01" : " 00")),
            sent[0]);
        QCOMPARE(rig.dialog.StatusText(), prefix + (on ? "(enabled)" : "(disabled)"));
        // A fresh status query reads back what was set.
        rig.dialog.RefreshDeviceList();
        // The rebuild makes Select(0) a new selection, which puts the controls back to idle first.
        // A box that is checked afterwards therefore got its state from the device and not from
        // the click.
        rig.Select(0);
        QCOMPARE(rig.Check(id)->isChecked(), on);
        // Drops the status query of the reselection, or the next pass would count two frames where
        // it expects one.
        rig.Received();
    }
}

// Covers the two ways a slider sends: on each change of value, which leaves the status line alone,
// and on a mouse release, which sends the current level again and writes the status line.
void ControlDialogTest::slidersSendOnEveryStepAndOnRelease()
{
    Rig rig({ListedDevice("127.0.1.4", sim::Model::OvervoxAmp)});
    rig.Select(0);
    rig.Received();
    rig.dialog.show();

    QSlider* mic = rig.Slider(kMicLevelSlider);
    mic->setFocus();
    QTest::keyClick(mic, Qt::Key_Home);  // to the top: +6 dB
    QCOMPARE(rig.Text(kMicLevelText), "6 dB");
    // The last byte is FF minus the low byte of the sum of the others: 80 + 02 + 15 + 01 + 06 =
    // 9E, which gives 61. The byte before it is the level as a signed byte, here 06 for +6 dB.
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 15 01 00 00 00 06 61"});
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.4");  // unchanged by steps

    // A drag: every position the thumb passes sends, the release sends once more.
    mic->setSliderDown(true);
    // These positions are -10, -15 and -20 dB, sent as the signed bytes F6, F1 and EC.
    for (int position : {-80, -75, -70})
        mic->setSliderPosition(position);
    // Letting the thumb go this way makes Qt emit sliderReleased, yet only the three steps are
    // expected below. The extra frame belongs to the mouse release event that follows.
    mic->setSliderDown(false);
    QCOMPARE(rig.Received(), (QList<QByteArray>{"80 00 00 02 15 01 00 00 00 F6 71",
                                                "80 00 00 02 15 01 00 00 00 F1 76",
                                                "80 00 00 02 15 01 00 00 00 EC 7B"}));
    // The value has not changed since the last step, so the frame repeats EC. This is the send
    // that also changes the status line.
    QTest::mouseRelease(mic, Qt::LeftButton);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 15 01 00 00 00 EC 7B"});
    QCOMPARE(rig.dialog.StatusText(), "Gain Adjust: Volume state change");
    QCOMPARE(rig.Text(kMicLevelText), "-20 dB");

    QSlider* speaker = rig.Slider(kSpeakerLevelSlider);
    speaker->setFocus();
    QTest::keyClick(speaker, Qt::Key_End);  // to the bottom: -96 dB
    // -96 dB as a signed byte is A0 (256 - 96 = 160). The speaker frame differs from the mic frame
    // in its fifth byte, 17 in place of 15.
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 17 01 00 00 00 A0 C5"});
    QTest::mouseRelease(speaker, Qt::LeftButton);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 17 01 00 00 00 A0 C5"});
    QCOMPARE(rig.dialog.StatusText(), "Gain Adjust: Speaker state change");

    // Read back.
    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    QCOMPARE(rig.Text(kMicLevelText), "-20 dB");
    QCOMPARE(rig.Text(kSpeakerLevelText), "-96 dB");
    QCOMPARE(rig.fleet.Device(0).State().speakerLevel, -96);
}

// Walks the lists with the Down key, one entry and one frame per press, then reads the choice back
// from the device as an index.
void ControlDialogTest::presetsSendTheirCodes()
{
    Rig rig({ListedDevice("127.0.1.5", sim::Model::OvervoxAmp)});
    rig.Select(0);
    rig.Received();
    rig.dialog.show();
    QComboBox* mic = rig.Combo(kMicPresetCombo);
    mic->setFocus();
    // The mic list sends a code of its own for each entry, not the index: entries 1, 2 and 3 go
    // out as 19, 21 and C1. The second byte of each pair is the check byte. The speaker list below
    // does send its index, 01 and 02.
    const char* micFrames[] = {"19 44", "21 3C", "C1 9C"};
    for (const char* tail : micFrames) {
        QTest::keyClick(mic, Qt::Key_Down);
        QCOMPARE(rig.Received(),
                 QList<QByteArray>{"80 00 00 01 20 01 00 00 00 " + QByteArray(tail)});
    }
    QCOMPARE(rig.dialog.StatusText(), "Filters: PEQ state change: (Speech Enhancement)");
    QComboBox* speaker = rig.Combo(kSpeakerPresetCombo);
    speaker->setFocus();
    QTest::keyClick(speaker, Qt::Key_Down);
    QTest::keyClick(speaker, Qt::Key_Down);
    QCOMPARE(rig.Received(), (QList<QByteArray>{"80 00 00 02 18 01 00 00 00 01 63",
                                                "80 00 00 02 18 01 00 00 00 02 62"}));
    QCOMPARE(rig.dialog.StatusText(), "Filters: Speaker EQ state change: (Treble Shelf)");

    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    // The device holds the code C1, so showing entry 3 again means the status reply was mapped
    // back to a list index.
    QCOMPARE(rig.Combo(kMicPresetCombo)->currentIndex(), 3);
    QCOMPARE(rig.Combo(kSpeakerPresetCombo)->currentIndex(), 2);
}

// Makes eight rows, four ways of finishing the typing for each of the two lists. The ending text
// also picks the branch in the test body, so the strings in both places must stay the same.
void ControlDialogTest::typedPresetTextSendsNothing_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("ending");
    for (int id : {kMicPresetCombo, kSpeakerPresetCombo}) {
        const QByteArray which = id == kMicPresetCombo ? "mic " : "speaker ";
        for (const char* ending :
             {"Tab", "focus moves away", "Return in the box", "Return in the edit field"})
            QTest::newRow(which + ending) << id << QString::fromLatin1(ending);
    }
}

void ControlDialogTest::typedPresetTextSendsNothing()
{
    // Only a change of the list's selection sends; typing an entry's name chooses nothing.
    QFETCH(int, id);
    QFETCH(QString, ending);
    Rig rig({ListedDevice("127.0.1.6", sim::Model::OvervoxAmp)});
    rig.Select(0);
    rig.Received();
    rig.dialog.show();
    // Focus changes reach the widgets as real focus events only in an active window, so the test
    // waits for that before it types. Without it the Tab and focus rows would prove nothing.
    rig.dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.dialog));
    const QString status = rig.dialog.StatusText();
    QComboBox* combo = rig.Combo(id);
    combo->setFocus(Qt::TabFocusReason);
    // Selecting the old text first makes the typed name replace it, so the edit field ends up
    // holding the name alone.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo, id == kMicPresetCombo ? "Ambient Noise" : "Bass Shelf");
    if (ending == "Tab")
        QTest::keyClick(combo, Qt::Key_Tab);
    else if (ending == "focus moves away")
        rig.Check(kEchoCancellationCheck)->setFocus(Qt::MouseFocusReason);
    else if (ending == "Return in the box")
        QTest::keyClick(combo, Qt::Key_Return);
    else
        QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    // Runs whatever the key or focus change left in the event queue, so that a delayed send would
    // be seen by the checks below.
    QCoreApplication::processEvents();
    QCOMPARE(rig.Received(), QList<QByteArray>{});
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(rig.dialog.StatusText(), status);
    // Return in a dialog may trigger its default action; here it must not close the window either.
    QVERIFY(rig.dialog.isVisible());
}

// From -50 dB an arrow key moves 1 dB, a page key 20 dB, and Home and End go to the limits, 6 and
// -96 dB.
void ControlDialogTest::sliderKeysMoveAsOnTheNativeTrackbar_data()
{
    // From -50 dB. The top of the trackbar is the loud end; Left goes up as Up does.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("level");
    QTest::newRow("Up") << int(Qt::Key_Up) << -49;
    QTest::newRow("Left") << int(Qt::Key_Left) << -49;
    QTest::newRow("Down") << int(Qt::Key_Down) << -51;
    QTest::newRow("Right") << int(Qt::Key_Right) << -51;
    QTest::newRow("PageUp") << int(Qt::Key_PageUp) << -30;
    QTest::newRow("PageDown") << int(Qt::Key_PageDown) << -70;
    QTest::newRow("Home") << int(Qt::Key_Home) << 6;
    QTest::newRow("End") << int(Qt::Key_End) << -96;
}

void ControlDialogTest::sliderKeysMoveAsOnTheNativeTrackbar()
{
    QFETCH(int, key);
    QFETCH(int, level);
    // Each inner list holds the slider's id, the id of its read-out and the level's code as an
    // int, in that order; the body uses them by index.
    for (const QList<int>& trackbar :
         {QList<int>{kMicLevelSlider, kMicLevelText, int(control::Level::Mic)},
          QList<int>{kSpeakerLevelSlider, kSpeakerLevelText, int(control::Level::Speaker)}}) {
        sim::DeviceConfig config = ListedDevice("127.0.1.15", sim::Model::OvervoxAmp);
        config.state.micLevel = -50;
        config.state.speakerLevel = -50;
        Rig rig({config});
        rig.Select(0);
        rig.Received();
        rig.dialog.show();
        QSlider* slider = rig.Slider(trackbar[0]);
        slider->setFocus();
        // Qt swaps the meaning of Left and Right for a right-to-left layout. Running both
        // directions with the same expected level makes sure that Left stays louder in each.
        for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            rig.dialog.setLayoutDirection(direction);
            // The second direction starts where the first one's key press left the slider, so it
            // is put back to -50 dB. That change of value sends a frame of its own, which the next
            // line drops.
            slider->setValue(ostrel::PositionFromLevel(-50));
            rig.Received();
            QTest::keyClick(slider, Qt::Key(key));
            // The expected frame comes from the same LevelFrame the control code offers, so this
            // test checks which level is sent. The literal bytes are fixed in
            // slidersSendOnEveryStepAndOnRelease.
            const control::Bytes frame = control::LevelFrame(control::Level(trackbar[2]), level);
            QCOMPARE(rig.Received(),
                     QList<QByteArray>{QByteArray(reinterpret_cast<const char*>(frame.data()),
                                                  qsizetype(frame.size()))
                                           .toHex(' ')
                                           .toUpper()});
            QCOMPARE(rig.Text(trackbar[1]), QString::fromStdString(device::LevelText(level)));
        }
    }
}

// Asks the accessibility interfaces what a screen reader would ask: names, descriptions, label
// relations, and the sliders' values in dB. At the end it sets a level through that interface, as
// assistive software can.
void ControlDialogTest::valuesAreReadByAScreenReader()
{
    sim::DeviceConfig config = ListedDevice("127.0.1.16", sim::Model::OvervoxAmp).Version("2.13");
    config.state.micLevel = -20;
    config.state.speakerLevel = -10;
    Rig rig({config});
    rig.Select(0);
    rig.Received();

    // QAccessible owns the interfaces it hands out and keeps them in its cache, so the tests must
    // not delete them.
    const auto accessible = [&](int id) {
        return QAccessible::queryAccessibleInterface(ControlById(rig.dialog, id));
    };
    // A read-out's name is its value; its description is the caption that says what it is.
    const struct {
        int id;
        const char* name;
        const char* description;
    } readOuts[] = {
        {kMicLevelText, "-20 dB", "Mic level"},
        {kSpeakerLevelText, "-10 dB", "Speaker level"},
        {kFirmwareVersionText, "2.13", "Firmware Version:"},
        {kDeviceNameText, "kivo-127.0.1.16.local", "Device Name: "},
        {kStatusText, "Connected to device 127.0.1.16", "Status"},
    };
    for (const auto& readOut : readOuts) {
        QCOMPARE(accessible(readOut.id)->text(QAccessible::Name),
                 QString::fromLatin1(readOut.name));
        QCOMPARE(accessible(readOut.id)->text(QAccessible::Description),
                 QString::fromLatin1(readOut.description));
    }
    // Controls whose caption is a label of its own are labelled by it.
    const struct {
        int label;
        int control;
    } captions[] = {
        {kMicLabel, kMicLevelSlider},        {kSpeakerLabel, kSpeakerLevelSlider},
        {kMicPresetLabel, kMicPresetCombo},  {kSpeakerPresetLabel, kSpeakerPresetCombo},
        {kDeviceNameLabel, kDeviceNameText}, {kFirmwareVersionLabel, kFirmwareVersionText},
    };
    for (const auto& caption : captions) {
        const auto labels = accessible(caption.control)->relations(QAccessible::Label);
        // More than one label would make a reader announce several captions for one control, so
        // the count is checked before the first entry is used.
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.constFirst().first->text(QAccessible::Name), rig.Text(caption.label));
    }
    QCOMPARE(accessible(kHardwareGroup)->text(QAccessible::Name),
             "Hardware Audio Configuration for 127.0.1.16");

    // The trackbars read and take levels in dB, not positions.
    QAccessibleInterface* mic = accessible(kMicLevelSlider);
    QCOMPARE(mic->role(), QAccessible::Slider);
    QCOMPARE(mic->text(QAccessible::Name), "Mic");
    QCOMPARE(mic->text(QAccessible::Value), "-20 dB");
    QAccessibleValueInterface* value = mic->valueInterface();
    QVERIFY(value);
    // This is the check that tells dB from positions: -20 dB is at position -70. The limits below
    // cannot, since positions also run from -96 (6 dB) to 6 (-96 dB).
    QCOMPARE(value->currentValue().toInt(), -20);
    QCOMPARE(value->minimumValue().toInt(), -96);
    QCOMPARE(value->maximumValue().toInt(), 6);
    QCOMPARE(accessible(kSpeakerLevelSlider)->text(QAccessible::Value), "-10 dB");
    // Setting the value here must act like a move by the user: one frame, with -12 dB as F4, and a
    // new read-out.
    value->setCurrentValue(-12);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 15 01 00 00 00 F4 73"});
    QCOMPARE(mic->text(QAccessible::Value), "-12 dB");
    QCOMPARE(accessible(kMicLevelText)->text(QAccessible::Name), "-12 dB");
}

// Host name and version come from the network and here contain markup. They must appear character
// for character, both on screen and to a screen reader.
void ControlDialogTest::networkTextIsShownLiterally()
{
    sim::DeviceConfig config = ListedDevice("127.0.1.17", sim::Model::Overvox).Version("<b>1");
    config.hostName = "<i>kivo</i>-017";
    Rig rig({config});
    rig.Select(0);
    for (const auto& [id, text] : {std::pair{kDeviceNameText, "<i>kivo</i>-017.local"},
                                   std::pair{kFirmwareVersionText, "<b>1"}}) {
        auto* label = ControlById<QLabel>(rig.dialog, id);
        QCOMPARE(label->text(), QString::fromLatin1(text));
        // A QLabel left at its default format guesses from the text and would render these tags,
        // so the format itself is checked as well as the text.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name),
                 QString::fromLatin1(text));
    }
}

// Tries the ways by which a list would normally lose its selection: Ctrl+click on the entry, a
// click on the empty area, and Ctrl+Space. The entry must stay selected and the controls enabled
// after each.
void ControlDialogTest::theSelectionCannotBeCleared()
{
    Rig rig({ListedDevice("127.0.1.18", sim::Model::Overvox),
             ListedDevice("127.0.1.19", sim::Model::Overvox)});
    rig.dialog.show();
    rig.dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.dialog));
    QListWidget* list = rig.List();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.18");
    rig.Received();

    // Ctrl+click, which would toggle the entry off, chooses it again, as any click on the native
    // list box does: the device is asked again.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualItemRect(list->item(0)).center());
    QCOMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(0)});
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 00 00 00 00 00 00 00 00 00"});
    QVERIFY(rig.Check(kEchoCancellationCheck)->isEnabled());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(4, list->viewport()->height() - 4));  // below the last entry
    // The click on the empty area sends nothing either; the empty Received() further down covers
    // both that click and Ctrl+Space.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
    QCOMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(0)});
    QVERIFY(rig.Check(kEchoCancellationCheck)->isEnabled());
    QCOMPARE(rig.Received(), QList<QByteArray>{});

    // Moving the selection still works.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(1)).center());
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.19");
}

void ControlDialogTest::aClickOnTheSelectedDeviceAsksItAgain()
{
    // The user's way to try again after a time-out: a click on the device still selected makes
    // the status query again, on the channel already open, and nothing else.
    Rig rig({ListedDevice("127.0.1.20", sim::Model::OvervoxAmp).Version("2.13"),
             ListedDevice("127.0.1.21", sim::Model::Overvox)});
    rig.dialog.DeviceClient().SetTimeouts(kShortWaits);
    // The 1 limits the fault to the first status query: the first click runs into the time-out and
    // the second is answered.
    rig.fleet.Device(0).AddFault({sim::Step::Status, 1, sim::FaultKind::NoReply, 0});
    const QList<QByteArray> query = {"80 00 00 01 00 00 00 00 00 00 00 00 00"};
    const QList<int> ampControls =
        Sorted(kCommon + QList<int>{kSpeakerLevelSlider, kSpeakerLabel, kSpeakerPresetCombo,
                                    kSpeakerPresetLabel});

    rig.Click(0);
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.20");
    QCOMPARE(rig.Received(0), query);
    QCOMPARE(Enabled(rig.dialog), QList<int>{});

    rig.Click(0);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.20");
    QCOMPARE(rig.Received(0), query);  // one frame per click
    QCOMPARE(Enabled(rig.dialog), ampControls);
    QCOMPARE(rig.Text(kFirmwareVersionText), "2.13");
    QCOMPARE(rig.dialog.ConnectedIndex(), ChannelEntry::OpenFor(0));
    // Peers counts the ports the device was contacted from. A new channel would use a new socket
    // and raise it to 2, as in reselectAfterRebuildOpensANewChannel.
    QCOMPARE(rig.Peers(0).size(), 1);  // the same channel: no new connection

    // Connected, a click asks again too: the window shows what the device holds now.
    sim::DeviceState changed = rig.fleet.Device(0).State();
    changed.echoCancellation = true;
    changed.micLevel = -30;
    // The state changes behind the window's back, so the new values can appear only if the click
    // really queries the device.
    rig.fleet.Device(0).SetState(changed);
    rig.Click(0);
    QCOMPARE(rig.Received(0), query);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.20");
    QVERIFY(rig.Check(kEchoCancellationCheck)->isChecked());
    QCOMPARE(rig.Text(kMicLevelText), "-30 dB");
    QCOMPARE(Enabled(rig.dialog), ampControls);
    QCOMPARE(rig.List()->selectedItems(), QList<QListWidgetItem*>{rig.List()->item(0)});

    // A click on another entry chooses it once, as before; none goes to the first device.
    rig.Click(1);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.21");
    QCOMPARE(rig.Received(1), query);
    QCOMPARE(rig.Received(0), QList<QByteArray>{});
    rig.Click(1);
    QCOMPARE(rig.Received(1), query);
    QCOMPARE(rig.Peers(1).size(), 1);
}

// The keyboard counterpart of the click test: Space on the selected entry repeats the query on the
// same channel, also when the device is already connected.
void ControlDialogTest::spaceOnTheSelectedDeviceAsksItAgain()
{
    Rig rig({ListedDevice("127.0.1.22", sim::Model::Flatvox)});
    rig.dialog.DeviceClient().SetTimeouts(kShortWaits);
    rig.fleet.Device(0).AddFault({sim::Step::Status, 1, sim::FaultKind::NoReply, 0});
    const QList<QByteArray> query = {"80 00 00 01 00 00 00 00 00 00 00 00 00"};
    rig.Click(0);
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.22");
    QCOMPARE(rig.Received(), query);

    rig.Key(Qt::Key_Space);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.22");
    QCOMPARE(rig.Received(), query);
    QVERIFY(rig.Check(kSurfaceMuteCheck)->isEnabled());
    QCOMPARE(rig.Peers().size(), 1);
    rig.Key(Qt::Key_Space);
    QCOMPARE(rig.Received(), query);

    // Ctrl+Space would toggle the entry off, which the list refuses; Enter stays the dialog's.
    rig.Key(Qt::Key_Space, Qt::ControlModifier);
    rig.Key(Qt::Key_Return);
    QCOMPARE(rig.Received(), QList<QByteArray>{});
    QCOMPARE(rig.List()->selectedItems(), QList<QListWidgetItem*>{rig.List()->item(0)});
    QVERIFY(rig.dialog.isVisible());
}

void ControlDialogTest::identifyBlinksTheLed()
{
    Rig rig({ListedDevice("127.0.1.7", sim::Model::Overvox)});
    rig.Select(0);
    rig.Received();
    rig.dialog.Widgets().identifyButton->click();
    // Identify uses the layout of the level frames with code 99 and value 01. The device's blink
    // count shows that it accepted the frame, not only that it arrived.
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 99 01 00 00 00 01 E2"});
    QCOMPARE(rig.fleet.Device(0).LedBlinks(), 1);
    QCOMPARE(rig.dialog.StatusText(), "Identify selected device via LED blink");
}

void ControlDialogTest::anyReplyConfirmsASetting()
{
    Rig rig({ListedDevice("127.0.1.8", sim::Model::Overvox)});
    rig.Select(0);
    // The 0 in second place makes the fault last, and the final 0 is the length of the reply. The
    // device thus answers the switch with an empty datagram, and even that counts as confirmation.
    rig.fleet.Device(0).AddFault({sim::Step::Switch, 0, sim::FaultKind::Short, 0});
    rig.Check(kEchoCancellationCheck)->click();
    QCOMPARE(rig.dialog.StatusText(), "Processing: Echo Cancellation state change: (enabled)");
    QVERIFY(rig.Check(kEchoCancellationCheck)->isChecked());
}

void ControlDialogTest::shortStatusReplyIsReported()
{
    Rig rig({ListedDevice("127.0.1.9", sim::Model::Flatvox)});
    // The status reply is cut to 10 bytes. A status reply has to carry data, so unlike a setting
    // it is not satisfied by just any answer: no control is enabled and no model is recorded.
    rig.fleet.Device(0).AddFault({sim::Step::Status, 0, sim::FaultKind::Short, 10});
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Incomplete status reply from 127.0.1.9");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
    QCOMPARE(rig.dialog.DeviceModel(), std::optional<int>());  // none yet
}

void ControlDialogTest::failedReceiveIsNeverSuccess()
{
    // The device's port closes: the waiting socket error (port unreachable) fails the receive.
    Rig rig({ListedDevice("127.0.1.10", sim::Model::Overvox)});
    rig.Select(0);
    rig.fleet.Device(0).SetListening(false);
    // Error 111 is ECONNREFUSED on Linux. The click toggles the box before the device answers, so
    // the failure has to put it back to unchecked.
    for (int id : {kMicMuteCheck, kMicBoostCheck}) {
        rig.Check(id)->click();
        QCOMPARE(rig.dialog.StatusText(), "Connection error 111 on 127.0.1.10");
        QVERIFY(!rig.Check(id)->isChecked());
    }
    rig.dialog.Widgets().identifyButton->click();
    QCOMPARE(rig.dialog.StatusText(), "Connection error 111 on 127.0.1.10");
    // After the rebuild the selection opens a new channel. UDP connects without contacting the
    // device, so the closed port shows up only once the status query is made.
    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connection error 111 on 127.0.1.10");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
}

void ControlDialogTest::silentDeviceTimesOut()
{
    // Each wait lasts the client's whole wait, shortened here from 3 s.
    Rig rig({ListedDevice("127.0.1.11", sim::Model::Overvox)});
    rig.dialog.DeviceClient().SetTimeouts(kShortWaits);
    rig.Select(0);
    // Sets the starting state without a click. The click below then unchecks the box, and the
    // time-out must bring it back to checked.
    rig.Check(kMicMuteCheck)->setChecked(true);
    // Step::Any with 0 leaves every later command unanswered, so one fault serves the switches,
    // the preset and the status query at the end.
    rig.fleet.Device(0).AddFault({sim::Step::Any, 0, sim::FaultKind::NoReply, 0});
    rig.Received();

    QElapsedTimer clock;
    clock.start();
    rig.Check(kMicMuteCheck)->click();  // unchecks; the device never confirms
    // The 100 ms allow for timer coarseness: at least 400 of the 500 ms must pass, which shows
    // that the window really waited.
    QVERIFY(clock.elapsed() >= kShortWaits.commandMs - 100);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 0A 03 00 00 00 00 00 00 71"});
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.11");
    QVERIFY(rig.Check(kMicMuteCheck)->isChecked());

    rig.Check(kMicBoostCheck)->click();
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 0A 03 00 00 00 00 04 01 6C"});
    QVERIFY(!rig.Check(kMicBoostCheck)->isChecked());

    rig.Combo(kMicPresetCombo)->setCurrentIndex(2);
    // setCurrentIndex alone does not emit activated, which Qt keeps for a choice by the user, so
    // the test emits it to stand in for one.
    emit rig.Combo(kMicPresetCombo)->activated(2);
    QCOMPARE(rig.Combo(kMicPresetCombo)->currentIndex(), 2);  // not put back
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.11");

    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.11");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
}

void ControlDialogTest::lateReplyIsNotTakenForTheNextCommand()
{
    Rig rig({ListedDevice("127.0.1.12", sim::Model::OvervoxAmp).Version("3.01")});
    rig.dialog.DeviceClient().SetTimeouts(kShortWaits);
    rig.Select(0);
    // The reply is held for 500 + 300 = 800 ms, so it leaves the device about 300 ms after the
    // window has given up on it.
    rig.fleet.Device(0).AddFault(
        {sim::Step::Identify, 1, sim::FaultKind::Delay, kShortWaits.commandMs + 300});
    rig.dialog.Widgets().identifyButton->click();
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.12");
    // the late answer to Identify is waiting on the socket once the device has sent it
    QVERIFY(HeldRepliesSent(rig.fleet.Device(0)));
    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.12");
    // Model and version can come only from a real status reply. Had the late Identify answer been
    // taken for it, these two values would not match.
    QCOMPARE(rig.dialog.DeviceModel(), std::optional<int>(int(sim::Model::OvervoxAmp)));
    QCOMPARE(rig.Text(kFirmwareVersionText), "3.01");
}

void ControlDialogTest::reselectAfterRebuildOpensANewChannel()
{
    Rig rig({ListedDevice("127.0.1.13", sim::Model::Overvox)});
    rig.Select(0);
    QCOMPARE(rig.dialog.ConnectedIndex(), ChannelEntry::OpenFor(0));
    rig.dialog.RefreshDeviceList();
    // A rebuild may change which device a row stands for, so the open channel no longer counts for
    // row 0 until that row is chosen again.
    QCOMPARE(rig.dialog.ConnectedIndex(), ChannelEntry::Stale());
    rig.Select(0);
    QCOMPARE(rig.dialog.ConnectedIndex(), ChannelEntry::OpenFor(0));
    QCOMPARE(rig.Peers().size(), 2);  // a second socket, from another port
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.13");
}

void ControlDialogTest::failedConnectionSendsNothing()
{
    // A broadcast address cannot be connected to without the broadcast option.
    Rig rig({ListedDevice("127.0.1.14", sim::Model::Overvox)});
    // Goes straight into the table, with no simulated device behind it, and becomes entry 1 once
    // the list is rebuilt.
    rig.dialog.DeviceTable().AddDevice("broadcast.local", "255.255.255.255");
    rig.dialog.RefreshDeviceList();
    rig.Select(1);
    // Error 13 is EACCES, which Linux returns from connect when a socket without SO_BROADCAST is
    // given a broadcast address.
    QCOMPARE(rig.dialog.StatusText(), "Connection error 13 on 255.255.255.255");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
    // Choosing it again says why again, at once, rather than waiting for a reply to nothing.
    rig.List()->setCurrentRow(-1);
    // A wait of 2 s against the limit of 1 s below: had the window waited for a reply, the elapsed
    // time would give it away.
    rig.dialog.DeviceClient().SetTimeouts({2000, {}});
    QElapsedTimer clock;
    clock.start();
    rig.Select(1);
    QVERIFY(clock.elapsed() < 1000);
    QCOMPARE(rig.dialog.StatusText(), "Connection error 13 on 255.255.255.255");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
    // The next selection opens a channel again and works.
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.14");
    // One frame in all: device 0 saw only its own status query, and nothing from the two failed
    // attempts.
    QCOMPARE(rig.Received().size(), 1);
}

// Widgets need a QApplication, so this is QTEST_MAIN and not the GUILESS form that the poller's
// test uses. The .moc include has to follow because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(ControlDialogTest)
#include "test_window_controls.moc"
