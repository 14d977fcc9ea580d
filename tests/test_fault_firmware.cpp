// The firmware update through the device client against a simulated device, with one fault
// injected at one step: every step (setup, upload, first, middle and last whole block, tail, copy, reset) x
// every fault (no reply, wrong code, short reply, empty reply, duplicate reply, late reply, port
// unreachable, an answer with the bytes of the previous reply; and, with a late copy of every
// reply of the update, the step's reply refused, lost, or, where the answers before have other
// bytes, coming after the copy of the answer before it within the grace the loader gives a late
// copy). For each cell: the ending and the message, nothing sent after the failure, no
// success unless every inspected step was acknowledged, the image byte-exact when it succeeds,
// and a status query afterwards that reads the device's own reply (no stale datagram taken).
//
// Under ctest the waits are shortened, so that a silent or late step costs about a second and
// every such cell runs. With a late copy of every reply, the update gives each inspected step up
// to a second of quiet for the copies: a refused step keeps the real waits, which its error must
// end well within, and of the lost replies ctest runs the tail's, which must time out whatever
// copies come. scripts/faults (OSTREL_FAULTS=full) runs every cell with the real waits (12 s at
// setup, 14 s elsewhere). OSTREL_FAULTS_SHARD=K/N runs every Nth cell from the Kth, so that ctest
// can run the matrix in parallel.
// Each cell prints one "FAULTCELL" line that scripts/faults gathers into its table. The window's
// own part of the update (its progress bar, its controls, the status line) is tested through the
// window in test_window_firmware_update and test_window_firmware_timeouts.
#include "app/status_texts.h"
#include "device/device_client.h"
#include "firmware/firmware_image.h"
#include "sim/simulator.h"
#include "sim_devices.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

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

namespace sim = kivoip::sim;

// A 1,050-byte image: setup, upload, blocks 0-9, a 50-byte tail, copy, reset.
constexpr int kImageSize = 1050;
constexpr int kDatagrams = 15;

enum class At { Setup, Upload, FirstBlock, MiddleBlock, LastBlock, Tail, Copy, Reset };
enum class Fault {
    NoReply,
    WrongCode,
    Short,
    Empty,
    Duplicate,
    Late,
    PortUnreachable,
    Repeat,
    AllTwiceRefused,
    AllTwiceLost,
    AllTwiceDelayed,
};

struct StepInfo {
    At at;
    const char* name;
    int datagram;  // 1-based position in the update
    sim::Step simStep;
    int nth;
    const char* errorText;
    bool inspected;  // whole blocks are answered but their replies are not inspected
    uint8_t param, ackCode;  // of the acknowledgement the device sends
};

const StepInfo kSteps[] = {
    {At::Setup, "setup", 1, sim::Step::Setup, 0, "Firmware update: error in flash setup", true,
     0x05, 0xAF},
    {At::Upload, "upload", 2, sim::Step::Upload, 0, "Firmware update: error in flash upload", true,
     0x06, 0x77},
    {At::FirstBlock, "first block", 3, sim::Step::Block, 1,
     "Firmware update: error transferring flash data", false, 0x06, 0x13},
    {At::MiddleBlock, "middle block", 8, sim::Step::Block, 6,
     "Firmware update: error transferring flash data", false, 0x06, 0x13},
    {At::LastBlock, "last block", 12, sim::Step::Block, 10,
     "Firmware update: error transferring flash data", false, 0x06, 0x13},
    {At::Tail, "tail", 13, sim::Step::Tail, 0, "Firmware update: error transferring flash data",
     true, 0x06, 0x13},
    {At::Copy, "copy", 14, sim::Step::Copy, 0, "Firmware update: error in flash copy", true, 0x07,
     0xAD},
    {At::Reset, "reset", 15, sim::Step::Reset, 0, "Firmware update: error in DSP reset", true, 0x08,
     0xAC},
};

const char* FaultName(Fault fault)
{
    switch (fault) {
    case Fault::NoReply: return "noreply";
    case Fault::WrongCode: return "wrong-code";
    case Fault::Short: return "short";
    case Fault::Empty: return "empty";
    case Fault::Duplicate: return "duplicate";
    case Fault::Late: return "late";
    case Fault::PortUnreachable: return "port-unreachable";
    case Fault::Repeat: return "repeat";
    case Fault::AllTwiceRefused: return "all-twice-refused";
    case Fault::AllTwiceLost: return "all-twice-lost";
    case Fault::AllTwiceDelayed: return "all-twice-delayed";
    }
    return "";
}

// The short waits of a ctest run, and the real ones.
constexpr device::Timeouts kShortWaits{1000, {1200, 1400}};
constexpr device::Timeouts kRealWaits{};

int StepWaitMs(const StepInfo& step, const device::Timeouts& timeouts)
{
    return step.at == At::Setup ? timeouts.loader.flashSetupMs : timeouts.loader.loaderMs;
}

// Nothing to show and nothing waits to be served.
struct Hooks : firmware::UpdateHooks {
    void UpdateInProgress() override {}
    void StepProgress() override {}
    bool ServeWaitingMessages() override { return false; }
};

enum class Ending { Success, Error, TimeOut };
const char* EndingName(Ending ending)
{
    return ending == Ending::Success ? "success" : ending == Ending::Error ? "error" : "timeout";
}

Ending Expected(const StepInfo& step, Fault fault)
{
    switch (fault) {
    case Fault::NoReply:
    case Fault::Late:
    case Fault::AllTwiceLost: return Ending::TimeOut;
    case Fault::WrongCode:
    case Fault::Short:
    case Fault::Empty:
    case Fault::Repeat:
    case Fault::AllTwiceRefused: return step.inspected ? Ending::Error : Ending::Success;
    case Fault::Duplicate:
    case Fault::AllTwiceDelayed: return Ending::Success;
    case Fault::PortUnreachable: return Ending::Error;
    }
    return Ending::Error;
}

QByteArray MakeImage()
{
    QByteArray bytes(kImageSize, 0);
    for (int i = 0; i < kImageSize; ++i)
        bytes[i] = char((i * 37 + 11) & 0xFF);
    return bytes;
}

// Sends `datagram` to the device's control port from a socket of its own and waits until the
// device has taken it in, which means it has taken in every datagram sent to it before; false
// when it did not within five seconds.
bool SendFromElsewhere(sim::Device& device, const std::vector<uint8_t>& datagram)
{
    const uint64_t received = device.Counters().received;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sim::kDefaultPort);
    ::inet_pton(AF_INET, device.Address().c_str(), &to.sin_addr);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    QElapsedTimer clock;
    clock.start();
    while (device.Counters().received == received && clock.elapsed() < 5000)
        QThread::msleep(1);
    ::close(fd);
    return device.Counters().received != received;
}

// Answers datagram `datagram` in the device's place and leaves its port closed: the device drops
// that datagram's reply, this thread closes the device's port once the datagram has arrived,
// sends the step's acknowledgement from the device's own address and port, and closes again. The
// answering socket is connected elsewhere, so it takes no datagram from the window even before it
// is closed: the next datagram of the update meets "port unreachable", deterministically.
class PortCloser {
public:
    PortCloser(sim::Device& device, const StepInfo& answered, int datagram)
        : thread_([this, &device, answered, datagram] { Run(device, answered, datagram); })
    {
    }
    ~PortCloser()
    {
        stop_ = true;
        thread_.join();
    }
    bool Done() const { return done_; }

private:
    void Run(sim::Device& device, const StepInfo& answered, int datagram)
    {
        while (!stop_ && device.Counters().received < uint64_t(datagram))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop_)
            return;
        std::string peer;
        for (const sim::LogEntry& entry : device.Log())
            if (entry.direction == sim::LogEntry::Direction::Received)
                peer = entry.peer;
        device.SetListening(false);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(sim::kDefaultPort);
        ::inet_pton(AF_INET, device.Address().c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        const auto colon = peer.rfind(':');
        ::inet_pton(AF_INET, peer.substr(0, colon).c_str(), &to.sin_addr);
        to.sin_port = htons(uint16_t(std::stoi(peer.substr(colon + 1))));
        const uint8_t data[2] = {0x0A, answered.ackCode};
        const std::vector<uint8_t> ack = sim::MakeFrame(0x00, answered.param, data);
        sockaddr_in elsewhere = local;
        elsewhere.sin_port = htons(9);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) == 0)
            ::sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        done_ = true;
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

class FirmwareFaultTest : public QObject {
    Q_OBJECT
private slots:
    void matrix_data();
    void matrix();
    void copiesAmongThousandsOfBlocks_data();
    void copiesAmongThousandsOfBlocks();
};

void FirmwareFaultTest::matrix_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("address");
    const bool full = qEnvironmentVariable("OSTREL_FAULTS") == "full";
    int shard = 1, shards = 1;
    if (const QStringList part = qEnvironmentVariable("OSTREL_FAULTS_SHARD").split('/');
        part.size() == 2) {
        shard = part[0].toInt();
        shards = std::max(1, part[1].toInt());
    }
    int cell = 0, included = 0;
    for (const StepInfo& step : kSteps) {
        for (Fault fault : {Fault::NoReply, Fault::WrongCode, Fault::Short, Fault::Empty,
                            Fault::Duplicate, Fault::Late, Fault::PortUnreachable, Fault::Repeat,
                            Fault::AllTwiceRefused, Fault::AllTwiceLost, Fault::AllTwiceDelayed}) {
            ++cell;  // every cell keeps its own address, whichever cells run
            // Of the lost replies among late copies ctest runs the tail's own answer, lost among
            // copies of the blocks' same answer.
            if (fault == Fault::AllTwiceLost && !full && step.at != At::Tail)
                continue;
            // A late answer after a copy passes only where the answers before have other bytes:
            // at the last block and the tail they have the tail's, and a copy there never passes.
            if (fault == Fault::AllTwiceDelayed &&
                (step.at == At::LastBlock || step.at == At::Tail))
                continue;
            if (included++ % shards != (shard - 1) % shards)
                continue;
            QTest::addRow("%s x %s", step.name, FaultName(fault))
                << int(step.at) << int(fault) << QStringLiteral("127.0.7.%1").arg(cell);
        }
    }
}

void FirmwareFaultTest::matrix()
{
    QFETCH(int, step);
    QFETCH(int, fault);
    QFETCH(QString, address);
    const StepInfo& info = kSteps[step];
    const Fault kind = Fault(fault);
    Ending expected = Expected(info, kind);
    const std::string addressText = address.toStdString();
    const bool full = qEnvironmentVariable("OSTREL_FAULTS") == "full";
    const device::Timeouts timeouts =
        full || kind == Fault::AllTwiceRefused ? kRealWaits : kShortWaits;
    const int waitMs = StepWaitMs(info, timeouts);

    sim::Fleet fleet;
    fleet.Add(testrig::SimDevice(addressText, sim::Model::Flatvox)
                  .HostName("kivo-fault")
                  .Version("1.07"));
    fleet.Start();
    sim::Device& device = fleet.Device(0);
    size_t seen = 0;
    // How many datagrams the device received since the last call.
    const auto receivedSinceLastCall = [&] {
        const auto log = device.Log();
        int count = 0;
        for (size_t i = seen; i < log.size(); ++i)
            count += log[i].direction == sim::LogEntry::Direction::Received;
        seen = log.size();
        return count;
    };

    QTemporaryDir dir;
    const QByteArray image = MakeImage();
    QFile file(dir.filePath("KivoIP Flatvox D9.ldr"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(image);
    file.close();
    const auto loaded = firmware::LoadFirmwareImage(file.fileName().toStdString());
    QVERIFY(loaded);

    device::DeviceClient client(timeouts);
    QVERIFY(client.Connect({addressText, *device::ParseIpv4(addressText)}));
    const auto before = client.QueryStatus();
    QVERIFY2(before && before->modelCode == int(sim::Model::Flatvox),
             Worded(before, client).c_str());
    receivedSinceLastCall();

    std::unique_ptr<PortCloser> closer;
    switch (kind) {
    case Fault::NoReply:
        device.AddFault({info.simStep, info.nth, sim::FaultKind::NoReply, 0});
        break;
    case Fault::WrongCode:
        device.AddFault({info.simStep, info.nth, sim::FaultKind::WrongCode, 0x5A});
        break;
    case Fault::Short: device.AddFault({info.simStep, info.nth, sim::FaultKind::Short, 5}); break;
    case Fault::Empty: device.AddFault({info.simStep, info.nth, sim::FaultKind::Short, 0}); break;
    case Fault::Duplicate:
        device.AddFault({info.simStep, info.nth, sim::FaultKind::Duplicate, 2});
        break;
    case Fault::Late:
        device.AddFault({info.simStep, info.nth, sim::FaultKind::Delay, waitMs + 700});
        break;
    case Fault::Repeat:
        // The tail's right acknowledgement has the blocks' bytes: there the blocks and the tail
        // all carry the same wrong code.
        if (info.at == At::Tail)
            device.AddFault({sim::Step::Block, 0, sim::FaultKind::WrongCode, 0x5A});
        else
            device.AddFault({info.simStep, info.nth, sim::FaultKind::Repeat, 0});
        break;
    case Fault::AllTwiceRefused:
    case Fault::AllTwiceLost:
        // The copy comes once the next datagram may be out, where it can pass for its answer.
        device.AddFault({sim::Step::Any, 0, sim::FaultKind::LateCopy, 20});
        device.AddFault(kind == Fault::AllTwiceLost
                            ? sim::Fault{info.simStep, info.nth, sim::FaultKind::NoReply, 0}
                            : sim::Fault{info.simStep, info.nth, sim::FaultKind::WrongCode, 0x5A});
        break;
    case Fault::AllTwiceDelayed:
        // The copy of the answer before comes first and refuses an inspected step; the step's own
        // answer follows within the grace the loader gives a late copy, and passes it.
        device.AddFault({sim::Step::Any, 0, sim::FaultKind::LateCopy, 20});
        device.AddFault({info.simStep, info.nth, sim::FaultKind::Delay, 50});
        break;
    case Fault::PortUnreachable:
        if (info.datagram == 1) {
            device.SetListening(false);
        } else {
            // The datagram before this step is answered in the device's place, then the port is shut.
            device.AddFault({sim::Step::Any, info.datagram - 1, sim::FaultKind::NoReply, 0});
            const int before = info.datagram - 1;
            const StepInfo& answered = before <= 2    ? kSteps[before - 1]
                                       : before <= 12 ? kSteps[int(At::FirstBlock)]
                                       : before == 13 ? kSteps[int(At::Tail)]
                                                      : kSteps[int(At::Copy)];
            closer = std::make_unique<PortCloser>(device, answered,
                                                  int(device.Counters().received) + before);
        }
        break;
    }

    Hooks hooks;
    QElapsedTimer clock;
    clock.start();
    const firmware::UpdateResult result = client.UpdateFirmware(*loaded, hooks);
    const qint64 elapsed = clock.elapsed();
    if (closer)
        QTRY_VERIFY(closer->Done());  // its last steps may still run after the update ended
    closer.reset();

    const Ending ending = result.ending == firmware::UpdateEnding::Success   ? Ending::Success
                          : result.ending == firmware::UpdateEnding::TimeOut ? Ending::TimeOut
                                                                             : Ending::Error;
    const std::string status = ending == Ending::Success ? "Firmware update successful"
                               : ending == Ending::TimeOut
                                   ? Worded(control::Result<void>(*result.failure), client)
                                   : ostrel::UpdateFailureText(result.failedStep).toStdString();
    // A late copy of an earlier answer may come in place of the lost reply, later than any grace
    // when the machine is loaded: it does not acknowledge an inspected step, which then ends with
    // its error; a whole block's reply is not inspected, so the update goes on and must still
    // deliver the image byte-exact. The tail's acknowledgement has the blocks' bytes: there the
    // copy must never pass.
    if (kind == Fault::AllTwiceLost && ending != Ending::TimeOut && info.at != At::Tail)
        expected = info.inspected ? Ending::Error : Ending::Success;

    // Let a late reply and the late copies arrive before counting and before the next exchange.
    QVERIFY(testrig::HeldRepliesSent(device));
    // Whatever the client sent has reached the device once a datagram sent after it from
    // elsewhere has: one byte, no frame (a device left in the middle of an image takes it for
    // image data, and is set right below). A closed port takes nothing more.
    int fences = 0;
    if (device.Listening()) {
        QVERIFY(SendFromElsewhere(device, {0x00}));
        fences = 1;
    }
    const int sent = receivedSinceLastCall() - fences;
    const int expectedSent = expected == Ending::Success      ? kDatagrams
                             : kind == Fault::PortUnreachable ? info.datagram - 1
                                                              : info.datagram;
    const bool falseSuccess = ending == Ending::Success && expected != Ending::Success;
    const int afterFailure = expected == Ending::Success ? 0 : std::max(0, sent - expectedSent);

    // Afterwards the next status query reads the device's own reply: the model is a Flatvox.
    device.ClearFaults();
    if (!device.Listening())
        device.SetListening(true);
    // A device left in the middle of an image takes every datagram for image data (the status
    // query too, which it acknowledges as a block); a flash setup from elsewhere ends that.
    if (device.AnnouncedImageSize() > 0 && !device.ImageComplete()) {
        QVERIFY(SendFromElsewhere(device, sim::MakeFrame(0x00, 0x05, {})));
        receivedSinceLastCall();
    }
    const auto after = client.QueryStatus();
    const bool requeryRight =
        after && after->modelCode == int(sim::Model::Flatvox) && after->firmwareVersion == "1.07";

    std::printf("FAULTCELL|firmware|%s|%s|expected=%s|ending=%s|false_success=%d|after_failure=%d|"
                "requery=%s|ms=%lld|status=%s\n",
                info.name, FaultName(kind), EndingName(expected), EndingName(ending),
                int(falseSuccess), afterFailure, requeryRight ? "ok" : "WRONG",
                static_cast<long long>(elapsed), status.c_str());
    std::fflush(stdout);

    QCOMPARE(EndingName(ending), EndingName(expected));
    switch (expected) {
    case Ending::Success: {
        const std::vector<uint8_t> received = device.Image();
        QVERIFY(QByteArray(reinterpret_cast<const char*>(received.data()),
                           qsizetype(received.size())) == image);
        break;
    }
    case Ending::Error:
        QCOMPARE(status, std::string(info.errorText));
        QVERIFY2(elapsed < waitMs, "an error ends without waiting out the step");
        break;
    case Ending::TimeOut:
        QCOMPARE(status, "Connection timed out on " + addressText);
        QVERIFY(elapsed >= waitMs - 100);
        break;
    }
    QCOMPARE(sent, expectedSent);
    QVERIFY2(requeryRight, Worded(after, client).c_str());
}

// Copies of block replies in an image of thousands of blocks: the update succeeds with the image
// byte-exact, and the loader waits beyond a reply only at the tail or the flash copy. Blocks are
// not inspected, so a copy that comes just after the drain before the next block is taken for
// that block's answer, and each later block then takes its predecessor's reply, up to the tail,
// whose acknowledgement has the blocks' bytes: there the tail may be sent after quiet, or the
// tail's own answer, coming late, may make the flash copy step look past it. Whether a copy beats
// the drain is the scheduler's choice, so every row with copies allows that pause; a clean update
// has none.
void FirmwareFaultTest::copiesAmongThousandsOfBlocks_data()
{
    QTest::addColumn<QList<int>>("duplicatedBlocks");  // 1-based
    QTest::addColumn<QList<int>>("stepsMayPause");  // LoaderStep values
    constexpr int kLastBlock = 3000;
    const QList<int> none;
    const QList<int> tailOrFlashCopy{int(firmware::LoaderStep::Tail),
                                     int(firmware::LoaderStep::FlashCopy)};
    QTest::newRow("clean") << none << none;
    QTest::newRow("one duplicate early") << QList<int>{5} << tailOrFlashCopy;
    QTest::newRow("scattered duplicates")
        << QList<int>{3, 700, 1501, 2222, 2990} << tailOrFlashCopy;
    QTest::newRow("duplicate of the last block") << QList<int>{kLastBlock} << tailOrFlashCopy;
}

void FirmwareFaultTest::copiesAmongThousandsOfBlocks()
{
    QFETCH(QList<int>, duplicatedBlocks);
    QFETCH(QList<int>, stepsMayPause);
    // One run of these rows, whichever half of the matrix this process runs.
    if (qEnvironmentVariable("OSTREL_FAULTS_SHARD", "1/1").split('/').value(0) != "1")
        QSKIP("run with the first half of the matrix");
    const std::string address = "127.0.7.200";
    sim::Fleet fleet;
    fleet.Add(testrig::SimDevice(address, sim::Model::Overvox).HostName("kivo-copies"));
    fleet.Start();
    sim::Device& device = fleet.Device(0);

    QTemporaryDir dir;
    QByteArray image(300050, 0);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + 7) & 0xFF);
    QFile file(dir.filePath("KivoIP Overvox D9.ldr"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(image);
    file.close();
    const auto loaded = firmware::LoadFirmwareImage(file.fileName().toStdString());
    QVERIFY(loaded);

    device::DeviceClient client(kRealWaits);
    QVERIFY(client.Connect({address, *device::ParseIpv4(address)}));
    for (int block : duplicatedBlocks)
        device.AddFault({sim::Step::Block, block, sim::FaultKind::Duplicate, 1});
    Hooks hooks;
    const firmware::UpdateResult result = client.UpdateFirmware(*loaded, hooks);

    QVERIFY2(result.ending == firmware::UpdateEnding::Success,
             qPrintable(ostrel::UpdateFailureText(result.failedStep)));
    const std::vector<uint8_t> received = device.Image();
    QVERIFY(QByteArray(reinterpret_cast<const char*>(received.data()),
                       qsizetype(received.size())) == image);
    for (const firmware::LoaderPause& pause : result.pauses)
        QVERIFY2(stepsMayPause.contains(int(pause.step)),
                 qPrintable(QStringLiteral("paused at step %1").arg(int(pause.step))));
    QVERIFY(result.pauses.size() <= size_t(stepsMayPause.size()));
}

QTEST_MAIN(FirmwareFaultTest)
#include "test_fault_firmware.moc"
