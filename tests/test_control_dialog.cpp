// Selecting a simulated device and driving every control of the window against it.
#include "sim_rig.h"

#include "discovery/dnssd_fake.h"

#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>

using namespace ostrel;
using namespace testrig;

namespace {
// Every control a status reply may enable.
const int kDeviceControls[] = {
    kMicMuteCheck, kMicLevelSlider, kSpeakerLevelSlider, kMicBoostCheck, kEchoCancellationCheck,
    kAutomaticGainControlCheck, kNoiseCancellationCheck, kMicPresetCombo, kSpeakerPresetCombo,
    kIdentifyButton, kUploadButton, kSurfaceMuteCheck, kDbMeterCheck, kDeviceNameLabel,
    kFirmwareVersionLabel, kMicPresetLabel, kSpeakerPresetLabel, kSurfaceLabel, kSpeakerLabel,
    kMicLabel};

// Goes by isEnabled, which is also false for a control inside a disabled parent. The result is
// sorted so that it can be compared with a Sorted() list whatever the order of the table.
QList<int> Enabled(const COstrelReridDiscoveryDlg& dialog)
{
    QList<int> ids;
    for (int id : kDeviceControls)
        if (dialog.Control(id)->isEnabled())
            ids << id;
    std::sort(ids.begin(), ids.end());
    return ids;
}

QList<int> Sorted(QList<int> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The controls expected for all three models. Each row of selectionShowsTheDevice adds its model's
// extras to these.
const QList<int> kCommon = {kMicMuteCheck, kMicLevelSlider, kMicBoostCheck,
                            kEchoCancellationCheck, kAutomaticGainControlCheck,
                            kNoiseCancellationCheck, kMicPresetCombo, kIdentifyButton,
                            kUploadButton, kDeviceNameLabel, kFirmwareVersionLabel,
                            kMicPresetLabel, kMicLabel};
}  // namespace

class ControlDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before every test function and every data row, so no faked discovery state
    // carries over from one to the next.
    void init() { dnssd_fake::Reset(); }

    void selectionShowsTheDevice_data();
    void selectionShowsTheDevice();
    void switchesSendAndReadBack_data();
    void switchesSendAndReadBack();
    void slidersSendOnEveryStepAndOnRelease();
    void presetsSendTheirCodes();
    void typedPresetTextSendsNothing();
    void identifyBlinksTheLed();
    void anyReplyConfirmsASetting();
    void shortStatusReplyIsReported();
    void failedReceiveIsNeverSuccess();
    void silentDeviceTimesOut();
    void lateReplyIsNotTakenForTheNextCommand();
    void reselectAfterRebuildOpensANewChannel();
    void failedConnectionSendsNothing();
};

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

void ControlDialogTest::selectionShowsTheDevice()
{
    QFETCH(int, model);
    QFETCH(QList<int>, extra);
    sim::DeviceConfig config = Device("127.0.1.1", sim::Model(model), "2.13");
    // Every setting gets a value other than its idle one, including those the model does not
    // offer. The checks below can then tell a setting that is shown from one that is held back.
    config.state.echoCancellation = true;
    config.state.micMute = true;
    config.state.micLevel = -20;
    config.state.speakerLevel = -10;
    config.state.micPeqIndex = 3;
    config.state.speakerEqIndex = 2;
    config.state.surfaceMute = true;
    // The device under test sits in the second row, so a mix-up of row and device would show.
    Rig rig({Device("127.0.1.2", sim::Model::Overvox), config});
    rig.Select(1);

    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.1");
    QCOMPARE(static_cast<QGroupBox*>(rig.dialog.Control(kHardwareGroup))->title(),
             "Hardware Audio Configuration for 127.0.1.1");
    // The whole selection costs one datagram, the status query. Everything checked below must come
    // from its single reply.
    QCOMPARE(rig.Received(1), QList<QByteArray>{"80 00 00 01 00 00 00 00 00 00 00 00 00"});
    QCOMPARE(rig.dialog.DeviceModel(), model);
    QCOMPARE(Enabled(rig.dialog), Sorted(kCommon + extra));
    QCOMPARE(rig.Text(kFirmwareVersionText), "2.13");
    QCOMPARE(rig.Text(kDeviceNameText), "kivo-127.0.1.1.local");
    QVERIFY(rig.Check(kEchoCancellationCheck)->isChecked());
    QVERIFY(rig.Check(kMicMuteCheck)->isChecked());
    QVERIFY(!rig.Check(kNoiseCancellationCheck)->isChecked());
    QCOMPARE(rig.Combo(kMicPresetCombo)->currentIndex(), 3);
    // The slider runs opposite to the level: position = -90 - dB. So -20 dB stands at -70, -10 dB
    // at -80, and the idle position -90 means 0 dB.
    QCOMPARE(rig.Slider(kMicLevelSlider)->value(), -70);
    QCOMPARE(rig.Text(kMicLevelText), "-20 dB");
    const bool amp = model == int(sim::Model::OvervoxAmp);
    // Without the amplifier the reported -10 dB is not shown: the slider stays at its idle -90 and
    // the text stays empty.
    QCOMPARE(rig.Slider(kSpeakerLevelSlider)->value(), amp ? -80 : -90);
    QCOMPARE(rig.Text(kSpeakerLevelText), amp ? "-10 dB" : "");
    QCOMPARE(rig.Combo(kSpeakerPresetCombo)->currentIndex(), amp ? 2 : 0);
    QCOMPARE(rig.Check(kSurfaceMuteCheck)->isChecked(), model == int(sim::Model::Flatvox));

    // A new selection starts from idle controls before any traffic.
    rig.fleet.device(0).setListening(false);
    // The first device no longer listens, so this selection gets no status reply. Anything still
    // enabled or checked afterwards would be left over from the previous device.
    rig.Select(0);
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
    QVERIFY(!rig.Check(kEchoCancellationCheck)->isChecked());
    QCOMPARE(rig.Slider(kMicLevelSlider)->value(), -90);
}

void ControlDialogTest::switchesSendAndReadBack_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("onBytes");
    QTest::addColumn<QString>("prefix");
    // The rows come from the program's own switch table, so a switch added there is tested without
    // a change here.
    for (const control::SwitchInfo& member : control::Switches()) {
        // Pads to two upper-case digits to match the text form of the received frames: item code 5
        // becomes "05".
        const QByteArray on = QByteArray::number(member.itemCode, 16).rightJustified(2, '0').toUpper();
        QTest::newRow(member.label) << member.controlId << on
                                    << QString::fromLatin1(member.statusPrefix);
    }
}

void ControlDialogTest::switchesSendAndReadBack()
{
    QFETCH(int, id);
    QFETCH(QByteArray, onBytes);
    QFETCH(QString, prefix);
    // This model's row above enables the surface mute and meter boxes along with the common
    // switches, and a click on a disabled box would do nothing.
    Rig rig({Device("127.0.1.3", sim::Model::Flatvox)});
    rig.Select(0);
    // Takes away the status query sent by the selection, so that the next call returns just what
    // the click sent.
    rig.Received();
    for (bool on : {true, false}) {
        rig.Check(id)->click();
        QCOMPARE(rig.Check(id)->isChecked(), on);
        const QList<QByteArray> sent = rig.Received();
        QCOMPARE(sent.size(), 1);
        // Compares the frame up to the state byte and leaves out the check byte, which the frame
        // tests cover. For item 05 switched on, the compared part ends in "05 01".
        QVERIFY2(sent[0].startsWith("80 00 00 01 0A 03 00 00 00 00 " + onBytes + (on ? " 01" : " 00")),
                 sent[0]);
        QCOMPARE(rig.dialog.StatusText(), prefix + (on ? "(enabled)" : "(disabled)"));
        // A fresh status query reads back what was set.
        rig.dialog.RefreshDeviceList();
        // Rebuilding the list dropped the connection, so this selection queries the device afresh.
        // The box then shows the device's state and not what the click left behind.
        rig.Select(0);
        QCOMPARE(rig.Check(id)->isChecked(), on);
        // Drops this status query, or the next pass would count two datagrams after its click.
        rig.Received();
    }
}

void ControlDialogTest::slidersSendOnEveryStepAndOnRelease()
{
    Rig rig({Device("127.0.1.4", sim::Model::OvervoxAmp)});
    rig.Select(0);
    rig.Received();
    rig.dialog.show();

    QSlider* mic = rig.Slider(kMicLevelSlider);
    mic->setFocus();
    QTest::keyClick(mic, Qt::Key_Home);  // to the top: +6 dB
    QCOMPARE(rig.Text(kMicLevelText), "6 dB");
    // One key press sends one frame. The level +6 is byte 06, and the check byte is 0x67 - 0x06 =
    // 0x61.
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 15 01 00 00 00 06 61"});
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.4");  // unchanged by steps

    // A drag: every position the thumb passes sends, the release sends once more.
    mic->setSliderDown(true);
    for (int position : {-80, -75, -70})
        mic->setSliderPosition(position);
    mic->setSliderDown(false);
    // The three positions give -10, -15 and -20 dB, sent as F6, F1 and EC. Ending the drag with
    // setSliderDown(false) adds no fourth frame.
    QCOMPARE(rig.Received(), (QList<QByteArray>{"80 00 00 02 15 01 00 00 00 F6 71",
                                                "80 00 00 02 15 01 00 00 00 F1 76",
                                                "80 00 00 02 15 01 00 00 00 EC 7B"}));
    // The mouse release event is what sends the final level again, even though the value has not
    // changed. It also sets the status text, which the steps leave alone.
    QTest::mouseRelease(mic, Qt::LeftButton);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 15 01 00 00 00 EC 7B"});
    QCOMPARE(rig.dialog.StatusText(), "Gain Adjust: Volume state change");
    QCOMPARE(rig.Text(kMicLevelText), "-20 dB");

    QSlider* speaker = rig.Slider(kSpeakerLevelSlider);
    speaker->setFocus();
    QTest::keyClick(speaker, Qt::Key_End);  // to the bottom: -96 dB
    // -96 dB is A0 in two's complement, and the speaker's check byte is 0x65 - 0xA0 = 0xC5 modulo
    // 256.
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 17 01 00 00 00 A0 C5"});
    QTest::mouseRelease(speaker, Qt::LeftButton);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 17 01 00 00 00 A0 C5"});
    QCOMPARE(rig.dialog.StatusText(), "Gain Adjust: Speaker state change");

    // Read back.
    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    QCOMPARE(rig.Text(kMicLevelText), "-20 dB");
    QCOMPARE(rig.Text(kSpeakerLevelText), "-96 dB");
    // Checks the simulated device itself, so a display that merely kept its old text could not
    // pass.
    QCOMPARE(rig.fleet.device(0).state().speakerLevel, -96);
}

void ControlDialogTest::presetsSendTheirCodes()
{
    Rig rig({Device("127.0.1.5", sim::Model::OvervoxAmp)});
    rig.Select(0);
    rig.Received();
    rig.dialog.show();
    QComboBox* mic = rig.Combo(kMicPresetCombo);
    mic->setFocus();
    // Preset code and check byte for entries 1 to 3. The codes are not the list positions: entry 1
    // sends 19 and entry 3 sends C1.
    const char* micFrames[] = {"19 44", "21 3C", "C1 9C"};
    for (const char* tail : micFrames) {
        QTest::keyClick(mic, Qt::Key_Down);
        // Reading after each key press shows that every step through the list sends its own frame,
        // not just the last one.
        QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 20 01 00 00 00 " + QByteArray(tail)});
    }
    QCOMPARE(rig.dialog.StatusText(), "Filters: PEQ state change: (Speech Enhancement)");
    QComboBox* speaker = rig.Combo(kSpeakerPresetCombo);
    speaker->setFocus();
    QTest::keyClick(speaker, Qt::Key_Down);
    QTest::keyClick(speaker, Qt::Key_Down);
    // For the speaker the code equals the list position, so two steps down send 01 and then 02.
    QCOMPARE(rig.Received(), (QList<QByteArray>{"80 00 00 02 18 01 00 00 00 01 63",
                                                "80 00 00 02 18 01 00 00 00 02 62"}));
    QCOMPARE(rig.dialog.StatusText(), "Filters: Speaker EQ state change: (Treble Shelf)");

    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    QCOMPARE(rig.Combo(kMicPresetCombo)->currentIndex(), 3);
    QCOMPARE(rig.Combo(kSpeakerPresetCombo)->currentIndex(), 2);
}

void ControlDialogTest::typedPresetTextSendsNothing()
{
    Rig rig({Device("127.0.1.6", sim::Model::OvervoxAmp)});
    rig.Select(0);
    rig.Received();
    rig.dialog.show();
    QComboBox* speaker = rig.Combo(kSpeakerPresetCombo);
    speaker->lineEdit()->setFocus();
    speaker->lineEdit()->clear();
    // The text typed is meant to look like a preset name, so the test shows that even plausible
    // text followed by Return is not taken as a choice.
    QTest::keyClicks(speaker->lineEdit(), "Bass Shelf");
    QTest::keyClick(speaker->lineEdit(), Qt::Key_Return);
    QCOMPARE(rig.Received(), QList<QByteArray>{});
    // Return can reach a dialog's default button and close the window, so the window must still be
    // showing.
    QVERIFY(rig.dialog.isVisible());
}

void ControlDialogTest::identifyBlinksTheLed()
{
    Rig rig({Device("127.0.1.7", sim::Model::Overvox)});
    rig.Select(0);
    rig.Received();
    static_cast<QPushButton*>(rig.dialog.Control(kIdentifyButton))->click();
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 02 99 01 00 00 00 01 E2"});
    QCOMPARE(rig.fleet.device(0).ledBlinks(), 1);
    QCOMPARE(rig.dialog.StatusText(), "Identify selected device via LED blink");
}

void ControlDialogTest::anyReplyConfirmsASetting()
{
    Rig rig({Device("127.0.1.8", sim::Model::Overvox)});
    rig.Select(0);
    // The device answers the switch command with a cut-down reply. The new state is still
    // accepted, because a setting is confirmed by a reply arriving and not by what it contains.
    rig.fleet.device(0).addFault({sim::Step::Switch, 0, sim::FaultKind::Short, 0});
    rig.Check(kEchoCancellationCheck)->click();
    QCOMPARE(rig.dialog.StatusText(), "Processing: Echo Cancellation state change: (enabled)");
    QVERIFY(rig.Check(kEchoCancellationCheck)->isChecked());
}

void ControlDialogTest::shortStatusReplyIsReported()
{
    Rig rig({Device("127.0.1.9", sim::Model::Flatvox)});
    // The fault must be in place before the selection, which sends the status query. Ten bytes is
    // one short of the eleven that the decoder needs.
    rig.fleet.device(0).addFault({sim::Step::Status, 0, sim::FaultKind::Short, 10});
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Incomplete status reply from 127.0.1.9");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
    // The model stays at -1, so no part of the short reply was used.
    QCOMPARE(rig.dialog.DeviceModel(), -1);
}

void ControlDialogTest::failedReceiveIsNeverSuccess()
{
    // The device's port closes: the waiting socket error (port unreachable) fails the receive.
    Rig rig({Device("127.0.1.10", sim::Model::Overvox)});
    rig.Select(0);
    // The channel is already open, so the error shows up in the exchange and not while connecting.
    // 111 is ECONNREFUSED on Linux.
    rig.fleet.device(0).setListening(false);
    for (int id : {kMicMuteCheck, kMicBoostCheck}) {
        rig.Check(id)->click();
        QCOMPARE(rig.dialog.StatusText(), "Connection error 111 on 127.0.1.10");
        // The click checked the box, and the failed exchange put it back. Two different boxes are
        // tried, so the error is reported for each command and not just the first.
        QVERIFY(!rig.Check(id)->isChecked());
    }
    static_cast<QPushButton*>(rig.dialog.Control(kIdentifyButton))->click();
    QCOMPARE(rig.dialog.StatusText(), "Connection error 111 on 127.0.1.10");
    rig.dialog.RefreshDeviceList();
    // Connecting a UDP socket does not contact the device, so opening the new channel succeeds and
    // the status query is what fails.
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connection error 111 on 127.0.1.10");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
}

void ControlDialogTest::silentDeviceTimesOut()
{
    // The slow cases, together: each wait lasts its full 3 seconds.
    Rig rig({Device("127.0.1.11", sim::Model::Overvox)});
    rig.Select(0);
    // setChecked does not emit clicked, so the box gets a checked starting state without a user's
    // click. Whatever was sent up to here is dropped by the Received() call below.
    rig.Check(kMicMuteCheck)->setChecked(true);
    rig.fleet.device(0).addFault({sim::Step::Any, 0, sim::FaultKind::NoReply, 0});
    rig.Received();

    QElapsedTimer clock;
    clock.start();
    rig.Check(kMicMuteCheck)->click();  // unchecks; the device never confirms
    // The 100 ms below the full three seconds allow for timer inaccuracy.
    QVERIFY(clock.elapsed() >= 2900);
    // The command did go out, once and without a retry. Just the answer is missing.
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 0A 03 00 00 00 00 00 00 71"});
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.11");
    // The box returns to its state before the click, here checked. The boost box below returns to
    // unchecked, so the old state is restored and not a fixed one.
    QVERIFY(rig.Check(kMicMuteCheck)->isChecked());

    rig.Check(kMicBoostCheck)->click();
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 0A 03 00 00 00 00 04 01 6C"});
    QVERIFY(!rig.Check(kMicBoostCheck)->isChecked());

    rig.Combo(kMicPresetCombo)->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, which signals a choice made by the user, so the
    // test emits it itself.
    emit rig.Combo(kMicPresetCombo)->activated(2);
    QCOMPARE(rig.Combo(kMicPresetCombo)->currentIndex(), 2);  // not put back
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.11");

    rig.dialog.RefreshDeviceList();
    // The fault still holds for this fourth exchange, so the status query times out too and no
    // control is enabled.
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.11");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
}

void ControlDialogTest::lateReplyIsNotTakenForTheNextCommand()
{
    Rig rig({Device("127.0.1.12", sim::Model::OvervoxAmp, "3.01")});
    rig.Select(0);
    // The answer comes after 3300 ms, past the three second wait. The timeout and the 600 ms sleep
    // below add up to 3600 ms, so it has arrived before the next selection.
    rig.fleet.device(0).addFault({sim::Step::Identify, 1, sim::FaultKind::Delay, 3300});
    static_cast<QPushButton*>(rig.dialog.Control(kIdentifyButton))->click();
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.1.12");
    QThread::msleep(600);  // the late answer to Identify is now waiting on the socket
    rig.dialog.RefreshDeviceList();
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.12");
    // Model and version can come only from a real status reply. Had the late answer to Identify
    // been taken instead, they would not match the device.
    QCOMPARE(rig.dialog.DeviceModel(), int(sim::Model::OvervoxAmp));
    QCOMPARE(rig.Text(kFirmwareVersionText), "3.01");
}

void ControlDialogTest::reselectAfterRebuildOpensANewChannel()
{
    Rig rig({Device("127.0.1.13", sim::Model::Overvox)});
    rig.Select(0);
    QCOMPARE(rig.dialog.ConnectedIndex(), 0);
    rig.dialog.RefreshDeviceList();
    // The rebuild clears the connected row to -2, which equals no row index, so row 0 does not
    // still count as connected when it is selected again.
    QCOMPARE(rig.dialog.ConnectedIndex(), -2);
    rig.Select(0);
    QCOMPARE(rig.dialog.ConnectedIndex(), 0);
    QCOMPARE(rig.Peers().size(), 2);  // a second socket, from another port
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.13");
}

void ControlDialogTest::failedConnectionSendsNothing()
{
    // A broadcast address cannot be connected to without the broadcast option.
    Rig rig({Device("127.0.1.14", sim::Model::Overvox)});
    rig.dialog.DeviceTable().AddDevice("broadcast.local", "255.255.255.255");
    // The list is rebuilt so that the added entry appears as the second row.
    rig.dialog.RefreshDeviceList();
    rig.Select(1);
    // 13 is EACCES, which connect returns for a broadcast address on a socket without
    // SO_BROADCAST.
    QCOMPARE(rig.dialog.StatusText(), "Connection error 13 on 255.255.255.255");
    QCOMPARE(Enabled(rig.dialog), QList<int>{});
    // The next selection opens a channel again and works.
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.1.14");
    // The one datagram is the status query of the second selection. The failed one left nothing
    // queued for later.
    QCOMPARE(rig.Received().size(), 1);
}

QTEST_MAIN(ControlDialogTest)
#include "test_control_dialog.moc"
