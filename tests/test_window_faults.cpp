// The control commands through the window against a simulated device, in one table of every
// command the window sends (status query on selection, each switch, level scroll and release,
// each preset, identify) by every way its exchange can end: a reply, a time-out, a failed
// receive (port unreachable) and, for the status query, an incomplete reply. Each row checks
// what the window makes of the ending: the status line (never a success text after a failure), a
// switch box showing only what the device confirmed, the controls a status query enables, one
// datagram per user action, and a status query afterwards that fills the window from the
// device's own reply, asked for as the user does: a click on the device still selected. What the
// exchange does with each fault, late and duplicate replies and forged ones included, is
// test_fault_exchange's matrix against the device client alone.
//
// The window's waits are shortened to keep the time-outs quick.
#include "sim_rig.h"

#include "dnssd/dnssd_fake.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <initializer_list>

using namespace ostrel;
using namespace testrig;

namespace {

enum class Command {
    Status,
    EchoCancellation,
    MicMute,
    AutomaticGain,
    NoiseCancellation,
    MicBoost,
    SurfaceMute,
    DbMeter,
    MicScroll,
    MicRelease,
    SpeakerScroll,
    SpeakerRelease,
    MicPreset,
    SpeakerPreset,
    Identify
};

struct CommandInfo {
    Command command;
    const char* name;
    sim::Model model;  // a model on which the command's control is enabled
    int control;  // the control the user works; 0 for the selection's status query
    bool switchBox;
    const char* successText;  // empty: the command leaves the status line as it was
};

const CommandInfo kCommands[] = {
    {Command::Status, "status", sim::Model::Flatvox, 0, false, "Connected to device "},
    {Command::EchoCancellation, "echo cancellation", sim::Model::Flatvox, kEchoCancellationCheck,
     true, "Processing: Echo Cancellation state change: (enabled)"},
    {Command::MicMute, "mic mute", sim::Model::Flatvox, kMicMuteCheck, true,
     "Gain Adjust: Mute state change: (enabled)"},
    {Command::AutomaticGain, "automatic gain", sim::Model::Flatvox, kAutomaticGainControlCheck,
     true, "Processing: Automatic Gain Control state change: (enabled)"},
    {Command::NoiseCancellation, "noise cancellation", sim::Model::Flatvox, kNoiseCancellationCheck,
     true, "Processing: Noise Cancellation state change: (enabled)"},
    {Command::MicBoost, "mic boost", sim::Model::Flatvox, kMicBoostCheck, true,
     "Gain Adjust: MIC Boost state change: (enabled)"},
    {Command::SurfaceMute, "surface mute", sim::Model::Flatvox, kSurfaceMuteCheck, true,
     "Processing: Flatvox Mute control state change: (enabled)"},
    {Command::DbMeter, "db meter", sim::Model::Flatvox, kDbMeterCheck, true,
     "Processing: Flatvox dB Level meter state change: (enabled)"},
    {Command::MicScroll, "mic level scroll", sim::Model::Flatvox, kMicLevelSlider, false, ""},
    {Command::MicRelease, "mic level release", sim::Model::Flatvox, kMicLevelSlider, false,
     "Gain Adjust: Volume state change"},
    {Command::SpeakerScroll, "speaker level scroll", sim::Model::OvervoxAmp, kSpeakerLevelSlider,
     false, ""},
    {Command::SpeakerRelease, "speaker level release", sim::Model::OvervoxAmp, kSpeakerLevelSlider,
     false, "Gain Adjust: Speaker state change"},
    {Command::MicPreset, "mic preset", sim::Model::Flatvox, kMicPresetCombo, false,
     "Filters: PEQ state change: (Reverberant Room)"},
    {Command::SpeakerPreset, "speaker preset", sim::Model::OvervoxAmp, kSpeakerPresetCombo, false,
     "Filters: Speaker EQ state change: (Bass Shelf)"},
    {Command::Identify, "identify", sim::Model::Flatvox, kIdentifyButton, false,
     "Identify selected device via LED blink"},
};

// The controls only a status reply enables.
// clang-format off
const std::initializer_list<int> kDeviceControls = {
    kMicMuteCheck, kMicLevelSlider, kSpeakerLevelSlider, kMicBoostCheck,
    kEchoCancellationCheck, kAutomaticGainControlCheck, kNoiseCancellationCheck,
    kMicPresetCombo, kSpeakerPresetCombo, kIdentifyButton, kUploadButton,
    kSurfaceMuteCheck, kDbMeterCheck};
// clang-format on

// How a command's exchange ends, and the fault on the device's reply that ends it so.
enum class Ending { Reply, TimeOut, FailedReceive, IncompleteStatus };

constexpr int kWindowWaitMs = 200;

void Trigger(Rig& rig, Command command)
{
    switch (command) {
    case Command::Status: rig.Click(0); break;  // the selected device, clicked again
    case Command::EchoCancellation:
    case Command::MicMute:
    case Command::AutomaticGain:
    case Command::NoiseCancellation:
    case Command::MicBoost:
    case Command::SurfaceMute:
    case Command::DbMeter: rig.Check(kCommands[int(command)].control)->click(); break;
    case Command::MicScroll:
        rig.Slider(kMicLevelSlider)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Command::SpeakerScroll:
        rig.Slider(kSpeakerLevelSlider)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Command::MicRelease:
        emit rig.dialog.Widgets().Control<Trackbar>(device::SettingId::MicLevel)->captureReleased();
        break;
    case Command::SpeakerRelease:
        emit rig.dialog.Widgets()
            .Control<Trackbar>(device::SettingId::SpeakerLevel)
            ->captureReleased();
        break;
    case Command::MicPreset:
        rig.Combo(kMicPresetCombo)->setCurrentIndex(1);
        emit rig.Combo(kMicPresetCombo)->activated(1);
        break;
    case Command::SpeakerPreset:
        rig.Combo(kSpeakerPresetCombo)->setCurrentIndex(1);
        emit rig.Combo(kSpeakerPresetCombo)->activated(1);
        break;
    case Command::Identify: rig.dialog.Widgets().identifyButton->click(); break;
    }
}

// Selects the device, gives the command the ending, and checks what the window shows.
void RunEnding(Ending ending, int command, const QString& address, int shortReplyLength)
{
    const CommandInfo& info = kCommands[command];
    const std::string addressText = address.toStdString();

    Rig rig({ListedDevice(addressText.c_str(), info.model)});
    sim::Device& device = rig.fleet.Device(0);
    // The window waits as long as the device client does unless told otherwise.
    QCOMPARE(rig.dialog.DeviceClient().GetTimeouts().commandMs, device::Timeouts{}.commandMs);
    device::Timeouts quick = rig.dialog.DeviceClient().GetTimeouts();
    quick.commandMs = kWindowWaitMs;
    rig.dialog.DeviceClient().SetTimeouts(quick);
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device " + address);
    const QString before = rig.dialog.StatusText();
    rig.Received();

    const sim::Step any = sim::Step::Any;
    switch (ending) {
    case Ending::Reply:  // a reply is taken whatever it holds: here one far too long
        device.AddFault({any, 1, sim::FaultKind::Long, 200});
        break;
    case Ending::TimeOut: device.AddFault({any, 1, sim::FaultKind::NoReply, 0}); break;
    case Ending::FailedReceive: device.SetListening(false); break;
    case Ending::IncompleteStatus:
        device.AddFault({any, 1, sim::FaultKind::Short, shortReplyLength});
        break;
    }

    QElapsedTimer clock;
    clock.start();
    Trigger(rig, info.command);
    const qint64 elapsed = clock.elapsed();
    const QString status = rig.dialog.StatusText();
    const bool boxChecked = info.switchBox && rig.Check(info.control)->isChecked();
    const bool controlEnabled = info.control && ControlById(rig.dialog, info.control)->isEnabled();
    QList<int> enabledDeviceControls;
    for (int id : kDeviceControls)
        if (ControlById(rig.dialog, id)->isEnabled())
            enabledDeviceControls << id;
    const QString versionShown = rig.Text(kFirmwareVersionText);

    const QString success = info.command == Command::Status ? "Connected to device " + address
                            : *info.successText             ? QString::fromLatin1(info.successText)
                                                            : before;
    QString expected;
    switch (ending) {
    case Ending::Reply: expected = success; break;
    case Ending::TimeOut: expected = "Connection timed out on " + address; break;
    case Ending::FailedReceive: expected = "Connection error 111 on " + address; break;
    case Ending::IncompleteStatus: expected = "Incomplete status reply from " + address; break;
    }
    const bool failed = ending != Ending::Reply;

    // The next status query fills the window from the device's own reply.
    device.ClearFaults();
    if (!device.Listening())
        device.SetListening(true);
    rig.Click(0);
    const QString requeryStatus = rig.dialog.StatusText();
    const std::optional<int> requeryModel = rig.dialog.DeviceModel();
    const QString requeryVersion = rig.Text(kFirmwareVersionText);
    // Its reply came, so the device has logged the command's datagrams and then the query.
    const int sent = int(rig.Received().size()) - 1;

    QCOMPARE(status, expected);  // after a failure, never the success text
    if (failed && *info.successText)
        QVERIFY(status != success);
    if (info.switchBox)
        QCOMPARE(boxChecked, !failed);  // the box shows only what the device confirmed
    if (info.control)
        QVERIFY(controlEnabled);  // whatever the ending, the setting can be changed again
    if (info.command == Command::Status) {
        // A status reply enables the controls of the model it tells (a Flatvox: all but the
        // speaker's); without one, none.
        QList<int> expectedEnabled;
        if (!failed)
            for (int id : kDeviceControls)
                if (id != kSpeakerLevelSlider && id != kSpeakerPresetCombo)
                    expectedEnabled << id;
        QCOMPARE(enabledDeviceControls, expectedEnabled);
        QCOMPARE(versionShown, failed ? QString() : QStringLiteral("1.07"));
    }
    QCOMPARE(sent, ending == Ending::FailedReceive ? 0 : 1);
    if (ending == Ending::TimeOut)
        QVERIFY2(elapsed >= kWindowWaitMs - 10, qPrintable(QString::number(elapsed)));
    QCOMPARE(requeryStatus, "Connected to device " + address);
    QCOMPARE(requeryModel, std::optional<int>(int(info.model)));
    QCOMPARE(requeryVersion, "1.07");
}

}  // namespace

class ControlFaultTest : public QObject {
    Q_OBJECT
private slots:
    void init() { dnssd_fake::Reset(); }
    void endingIsShown_data();
    void endingIsShown();
};

// Every command with each ending, each cell on its own loopback address: a reply from
// 127.0.6.1 on, a time-out from 127.0.6.21, a failed receive from 127.0.6.41, and the status
// query's incomplete replies, short and empty, on 127.0.6.61 and 127.0.6.62.
void ControlFaultTest::endingIsShown_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("shortReplyLength");
    const struct {
        Ending ending;
        const char* name;
        int firstCell;
    } endings[] = {{Ending::Reply, "reply", 0},
                   {Ending::TimeOut, "time-out", 20},
                   {Ending::FailedReceive, "failed receive", 40}};
    for (const auto& ending : endings) {
        int cell = ending.firstCell;
        for (const CommandInfo& command : kCommands)
            QTest::addRow("%s: %s", ending.name, command.name)
                << int(ending.ending) << int(command.command)
                << QStringLiteral("127.0.6.%1").arg(++cell) << 0;
    }
    QTest::newRow("incomplete status reply: short")
        << int(Ending::IncompleteStatus) << int(Command::Status) << "127.0.6.61" << 5;
    QTest::newRow("incomplete status reply: empty")
        << int(Ending::IncompleteStatus) << int(Command::Status) << "127.0.6.62" << 0;
}

void ControlFaultTest::endingIsShown()
{
    QFETCH(int, ending);
    QFETCH(int, command);
    QFETCH(QString, address);
    QFETCH(int, shortReplyLength);
    RunEnding(Ending(ending), command, address, shortReplyLength);
}

QTEST_MAIN(ControlFaultTest)
#include "test_window_faults.moc"
