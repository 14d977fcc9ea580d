// The control commands through the window against a simulated device, with one fault on the
// command's reply: each command (status query on selection, each switch, level scroll and
// release, each preset, identify) x each fault (no reply, short, empty, long, duplicate, late,
// port unreachable). For each cell: the status text, a switch box showing only what the device
// confirmed, one datagram per command, never the success text after a failed receive, and a
// status query afterwards that reads the device's own reply (a late or duplicate reply is never
// taken for the next command's). Also: a forged reply from any other address or port is never
// read.
//
// No-reply and late cells wait the real 3 s; they all run with OSTREL_FAULTS=full
// (scripts/faults), a few of them under ctest.
#include "sim_rig.h"

#include "discovery/dnssd_fake.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace ostrel;
using namespace testrig;

namespace {

// Drives the dialog's controls against a simulated device on a loopback address and checks what
// the user sees and what the device received. For a cell of the matrix, the test selects the
// device, arms one fault, lets Trigger operate the control, compares the outcome, and then queries
// the status again to see that no stale reply is taken. Trigger blocks until the command has
// ended, so results can be read right after it. The enumerators index kCommands, so both must keep
// the same order. A second test floods the client's port with forged replies while a real one is
// pending.
enum class Command {
    Status, EchoCancellation, MicMute, AutomaticGain, NoiseCancellation, MicBoost, SurfaceMute,
    DbMeter, MicScroll, MicRelease, SpeakerScroll, SpeakerRelease, MicPreset, SpeakerPreset,
    Identify
};
// Not a copy of the simulator's fault kinds: Empty is armed as a Short fault with 0, and
// PortUnreachable is no armed fault but a device that stops listening.
enum class Fault { NoReply, Short, Empty, Long, Duplicate, Late, PortUnreachable };

// One row of the matrix, with the expected outcome of the command when it succeeds. The name goes
// into the test row's title and into the printed result line.
struct CommandInfo {
    Command command;
    const char* name;
    sim::Model model;  // a model on which the command's control is enabled
    int control;       // the switch's box, or 0
    const char* successText;  // empty: the command leaves the status line as it was
};

// Entries must stand in the order of Command, because Trigger and matrix() use the enumerator as
// index: MicMute is 2 and has to find the third entry. The status text ends before the address,
// which matrix() appends. Speaker commands run on OvervoxAmp, as a Flatvox has its speaker level
// slider disabled.
const CommandInfo kCommands[] = {
    {Command::Status, "status", sim::Model::Flatvox, 0, "Connected to device "},
    {Command::EchoCancellation, "echo cancellation", sim::Model::Flatvox, kEchoCancellationCheck,
     "Processing: Echo Cancellation state change: (enabled)"},
    {Command::MicMute, "mic mute", sim::Model::Flatvox, kMicMuteCheck,
     "Gain Adjust: Mute state change: (enabled)"},
    {Command::AutomaticGain, "automatic gain", sim::Model::Flatvox, kAutomaticGainControlCheck,
     "Processing: Automatic Gain Control state change: (enabled)"},
    {Command::NoiseCancellation, "noise cancellation", sim::Model::Flatvox,
     kNoiseCancellationCheck, "Processing: Noise Cancellation state change: (enabled)"},
    {Command::MicBoost, "mic boost", sim::Model::Flatvox, kMicBoostCheck,
     "Gain Adjust: MIC Boost state change: (enabled)"},
    {Command::SurfaceMute, "surface mute", sim::Model::Flatvox, kSurfaceMuteCheck,
     "Processing: Flatvox Mute control state change: (enabled)"},
    {Command::DbMeter, "db meter", sim::Model::Flatvox, kDbMeterCheck,
     "Processing: Flatvox dB Level meter state change: (enabled)"},
    {Command::MicScroll, "mic level scroll", sim::Model::Flatvox, 0, ""},
    {Command::MicRelease, "mic level release", sim::Model::Flatvox, 0,
     "Gain Adjust: Volume state change"},
    {Command::SpeakerScroll, "speaker level scroll", sim::Model::OvervoxAmp, 0, ""},
    {Command::SpeakerRelease, "speaker level release", sim::Model::OvervoxAmp, 0,
     "Gain Adjust: Speaker state change"},
    {Command::MicPreset, "mic preset", sim::Model::Flatvox, 0,
     "Filters: PEQ state change: (Reverberant Room)"},
    {Command::SpeakerPreset, "speaker preset", sim::Model::OvervoxAmp, 0,
     "Filters: Speaker EQ state change: (Bass Shelf)"},
    {Command::Identify, "identify", sim::Model::Flatvox, 0,
     "Identify selected device via LED blink"},
};

const char* FaultName(Fault fault)
{
    switch (fault) {
    case Fault::NoReply: return "noreply";
    case Fault::Short: return "short";
    case Fault::Empty: return "empty";
    case Fault::Long: return "long";
    case Fault::Duplicate: return "duplicate";
    case Fault::Late: return "late";
    case Fault::PortUnreachable: return "port-unreachable";
    }
    // Reached just for a value outside the enum. The switch has no default, so a compiler can warn
    // when a new Fault is not named here.
    return "";
}

// True for the two faults where no reply comes within the wait, so that the command lasts the full
// 3 s.
bool Slow(Fault fault) { return fault == Fault::NoReply || fault == Fault::Late; }

// Must agree with the client's own wait for a reply. The late reply is timed from it, and the
// matrix checks that a silent device is given at least this long, less 100 ms.
constexpr int kWaitMs = 3000;

// Works the control as a user would and returns when the command is over, since the signals run
// their slots in this thread. The caller relies on that when it times the call and reads the
// status line after it.
void Trigger(Rig& rig, Command command)
{
    switch (command) {
    case Command::Status:
        // Row 0 is already current, so selecting it again would be no change and need not start a
        // query. Clearing the selection first makes it one.
        rig.List()->setCurrentRow(-1);
        rig.Select(0);
        break;
    case Command::EchoCancellation: case Command::MicMute: case Command::AutomaticGain:
    case Command::NoiseCancellation: case Command::MicBoost: case Command::SurfaceMute:
    case Command::DbMeter:
        // click() toggles the box and emits clicked as a mouse press does; setChecked() would not
        // emit clicked. The box comes from the command's table entry.
        rig.Check(kCommands[int(command)].control)->click();
        break;
    case Command::MicScroll:
        // Moves the slider by one step through the action a key or arrow click uses, so the dialog
        // sees a scroll and not just a value set by code.
        rig.Slider(kMicLevelSlider)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Command::SpeakerScroll:
        rig.Slider(kSpeakerLevelSlider)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Command::MicRelease:
        // Emits the release signal without moving the slider first, which keeps this command apart
        // from the scroll. The cast is unchecked, so the control must really be a Trackbar.
        emit static_cast<Trackbar*>(rig.dialog.Control(kMicLevelSlider))->captureReleased();
        break;
    case Command::SpeakerRelease:
        emit static_cast<Trackbar*>(rig.dialog.Control(kSpeakerLevelSlider))->captureReleased();
        break;
    case Command::MicPreset:
        // Setting the index from code does not emit activated, which Qt keeps for a user's choice,
        // so the signal is sent by hand. The index is set first so that a slot reading the combo
        // already finds 1, the preset named "Reverberant Room" in the table.
        rig.Combo(kMicPresetCombo)->setCurrentIndex(1);
        emit rig.Combo(kMicPresetCombo)->activated(1);
        break;
    case Command::SpeakerPreset:
        rig.Combo(kSpeakerPresetCombo)->setCurrentIndex(1);
        emit rig.Combo(kSpeakerPresetCombo)->activated(1);
        break;
    case Command::Identify:
        static_cast<QPushButton*>(rig.dialog.Control(kIdentifyButton))->click();
        break;
    }
}

bool LateReplySent(const sim::Device& device)
{
    // Searches the device's whole log, so it answers for this command alone because a cell has a
    // fresh device and arms one fault.
    for (const sim::LogEntry& entry : device.log())
        if (entry.direction == sim::LogEntry::Direction::Sent && entry.note == "delayed")
            return true;
    return false;
}

// The channel's local "address:port" as the device saw it.
std::string ChannelPeer(const sim::Device& device)
{
    // The loop overwrites the value, so the latest datagram received decides. It stays empty when
    // none has arrived, which the caller has to check.
    std::string peer;
    for (const sim::LogEntry& entry : device.log())
        if (entry.direction == sim::LogEntry::Direction::Received)
            peer = entry.peer;
    return peer;
}

// A status reply as a device would send it: model, version, and the rest zero.
std::vector<uint8_t> StatusReply(sim::Model model, const char* version)
{
    // The version must have at least four characters, as in "6.66", because indexes 0 to 3 are
    // read without a check.
    std::vector<uint8_t> reply = {0x80, 0x00, uint8_t(model), uint8_t(version[0]),
                                  uint8_t(version[1]), uint8_t(version[2]), uint8_t(version[3]),
                                  0, 0x1F, 0, 0};
    // The last byte brings the sum of the reply to a low byte of 0xFF. If the bytes add up to
    // 0x1A3, the checksum is 0xFF - 0xA3 = 0x5C, and 0x1A3 + 0x5C = 0x1FF. With a wrong checksum a
    // forged reply could be dropped for that alone, and the test would prove nothing about its
    // sender.
    unsigned sum = 0;
    for (uint8_t byte : reply)
        sum += byte;
    reply.push_back(uint8_t(0xFF - (sum & 0xFF)));
    return reply;
}

}  // namespace

class ControlFaultTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init before each data row, so the fake DNS-SD is reset between cells too.
    void init() { dnssd_fake::Reset(); }
    void matrix_data();
    void matrix();
    void forgedReplyIsNeverRead_data();
    void forgedReplyIsNeverRead();
};

void ControlFaultTest::matrix_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("address");
    // Any other value, or none, leaves the short run: 75 quick cells and 4 slow ones instead of
    // all 105.
    const bool full = qEnvironmentVariable("OSTREL_FAULTS") == "full";
    // Counts skipped cells as well, so a cell has the same address in both runs: status x short is
    // the second and gets 127.0.9.2. The last of 15 x 7 cells is 105, which still fits the final
    // part of the address.
    int cell = 0;
    for (const CommandInfo& command : kCommands) {
        for (Fault fault : {Fault::NoReply, Fault::Short, Fault::Empty, Fault::Long,
                            Fault::Duplicate, Fault::Late, Fault::PortUnreachable}) {
            ++cell;
            // The slow cells kept in the short run: status with either slow fault, one switch with
            // a late reply and one level release with none.
            const bool representative =
                (command.command == Command::Status && Slow(fault)) ||
                (command.command == Command::MicMute && fault == Fault::Late) ||
                (command.command == Command::SpeakerRelease && fault == Fault::NoReply);
            if (Slow(fault) && !full && !representative)
                continue;
            QTest::addRow("%s x %s", command.name, FaultName(fault))
                << int(command.command) << int(fault) << QStringLiteral("127.0.9.%1").arg(cell);
        }
    }
}

void ControlFaultTest::matrix()
{
    QFETCH(int, command);
    QFETCH(int, fault);
    QFETCH(QString, address);
    // The fetched number is an index into the table, which holds as long as its order follows the
    // enum.
    const CommandInfo& info = kCommands[command];
    const Fault kind = Fault(fault);
    const std::string addressText = address.toStdString();

    Rig rig({Device(addressText.c_str(), info.model)});
    sim::Device& device = rig.fleet.device(0);
    rig.Select(0);
    QCOMPARE(rig.dialog.StatusText(), "Connected to device " + address);
    // Kept because scroll commands have no text of their own: their success means that the status
    // line still reads this.
    const QString before = rig.dialog.StatusText();
    // Called to discard what the selection has sent. Without it the count further down would
    // include those queries and not just the command's datagram.
    rig.Received();

    const sim::Step any = sim::Step::Any;
    // The fault is armed after the selection, which has to succeed first. A late reply is delayed
    // by 3000 + 700 ms, so it comes 700 ms after the client has given up. Closing the port makes
    // the kernel refuse the datagram instead.
    switch (kind) {
    case Fault::NoReply: device.addFault({any, 1, sim::FaultKind::NoReply, 0}); break;
    case Fault::Short: device.addFault({any, 1, sim::FaultKind::Short, 5}); break;
    case Fault::Empty: device.addFault({any, 1, sim::FaultKind::Short, 0}); break;
    case Fault::Long: device.addFault({any, 1, sim::FaultKind::Long, 200}); break;
    case Fault::Duplicate: device.addFault({any, 1, sim::FaultKind::Duplicate, 2}); break;
    case Fault::Late: device.addFault({any, 1, sim::FaultKind::Delay, kWaitMs + 700}); break;
    case Fault::PortUnreachable: device.setListening(false); break;
    }

    QElapsedTimer clock;
    clock.start();
    Trigger(rig, info.command);
    const qint64 elapsed = clock.elapsed();
    // Status line and box are read before anything else is sent, since the query further down
    // overwrites the line.
    const QString status = rig.dialog.StatusText();
    // A control of 0 means the command has no box; the test on it keeps Check() from being called
    // with 0.
    const bool boxChecked = info.control && rig.Check(info.control)->isChecked();

    const QString timedOut = "Connection timed out on " + address;
    const QString refused = "Connection error 111 on " + address;
    // Three cases: the status query appends the address, a command with a text expects that text,
    // and one without expects the line from before. A level scroll therefore expects "Connected to
    // device ..." to stay.
    const QString success = info.command == Command::Status
                                ? "Connected to device " + address
                                : *info.successText ? QString::fromLatin1(info.successText) : before;
    QString expected;
    bool failed = true;
    switch (kind) {
    case Fault::NoReply:
    case Fault::Late: expected = timedOut; break;
    case Fault::PortUnreachable: expected = refused; break;
    case Fault::Short:
    case Fault::Empty:
        // A settings reply is taken whatever it holds; a status reply must be whole.
        failed = info.command == Command::Status;
        // Five bytes or none make a status query fail, but a mic mute with the same reply counts
        // as success and its box must be checked.
        expected = failed ? "Incomplete status reply from " + address : success;
        break;
    case Fault::Long:
    case Fault::Duplicate: expected = success; failed = false; break;
    }

    // The late reply must really have been sent before the next query; otherwise that query could
    // pass merely because nothing stale was there. It is due about 700 ms after the time-out, and
    // the loop gives up after 3 s.
    if (kind == Fault::Late) {
        QElapsedTimer late;
        late.start();
        while (!LateReplySent(device) && late.elapsed() < 3000)
            QThread::msleep(10);
        QVERIFY(LateReplySent(device));
    }
    // Leaves time for a surplus datagram to reach the device before the count, so that a repeated
    // command is noticed.
    QThread::msleep(30);
    const int sent = int(rig.Received().size());
    // With its port closed the device logs nothing, although the client did send.
    const int expectedSent = kind == Fault::PortUnreachable ? 0 : 1;
    // Needs a text of the command's own: for a scroll, success and the unchanged line are the same
    // words, so a match would say nothing.
    const bool falseSuccess = failed && *info.successText && status == success;

    // The next status query reads the device's own reply.
    device.clearFaults();
    if (!device.listening())
        device.setListening(true);
    // Repeats the selection to force a new query while a late or duplicate reply may still be
    // queued. Model and version are compared too, as the status text alone names just the address.
    rig.List()->setCurrentRow(-1);
    rig.Select(0);
    const bool requeryRight = rig.dialog.StatusText() == "Connected to device " + address &&
                              rig.dialog.DeviceModel() == int(info.model) &&
                              rig.Text(kFirmwareVersionText) == "1.07";

    // Printed before the checks, because a failing QCOMPARE returns from the function and the cell
    // would leave no line. The surplus count is held at 0 or more.
    std::printf("FAULTCELL|control|%s|%s|expected=%s|ending=%s|false_success=%d|after_failure=%d|"
                "requery=%s|ms=%lld\n",
                info.name, FaultName(kind), failed ? "failure" : "success",
                status == expected ? (failed ? "failure" : "success") : "OTHER", int(falseSuccess),
                std::max(0, sent - expectedSent), requeryRight ? "ok" : "WRONG",
                static_cast<long long>(elapsed));
    std::fflush(stdout);

    QCOMPARE(status, expected);
    QCOMPARE(sent, expectedSent);
    if (info.control)
        QCOMPARE(boxChecked, !failed);  // the box shows only what the device confirmed
    // A lower bound of 2900 ms, which catches a client that gives up early; the 100 ms allow for
    // timer slack.
    if (kind == Fault::NoReply || kind == Fault::Late)
        QVERIFY(elapsed >= kWaitMs - 100);
    QVERIFY2(requeryRight, qPrintable(rig.dialog.StatusText()));
}

void ControlFaultTest::forgedReplyIsNeverRead_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("forger");
    QTest::addColumn<int>("forgerPort");
    // Port 0 lets the system choose the forger's port. The three rows vary the address, the
    // address with the control port kept, and the port with the address kept, so a check of one
    // part alone would let a row through.
    QTest::newRow("another address") << "127.0.6.1" << "127.0.6.2" << 0;
    QTest::newRow("another address, the control port") << "127.0.6.3" << "127.0.6.4" << 39030;
    QTest::newRow("the device's address, another port") << "127.0.6.5" << "127.0.6.5" << 39031;
}

void ControlFaultTest::forgedReplyIsNeverRead()
{
    QFETCH(QString, device);
    QFETCH(QString, forger);
    QFETCH(int, forgerPort);
    const std::string deviceAddress = device.toStdString();
    Rig rig({Device(deviceAddress.c_str(), sim::Model::Flatvox)});
    sim::Device& simDevice = rig.fleet.device(0);
    // Besides filling the dialog, this first query puts the client's address and port into the
    // device's log, and the forged replies are aimed there.
    rig.Select(0);
    QCOMPARE(rig.dialog.DeviceModel(), int(sim::Model::Flatvox));
    const std::string peer = ChannelPeer(simDevice);
    QVERIFY(!peer.empty());

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(forgerPort));
    ::inet_pton(AF_INET, forger.toLatin1().constData(), &local.sin_addr);
    // Binding fixes the sender that the client sees, which is the point of the test; if it fails,
    // the row ends here.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Splits "address:port" at the last colon: the part before it is the address, the part after
    // it the number for the port.
    const auto colon = peer.rfind(':');
    ::inet_pton(AF_INET, peer.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(uint16_t(std::stoi(peer.substr(colon + 1))));

    // The device answers late (within the wait); meanwhile forged replies arrive, before the
    // query goes out and while it waits.
    const std::vector<uint8_t> forged = StatusReply(sim::Model::OvervoxAmp, "6.66");
    ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // 800 ms is well within the 3 s wait, so the query still succeeds, and at one forged datagram
    // per 20 ms about 40 arrive before the real reply.
    simDevice.addFault({sim::Step::Status, 0, sim::FaultKind::Delay, 800});
    // Written here and read in the sending thread, so it has to be atomic; with a plain bool this
    // would be a data race.
    std::atomic<bool> stop{false};
    // The thread uses this function's locals by reference. No QCOMPARE or QVERIFY may stand
    // between here and join(): a failing one returns, and destroying a thread that was not joined
    // ends the program.
    std::thread forger_([&] {
        while (!stop) {
            ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    rig.List()->setCurrentRow(-1);
    rig.Select(0);
    // Stop, join, then close: the thread must be finished before its socket goes, or it would send
    // on a closed descriptor.
    stop = true;
    forger_.join();
    ::close(fd);

    // The forged reply claims OvervoxAmp and version 6.66, so model and version show whose reply
    // was read. The last two checks see the same in the controls: surface mute enabled and speaker
    // level disabled fit a Flatvox.
    QCOMPARE(rig.dialog.StatusText(), "Connected to device " + device);
    QCOMPARE(rig.dialog.DeviceModel(), int(sim::Model::Flatvox));
    QCOMPARE(rig.Text(kFirmwareVersionText), "1.07");
    QVERIFY(rig.dialog.Control(kSurfaceMuteCheck)->isEnabled());
    QVERIFY(!rig.dialog.Control(kSpeakerLevelSlider)->isEnabled());
}

// The dialog is made of widgets, so unlike a plain text test this needs the full application
// object.
QTEST_MAIN(ControlFaultTest)
#include "test_fault_control.moc"
