// The control commands' exchange with a simulated device through the device client alone, with
// one fault on the command's reply: each command's frame (the status query, each switch on and
// off, each level, each preset, identify) x each fault (no reply, short, empty, long, duplicate,
// late, port unreachable). For each cell: the result and the failure text, one datagram per
// command, a time-out that takes the wait and any other ending that does not wait it out, and a
// status query afterwards that reads the device's own reply (a late or duplicate reply is never
// taken for the next command's). Also: a forged reply from any other address or port is never
// read.
//
// Under ctest the client waits 300 ms, so every cell runs, the slow ones included. With
// OSTREL_FAULTS=full (scripts/faults, one cell per process) it waits as the programs do.
#include "app/status_texts.h"
#include "control/control_frame.h"
#include "device/device_client.h"
#include "device/device_facts.h"
#include "sim/simulator.h"
#include "sim_devices.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim = kivoip::sim;

namespace {

// A call's failure in the window's words; empty when it did not fail.
template <typename T>
std::string Worded(const control::Result<T>& result, const device::DeviceClient& client)
{
    if (result)
        return {};
    return ostrel::DeviceFailureText(result.error(), QString::fromStdString(client.Address()))
        .toStdString();
}

enum class Fault { NoReply, Short, Empty, Long, Duplicate, Late, PortUnreachable };
constexpr Fault kFaults[] = {Fault::NoReply,   Fault::Short, Fault::Empty,          Fault::Long,
                             Fault::Duplicate, Fault::Late,  Fault::PortUnreachable};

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
    return "";
}

struct Command {
    std::string name;
    sim::Model model;  // a model that has the setting
    control::Bytes frame;
    bool statusQuery;  // sent through QueryStatus, whose reply must decode
};

const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = [] {
        std::vector<Command> list = {
            {"status", sim::Model::Flatvox, control::StatusQueryFrame(), true}};
        const std::pair<device::SettingId, const char*> switches[] = {
            {device::SettingId::EchoCancellation, "echo cancellation"},
            {device::SettingId::MicMute, "mic mute"},
            {device::SettingId::AutomaticGainControl, "automatic gain"},
            {device::SettingId::NoiseCancellation, "noise cancellation"},
            {device::SettingId::MicBoost, "mic boost"},
            {device::SettingId::SurfaceMute, "surface mute"},
            {device::SettingId::DbMeter, "db meter"},
        };
        for (const auto& [id, name] : switches)
            for (bool on : {true, false})
                list.push_back({std::string(name) + (on ? " on" : " off"), sim::Model::Flatvox,
                                device::SettingFrame(id, on ? 1 : 0), false});
        list.push_back({"mic level", sim::Model::Flatvox,
                        control::LevelFrame(control::Level::Mic, -20), false});
        list.push_back({"speaker level", sim::Model::OvervoxAmp,
                        control::LevelFrame(control::Level::Speaker, -30), false});
        list.push_back({"mic preset", sim::Model::Flatvox,
                        control::PresetFrame(control::Preset::Mic, 0x19), false});
        list.push_back({"speaker preset", sim::Model::OvervoxAmp,
                        control::PresetFrame(control::Preset::Speaker, 0x01), false});
        list.push_back({"identify", sim::Model::Flatvox, control::IdentifyFrame(), false});
        return list;
    }();
    return commands;
}

bool FullRun() { return qEnvironmentVariable("OSTREL_FAULTS") == "full"; }

constexpr int kShortWaitMs = 300;
const int kProgramWaitMs = device::Timeouts{}.commandMs;

int CommandWaitMs() { return FullRun() ? kProgramWaitMs : kShortWaitMs; }

// The programs' waits with a command wait of its own.
device::Timeouts CommandWait(int ms)
{
    device::Timeouts timeouts;
    timeouts.commandMs = ms;
    return timeouts;
}

device::DeviceAddress AddressOf(const std::string& text)
{
    return {text, *device::ParseIpv4(text)};
}

QByteArray Hex(std::span<const uint8_t> bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toHex(' ')
        .toUpper();
}

QString Joined(const std::vector<std::string>& texts)
{
    QStringList list;
    for (const std::string& text : texts)
        list << QString::fromStdString(text);
    return list.join(QStringLiteral("; "));
}

// Every datagram of the given direction the device logged from entry `from` on.
std::vector<sim::LogEntry> Logged(const sim::Device& device, size_t from,
                                  sim::LogEntry::Direction direction)
{
    std::vector<sim::LogEntry> out;
    const auto log = device.Log();
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].direction == direction)
            out.push_back(log[i]);
    return out;
}

// Waits until the device has sent `count` datagrams since log entry `from`: once it has logged a
// send, the datagram is waiting on the client's socket.
bool WaitUntilSent(const sim::Device& device, size_t from, size_t count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (Logged(device, from, sim::LogEntry::Direction::Sent).size() < count) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// The client's local "address:port" as the device saw it.
std::string ChannelPeer(const sim::Device& device)
{
    const auto received = Logged(device, 0, sim::LogEntry::Direction::Received);
    return received.empty() ? std::string() : received.back().peer;
}

// A status reply as a device would send it: model, version, and the rest zero.
std::vector<uint8_t> StatusReply(sim::Model model, const char* version)
{
    std::vector<uint8_t> reply = {0x80,
                                  0x00,
                                  uint8_t(model),
                                  uint8_t(version[0]),
                                  uint8_t(version[1]),
                                  uint8_t(version[2]),
                                  uint8_t(version[3]),
                                  0,
                                  0x1F,
                                  0,
                                  0};
    reply.push_back(control::CheckByte(reply));
    return reply;
}

}  // namespace

class ExchangeFaultTest : public QObject {
    Q_OBJECT
private slots:
    void programsWaitThreeSeconds();
    void matrix_data();
    void matrix();
    void forgedReplyIsNeverRead_data();
    void forgedReplyIsNeverRead();
};

void ExchangeFaultTest::programsWaitThreeSeconds()
{
    // The matrix shortens the wait; the window and kivoip keep this one.
    QCOMPARE(kProgramWaitMs, 3000);
    QCOMPARE(device::DeviceClient().GetTimeouts().commandMs, 3000);
}

void ExchangeFaultTest::matrix_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("address");
    int cell = 0;
    for (size_t command = 0; command < Commands().size(); ++command) {
        for (Fault fault : kFaults) {
            ++cell;
            QTest::addRow("%s x %s", Commands()[command].name.c_str(), FaultName(fault))
                << int(command) << int(fault) << QStringLiteral("127.0.10.%1").arg(cell);
        }
    }
}

void ExchangeFaultTest::matrix()
{
    QFETCH(int, command);
    QFETCH(int, fault);
    QFETCH(QString, address);
    const Command& info = Commands()[size_t(command)];
    const Fault kind = Fault(fault);
    const std::string addressText = address.toStdString();
    const int waitMs = CommandWaitMs();

    sim::Fleet fleet;
    sim::Device& device = fleet.Add(testrig::SimDevice(addressText, info.model)
                                        .HostName("kivo-" + addressText)
                                        .Version("1.07"));
    fleet.Start();
    device::DeviceClient client(CommandWait(waitMs));
    std::vector<std::string> reported;
    client.SetFailureReporter([&](const control::Failure& failure) {
        reported.push_back(
            ostrel::DeviceFailureText(failure, QString::fromStdString(client.Address()))
                .toStdString());
    });
    // Connected as the window is on selection: the device has answered once.
    QVERIFY(client.Connect(AddressOf(addressText)));
    QVERIFY(client.QueryStatus());
    QVERIFY(reported.empty());
    const size_t logStart = device.Log().size();

    const sim::Step any = sim::Step::Any;
    switch (kind) {
    case Fault::NoReply: device.AddFault({any, 1, sim::FaultKind::NoReply, 0}); break;
    case Fault::Short: device.AddFault({any, 1, sim::FaultKind::Short, 5}); break;
    case Fault::Empty: device.AddFault({any, 1, sim::FaultKind::Short, 0}); break;
    case Fault::Long: device.AddFault({any, 1, sim::FaultKind::Long, 200}); break;
    case Fault::Duplicate: device.AddFault({any, 1, sim::FaultKind::Duplicate, 2}); break;
    case Fault::Late: device.AddFault({any, 1, sim::FaultKind::Delay, waitMs + 200}); break;
    case Fault::PortUnreachable: device.SetListening(false); break;
    }

    QElapsedTimer clock;
    clock.start();
    std::optional<control::DeviceStatus> status;
    control::Result<void> outcome;
    if (info.statusQuery) {
        const auto asked = client.QueryStatus();
        if (asked)
            status = *asked;
        else
            outcome = asked.error();
    } else {
        outcome = client.Exchange(info.frame);
    }
    const bool answered = outcome.has_value();
    const qint64 elapsed = clock.elapsed();
    const std::vector<std::string> failures = std::exchange(reported, {});

    std::string expectedFailure;  // empty: the exchange succeeds
    switch (kind) {
    case Fault::NoReply:
    case Fault::Late: expectedFailure = "Connection timed out on " + addressText; break;
    case Fault::PortUnreachable: expectedFailure = "Connection error 111 on " + addressText; break;
    case Fault::Short:
    case Fault::Empty:
        // A settings reply is taken whatever it holds; a status reply must be whole.
        if (info.statusQuery)
            expectedFailure = "Incomplete status reply from " + addressText;
        break;
    case Fault::Long:
    case Fault::Duplicate: break;
    }
    const bool failed = !expectedFailure.empty();
    const bool timedOut = kind == Fault::NoReply || kind == Fault::Late;

    // Whatever the device still sends for the command is waiting at the client before the next
    // query goes out.
    const size_t repliesToCome = kind == Fault::Duplicate ? 3 : kind == Fault::Late ? 1 : 0;
    const bool allSent = WaitUntilSent(device, logStart, repliesToCome, waitMs + 3000);

    // The next status query reads the device's own reply: the state changes first, so that an
    // earlier reply, which still tells the old one, cannot pass for it.
    device.ClearFaults();
    if (!device.Listening())
        device.SetListening(true);
    sim::DeviceState changed = device.State();
    changed.micLevel = -33;
    device.SetState(changed);
    const auto requery = client.QueryStatus();
    const bool requeryRight = requery && requery->modelCode == int(info.model) &&
                              requery->firmwareVersion == "1.07" && requery->micLevelDb == -33 &&
                              reported.empty();

    // Once the requery has its reply, the device has logged every datagram sent before the
    // requery's own query, the last one.
    const auto received = Logged(device, logStart, sim::LogEntry::Direction::Received);
    const int sent = int(received.size()) - 1;
    const int expectedSent = kind == Fault::PortUnreachable ? 0 : 1;

    const bool endedAsExpected =
        failed ? !answered && Worded(outcome, client) == expectedFailure &&
                     failures == std::vector<std::string>{expectedFailure}
               : answered && failures.empty() &&
                     (!info.statusQuery || status->modelCode == int(info.model));
    std::printf("FAULTCELL|control|%s|%s|expected=%s|ending=%s|false_success=%d|after_failure=%d|"
                "requery=%s|ms=%lld\n",
                info.name.c_str(), FaultName(kind), failed ? "failure" : "success",
                endedAsExpected ? (failed ? "failure" : "success") : "OTHER",
                int(failed && answered), std::max(0, sent - expectedSent),
                requeryRight ? "ok" : "WRONG", static_cast<long long>(elapsed));
    std::fflush(stdout);

    QCOMPARE(answered, !failed);
    // A failure is reported once, as it happens, and is the call's own.
    QCOMPARE(Joined(failures), QString::fromStdString(expectedFailure));
    QCOMPARE(QString::fromStdString(Worded(outcome, client)),
             QString::fromStdString(expectedFailure));
    if (info.statusQuery && answered) {
        QCOMPARE(status->modelCode, int(info.model));
        QCOMPARE(QString::fromStdString(status->firmwareVersion), "1.07");
    }
    QCOMPARE(sent, expectedSent);
    if (expectedSent)
        QCOMPARE(Hex(received.front().bytes), Hex(info.frame));
    if (timedOut) {
        QVERIFY2(elapsed >= waitMs - 10, qPrintable(QString::number(elapsed)));
        if (waitMs < kProgramWaitMs)  // the client's own wait, not the programs'
            QVERIFY2(elapsed < kProgramWaitMs, qPrintable(QString::number(elapsed)));
    } else {
        QVERIFY2(elapsed < waitMs, qPrintable(QString::number(elapsed)));
    }
    QVERIFY(allSent);
    if (kind == Fault::Late)
        QCOMPARE(QString::fromStdString(
                     Logged(device, logStart, sim::LogEntry::Direction::Sent).front().note),
                 "delayed");
    QVERIFY2(requeryRight, qPrintable(Joined(reported)));
}

void ExchangeFaultTest::forgedReplyIsNeverRead_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("forger");
    QTest::addColumn<int>("forgerPort");
    QTest::newRow("another address") << "127.0.10.201"
                                     << "127.0.10.202" << 0;
    QTest::newRow("another address, the control port") << "127.0.10.203"
                                                       << "127.0.10.204" << 39030;
    QTest::newRow("the device's address, another port") << "127.0.10.205"
                                                        << "127.0.10.205" << 39031;
}

void ExchangeFaultTest::forgedReplyIsNeverRead()
{
    QFETCH(QString, device);
    QFETCH(QString, forger);
    QFETCH(int, forgerPort);
    const std::string deviceAddress = device.toStdString();
    sim::Fleet fleet;
    sim::Device& simDevice = fleet.Add(testrig::SimDevice(deviceAddress, sim::Model::Flatvox)
                                           .HostName("kivo-" + deviceAddress)
                                           .Version("1.07"));
    fleet.Start();
    device::DeviceClient client(CommandWait(1000));
    std::vector<std::string> reported;
    client.SetFailureReporter([&](const control::Failure& failure) {
        reported.push_back(
            ostrel::DeviceFailureText(failure, QString::fromStdString(client.Address()))
                .toStdString());
    });
    QVERIFY(client.Connect(AddressOf(deviceAddress)));
    QVERIFY(client.QueryStatus());
    const std::string peer = ChannelPeer(simDevice);
    QVERIFY(!peer.empty());

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(forgerPort));
    ::inet_pton(AF_INET, forger.toLatin1().constData(), &local.sin_addr);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    const auto colon = peer.rfind(':');
    ::inet_pton(AF_INET, peer.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(uint16_t(std::stoi(peer.substr(colon + 1))));

    // The device answers late (within the wait); meanwhile forged replies arrive, before the
    // query goes out and while it waits.
    const std::vector<uint8_t> forged = StatusReply(sim::Model::OvervoxAmp, "6.66");
    const auto sendForged = [&] {
        ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    sendForged();
    simDevice.AddFault({sim::Step::Status, 0, sim::FaultKind::Delay, 300});
    std::atomic<bool> stop{false};
    std::thread forging([&] {
        while (!stop) {
            sendForged();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto status = client.QueryStatus();
    stop = true;
    forging.join();
    ::close(fd);

    QVERIFY2(status, Worded(status, client).c_str());
    QVERIFY(reported.empty());
    QCOMPARE(status->modelCode, int(sim::Model::Flatvox));
    QCOMPARE(QString::fromStdString(status->firmwareVersion), "1.07");
}

QTEST_GUILESS_MAIN(ExchangeFaultTest)
#include "test_fault_exchange.moc"
