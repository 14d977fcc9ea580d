// Firmware transfer and command round trip: the real window against a simulated device on
// loopback, side by side with a bare stop-and-wait loop to the same device in the same run.
//   bench_firmware [firmware] [firmware-1m] [firmware-copies] [command] [memory] [scan]
//                                       markdown rows on standard output (no argument: all but
//                                       memory, which needs OSTREL_KIVOIP_SIM=path of kivoip-sim,
//                                       and scan, which needs OSTREL_KIVOIP=path of kivoip)
//   bench_firmware --memory-update ADDR SIZE
//                                       one update of SIZE bytes to a device at ADDR (another
//                                       process), then the peak resident set of this process
#include "bench_util.h"

#include "app/dialog_layout.h"
#include "app/main_dialog.h"
#include "app/widgets/list_box.h"
#include "app/widgets/progress_bar.h"
#include "control/control_frame.h"
#include "device/device_facts.h"
#include "firmware/firmware_update.h"
#include "sim/simulator.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QListWidget>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <optional>
#include <string>
#include <thread>

// Every measurement pairs two runs and prints one markdown row with a figure, its baseline and
// their ratio. main starts a simulated device, builds a single Window on its address and hands
// both to the benchmarks it was asked for. The transfer benchmarks write an image file, point the
// window's file chooser at it, click the real upload button and compare the bytes the device ends
// up with. The memory benchmark instead starts this same program again as a child and reads three
// numbers from its standard output. Failed runs do not stop a benchmark; where success is tracked,
// they show as a remark in the row's notes.
extern char** environ;

namespace sim = kivoip::sim;
using bench::Clock;

namespace {

constexpr const char* kDeviceAddress = "127.0.99.1";

// The test image: a fixed pattern, written in pieces so that this process never holds it whole.
void WriteImage(const QString& path, qint64 size)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // One 64 KiB buffer is refilled for each piece, so memory use does not grow with the image. A
    // size of 16,777,215 takes 256 pieces, the last of 65,535 bytes.
    QByteArray chunk(1 << 16, 0);
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min<qint64>(chunk.size(), size - done);
        // The pattern depends on the offset in the file, not in the piece. The i / 251 term
        // matters: i * 31 alone repeats every 256 bytes, and a block landing at the wrong place
        // could then go unnoticed. Offset 251 gives 7781 + 1 = 7782, whose low byte is 102.
        for (qint64 i = 0; i < n; ++i)
            chunk[i] = char(((done + i) * 31 + (done + i) / 251) & 0xFF);
        file.write(chunk.constData(), n);
        done += n;
    }
}

// Four fixed exchanges (setup, upload, copy, reset) plus one for each 100-byte block, a short last
// block counting as a whole one. 1 MiB is 10,485 full blocks and one of 76 bytes, so 10,490
// datagrams. Must stay in step with BareTransfer.
size_t Datagrams(size_t size) { return 4 + size / 100 + (size % 100 ? 1 : 0); }

// The window with one device in its table, selected the way a click on the list selects it.
struct Window {
    ostrel::COstrelReridDiscoveryDlg dialog;
    // Read by the chooser at the moment of the upload, so it has to be set before Upload() is
    // called.
    QString imagePath;

    explicit Window(const char* address)
    {
        dialog.DeviceTable().AddDevice(QStringLiteral("kivo-bench.local"),
                                       QString::fromLatin1(address));
        dialog.RefreshDeviceList();
        // The callback stands in for the file dialog, which would otherwise wait for a user. It
        // holds this, so a Window must stay at the address where it was built.
        dialog.SetFirmwareFileChooser([this](const ostrel::FirmwareFileFilter&) {
            return std::optional<QString>(imagePath);
        });
        // Shown and given its pending events here, so that the first layout and paint do not fall
        // into the first timed run.
        dialog.show();
        QCoreApplication::processEvents();
    }
    QListWidget* List() { return dialog.Widgets().deviceList; }
    QProgressBar* Progress() { return dialog.Widgets().progressBar; }
    void Select()
    {
        // Qt reports a row change only when the row differs. Going through -1 makes row 0 a fresh
        // selection even when it is already current.
        List()->setCurrentRow(-1);
        List()->setCurrentRow(0);
    }

    struct Timing {
        double transfer = 0;  // first progress step (just before flash setup) to the bar's reset
        double click = 0;  // the whole click, the one-second pause of the success ending included
        // transfer stays 0 unless this is true, so check it before dividing by transfer.
        bool ok = false;
    };
    // Clicks "Upload..." and times the transfer through the progress bar the procedure drives:
    // its first step comes just before the flash setup frame goes out, and its return to 0 just
    // after the DSP reset reply (before the list is rebuilt and the ending's 1 s pause).
    Timing Upload()
    {
        // Only the first step to 1 and the first return to 0 after it are kept. A 0 seen before
        // the start is ignored.
        std::optional<Clock::time_point> start, end;
        auto connection = QObject::connect(Progress(), &QProgressBar::valueChanged, [&](int value) {
            if (value == 1 && !start)
                start = Clock::now();
            else if (value == 0 && start && !end)
                end = Clock::now();
        });
        const auto clickStart = Clock::now();
        // The click has to run the whole update before it returns, since the clock, the status
        // text and the two time points are read straight after it.
        dialog.Widgets().uploadButton->click();
        const auto clickEnd = Clock::now();
        // The slot refers to locals of this call, so it must be gone before they are.
        QObject::disconnect(connection);
        Timing t;
        // The status text is matched word for word; if the dialog's wording changes, every run
        // here counts as failed.
        t.ok = start && end && dialog.StatusText() == QStringLiteral("Firmware update successful");
        if (t.ok)
            t.transfer = bench::Seconds(*end - *start);
        t.click = bench::Seconds(clickEnd - clickStart);
        return t;
    }
};

// A plain UDP socket connected to the device: send, poll, receive, nothing else.
struct BareSocket {
    // Owned by this object and closed in its destructor, so hand a BareSocket on by reference and
    // never by copy.
    int fd = -1;
    explicit BareSocket(const char* address)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(control::kControlPort);
        inet_pton(AF_INET, address, &peer.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    ~BareSocket() { ::close(fd); }
    // One datagram out, one back: true when a non-empty reply arrives within 14 s. The reply's
    // content is not looked at. As the socket is connected, the kernel drops datagrams from other
    // senders, and a refused port shows up as a failed recv.
    bool Exchange(const uint8_t* data, size_t size)
    {
        uint8_t reply[60];
        ::send(fd, data, size, 0);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 14000) != 1)
            return false;
        return ::recv(fd, reply, sizeof reply, 0) > 0;
    }
    bool Exchange(const control::Bytes& frame) { return Exchange(frame.data(), frame.size()); }
};

// The loader's datagrams, in order, over the bare socket. Returns the seconds taken, or -1.
double BareTransfer(BareSocket& socket, const std::vector<uint8_t>& image)
{
    firmware::FirmwareImage sized;
    sized.bytes.resize(image.size());  // only for the announced size
    // The frames are built before the clock starts, so only the exchanges are timed.
    const control::Bytes setup = firmware::FlashSetupFrame(),
                         upload = firmware::FlashUploadFrame(sized),
                         copy = firmware::FlashCopyFrame(), reset = firmware::DspResetFrame();
    // The sized buffer can be as large as the image itself and is not needed once the upload frame
    // exists.
    sized.bytes.clear();
    sized.bytes.shrink_to_fit();
    const auto start = Clock::now();
    // The && chain stops at the first exchange without a reply, so a dead device costs one timeout
    // and not one for each remaining block.
    bool ok = socket.Exchange(setup) && socket.Exchange(upload);
    // Each block waits for its reply before the next goes out. For 1 MiB the last pass starts at
    // 1,048,500 and sends the remaining 76 bytes.
    for (size_t at = 0; ok && at < image.size(); at += 100)
        ok = socket.Exchange(image.data() + at, std::min<size_t>(100, image.size() - at));
    ok = ok && socket.Exchange(copy) && socket.Exchange(reset);
    const auto end = Clock::now();
    return ok ? bench::Seconds(end - start) : -1;
}

// Returns a vector so that the result can be compared directly with the device's image and sent
// block by block.
std::vector<uint8_t> ReadAll(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    return {bytes.begin(), bytes.end()};
}

// Alternates one window upload with one bare transfer of the same image, so that drift in the
// machine's load touches both sides of a pair alike. The row's ratio is the summary of the pairs'
// ratios, not the ratio of the two summaries.
void FirmwareTransfer(sim::Fleet& fleet, Window& window, const QTemporaryDir& dir, size_t size,
                      const char* label)
{
    window.imagePath = dir.filePath(QStringLiteral("KivoIP Overvox D%1.ldr").arg(size));
    WriteImage(window.imagePath, qint64(size));
    const std::vector<uint8_t> image = ReadAll(window.imagePath);
    BareSocket bare(kDeviceAddress);
    const double datagrams = double(Datagrams(size));

    std::vector<double> ours, theirs, ratios, clicks;
    bool allOk = true;
    const int repeats = bench::Repeats();
    for (int r = 0; r < repeats; ++r) {
        fleet.ClearLog();
        window.Select();
        bench::Rest();
        const Window::Timing t = window.Upload();
        // Compared now, because the bare transfer below writes to the same device.
        const bool received = fleet.Device(0).Image() == image;
        // Cleared again so that the bare transfer starts with an empty log, as the window's did.
        fleet.ClearLog();
        bench::Rest();
        const double b = BareTransfer(bare, image);
        allOk = allOk && t.ok && received && b > 0 && fleet.Device(0).Image() == image;
        // A failed pair is left out of all four lists, which keeps them the same length. A wrong
        // image alone only marks the row; its times still count.
        if (!t.ok || b <= 0)
            continue;
        // Rates, so a ratio above 1 means the window was faster. 10,490 datagrams in 0.5 s would
        // be 20,980 a second.
        ours.push_back(datagrams / t.transfer);
        theirs.push_back(datagrams / b);
        ratios.push_back(ours.back() / theirs.back());
        clicks.push_back(t.click);
    }
    const auto c = bench::Summarize(clicks);
    char notes[400];
    std::snprintf(
        notes, sizeof notes,
        "%zu datagrams; flash setup sent → DSP reset reply, seen through the progress bar "
        "the procedure drives; the whole click (1 s pause of the success ending included) "
        "%.2f s%s",
        Datagrams(size), c.median, allOk ? "" : "; **SOME RUNS FAILED**");
    bench::Row(std::string("Firmware transfer, ") + label + " (datagrams/s)",
               bench::Show(bench::Summarize(ours), "%.0f"),
               bench::Show(bench::Summarize(theirs), "%.0f") + " bare send/poll/recv loop",
               bench::Show(bench::Summarize(ratios), "%.3f"), notes);
}

// The 1 MiB update through the window with copies of some replies, against the same update on a
// clean network in the same run: a copy must cost at most the exchange it shows in.
void FirmwareTransferWithCopies(sim::Fleet& fleet, Window& window, const QTemporaryDir& dir)
{
    constexpr size_t kSize = 1 << 20;
    window.imagePath = dir.filePath(QStringLiteral("KivoIP Overvox D%1.ldr").arg(kSize));
    WriteImage(window.imagePath, qint64(kSize));
    const std::vector<uint8_t> image = ReadAll(window.imagePath);
    // Whole blocks only: 10,485 for 1 MiB. The short last block is never picked for a fault.
    const int blocks = int(kSize / 100);
    sim::Device& device = fleet.Device(0);
    struct Scenario {
        const char* label;
        // Called once for each repeat, just before the upload that is to meet the faults.
        std::function<void(int repeat)> inject;
    };
    const Scenario scenarios[] = {
        {"one reply duplicated early (block 5)",
         [&](int) {
             device.AddFault({sim::Step::Block, 5, sim::FaultKind::Duplicate, 1});
         }},
        {"1% of replies duplicated at random",
         [&](int repeat) {
             // Seeded from the repeat number, so each repeat has its own blocks but a later run of
             // the benchmark draws the same ones again.
             std::mt19937 random(uint32_t(repeat) + 1);
             std::uniform_int_distribution<int> block(1, blocks);
             // 10,485 / 100 gives 104 faults. The same block may be drawn twice, so the number of
             // distinct blocks can be a little lower.
             for (int i = 0; i < blocks / 100; ++i)
                 device.AddFault({sim::Step::Block, block(random), sim::FaultKind::Duplicate, 1});
         }},
        {"one block reply late-copied 400 ms (block 5)",
         [&](int) {
             device.AddFault({sim::Step::Block, 5, sim::FaultKind::LateCopy, 400});
         }},
    };
    for (const Scenario& scenario : scenarios) {
        std::vector<double> withCopies, clean, ratios;
        bool allOk = true;
        for (int r = 0; r < bench::Repeats(); ++r) {
            // The clean upload goes first, while no fault is set; its time is the baseline for
            // this repeat.
            window.Select();
            bench::Rest();
            const Window::Timing c = window.Upload();
            allOk = allOk && c.ok && device.Image() == image;
            scenario.inject(r);
            window.Select();
            bench::Rest();
            const Window::Timing t = window.Upload();
            allOk = allOk && t.ok && device.Image() == image;
            // Cleared before the failure check below, so that leftover faults cannot reach the
            // next repeat's clean upload even when this one is skipped.
            device.ClearFaults();
            if (!t.ok || !c.ok)
                continue;
            withCopies.push_back(t.transfer);
            clean.push_back(c.transfer);
            // These are times, not rates: above 1 means the copies made the update slower.
            ratios.push_back(t.transfer / c.transfer);
        }
        char notes[200];
        std::snprintf(notes, sizeof notes,
                      "flash setup sent → DSP reset reply through the window; image byte-exact "
                      "on the device%s",
                      allOk ? "" : "; **SOME RUNS FAILED OR THE IMAGE DIFFERED**");
        bench::Row(std::string("Firmware transfer, 1 MiB, ") + scenario.label + " (s)",
                   bench::Show(bench::Summarize(withCopies), "%.3f"),
                   bench::Show(bench::Summarize(clean), "%.3f") + " the same update, no copies",
                   bench::Show(bench::Summarize(ratios), "%.2f") + " ×", notes);
    }
}

void CommandRoundTrip(Window& window)
{
    // The switch acts on the device selected in the list, so a row is selected first.
    window.Select();
    auto* box = window.dialog.Widgets().Control<QCheckBox>(device::SettingId::MicMute);
    BareSocket bare(kDeviceAddress);
    const control::Bytes on = device::SettingFrame(device::SettingId::MicMute, 1),
                         off = device::SettingFrame(device::SettingId::MicMute, 0);
    // Even, so the check box ends each run in the state it began in. The row's notes give 2000 as
    // fixed text; change both together.
    constexpr int kClicks = 2000;
    std::vector<double> ours, theirs, ratios;
    bool allOk = true;
    for (int r = 0; r < bench::Repeats(); ++r) {
        double clickTotal = 0;
        for (int i = 0; i < kClicks; ++i) {
            const auto start = Clock::now();
            box->click();
            // By now the click has toggled the box, so isChecked() is the new state and the status
            // text must name that one.
            const bool shown = window.dialog.StatusText().endsWith(
                box->isChecked() ? QStringLiteral("(enabled)") : QStringLiteral("(disabled)"));
            clickTotal += bench::Seconds(Clock::now() - start);
            allOk = allOk && shown;
            // Painting happens between clicks, outside the timed part.
            QCoreApplication::processEvents();
        }
        const auto start = Clock::now();
        // Sends on and off in turn, as the clicks do. Exchange stands before && so that a frame
        // still goes out after an earlier failure.
        for (int i = 0; i < kClicks; ++i)
            allOk = bare.Exchange(i % 2 ? off : on) && allOk;
        const double bareTotal = bench::Seconds(Clock::now() - start);
        // Mean time of one click in microseconds: 0.1 s for 2000 clicks is 50. Failed clicks are
        // still counted here and only mark the row.
        ours.push_back(clickTotal / kClicks * 1e6);
        theirs.push_back(bareTotal / kClicks * 1e6);
        ratios.push_back(ours.back() / theirs.back());
    }
    bench::Row("Command round trip (µs)", bench::Show(bench::Summarize(ours), "%.1f"),
               bench::Show(bench::Summarize(theirs), "%.1f") + " bare UDP round trip",
               bench::Show(bench::Summarize(ratios), "%.2f") + " ×",
               "switch check box click() → its status text set (paint not included); "
               "2000 clicks per run" +
                   std::string(allOk ? "" : "; **SOME FAILED**"));
}

// The child's side of MemoryAfterUpdate. The image goes straight to a file and is never loaded
// here by the benchmark, so it does not raise the peak being measured.
int MemoryUpdate(const char* address, size_t size)
{
    QTemporaryDir dir;
    Window window(address);
    window.imagePath = dir.filePath(QStringLiteral("KivoIP Overvox D1.ldr"));
    WriteImage(window.imagePath, qint64(size));
    window.Select();
    // VmHWM is a high-water mark that only rises. It is read after the window is built and the
    // image written, so the difference is what the update added.
    const long before = bench::StatusKiB("VmHWM");
    const Window::Timing t = window.Upload();
    const long after = bench::StatusKiB("VmHWM");
    // Peak before, peak after (both KiB) and success. MemoryAfterUpdate parses exactly this line,
    // so nothing else may be printed to standard output before it.
    std::printf("%ld %ld %d\n", before, after, t.ok ? 1 : 0);
    return t.ok ? 0 : 1;
}

// Peak memory of fresh processes each doing one 16 MiB update to a kivoip-sim process (so that
// the simulator's own memory is not counted), against the same process's peak before it.
void MemoryAfterUpdate(const char* self, const char* simulator)
{
    // Differs from kDeviceAddress because main's own simulated device is still running on that
    // one.
    const char* address = "127.0.99.2";
    // One byte under 16 MiB.
    const size_t size = 16777215;
    char* const simArgs[] = {const_cast<char*>(simulator),   const_cast<char*>("--address"),
                             const_cast<char*>(address),     const_cast<char*>("--log"),
                             const_cast<char*>("/dev/null"), nullptr};
    pid_t sim = -1;
    // posix_spawn does not search PATH, so both programs have to be given as paths. If the
    // simulator cannot start, no row is printed.
    if (posix_spawn(&sim, simulator, nullptr, nullptr, simArgs, environ) != 0)
        return;
    // Time for the simulator to come up before the first child sends to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> before, after, extra;
    bool allOk = true;
    for (int r = 0; r < bench::Repeats(); ++r) {
        int out[2];
        if (::pipe(out) != 0)
            break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe's write end becomes the child's standard output, and the child drops its copy
        // of the read end.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string sizeText = std::to_string(size);
        char* const argv[] = {const_cast<char*>(self), const_cast<char*>("--memory-update"),
                              const_cast<char*>(address), const_cast<char*>(sizeText.c_str()),
                              nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        // The parent's write end is closed next, before the read. Otherwise a child that ends
        // without printing would leave the read waiting for good, as the pipe would still have a
        // writer.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char buffer[128] = {};
        // Blocks until the child prints or exits. One byte is held back so that the zeroed buffer
        // stays terminated for sscanf.
        const ssize_t got = ::read(out[0], buffer, sizeof buffer - 1);
        ::close(out[0]);
        int status = 0;
        // With no child there is nothing to wait for; the read has then returned 0 and the run
        // counts as failed below.
        if (spawned == 0)
            ::waitpid(pid, &status, 0);
        long b = 0, a = 0;
        int ok = 0;
        if (got <= 0 || std::sscanf(buffer, "%ld %ld %d", &b, &a, &ok) != 3 || !ok) {
            allOk = false;
            continue;
        }
        before.push_back(b / 1024.0);
        after.push_back(a / 1024.0);
        // Growth in MiB for each MiB of image. A peak going from 40,960 to 56,320 KiB grew by 15
        // MiB, which gives about 0.94.
        extra.push_back((a - b) / 1024.0 / (size / 1048576.0));
    }
    ::kill(sim, SIGTERM);
    // Waits for the simulator to end after SIGTERM, so that it does not stay behind as a zombie.
    int status = 0;
    ::waitpid(sim, &status, 0);
    const auto a = bench::Summarize(after), b = bench::Summarize(before);
    char ratio[32];
    // Unlike the transfer rows, this is the ratio of the two medians, not a summary of ratios
    // taken run by run.
    std::snprintf(ratio, sizeof ratio, "%.2f ×", a.median / b.median);
    bench::Row(
        "Peak memory after a 16 MiB update (MiB)", bench::Show(a, "%.1f"),
        bench::Show(b, "%.1f") + " same process just before the update", ratio,
        "VmHWM, fresh process each, device in a separate kivoip-sim process; growth per MiB of "
        "image: " +
            bench::Show(bench::Summarize(extra), "%.2f") + " MiB" +
            (allOk ? "" : " **SOME RUNS FAILED**"));
}

}  // namespace

// kivoip scan of a /22 with 64 live simulated devices among 1,024 addresses on loopback, against
// the least it can take: the queries at the default rate, and the last one's 3 s wait.
void ScanOfA22(const char* kivoip)
{
    sim::Fleet fleet;
    for (int i = 0; i < 64; ++i) {
        sim::DeviceConfig config;
        // Every third address from .1 to .190, all in the first 256 of the range, so the scan also
        // meets silent addresses between live ones and a long silent stretch after them.
        config.address = "127.0.100." + std::to_string(1 + i * 3);
        const sim::Model models[] = {sim::Model::Overvox, sim::Model::OvervoxAmp,
                                     sim::Model::Flatvox};
        config.state.model = models[i % 3];
        fleet.Add(config);
    }
    fleet.Start();
    // 1.024 s to send 1,024 queries at 1,000 a second plus 3 s of waiting. The row repeats 4.024
    // as text, so change both together.
    constexpr double kLimitSeconds = 1024.0 / 1000 + 3;
    std::vector<double> seconds, ratios;
    // Started at opposite ends so that the first run narrows both.
    int foundMin = 64, foundMax = 0;
    for (int r = 0; r < bench::Repeats(); ++r) {
        QProcess scan;
        const auto start = Clock::now();
        scan.start(QString::fromLocal8Bit(kivoip), {"scan", "127.0.100.0/22"});
        // Waits at most 60 s; a scan that takes longer is recorded with the time waited.
        scan.waitForFinished(60000);
        const double s = bench::Seconds(Clock::now() - start);
        // Counts lines of output, which takes one line for each device found.
        const int found = int(scan.readAllStandardOutput().count('\n'));
        foundMin = std::min(foundMin, found), foundMax = std::max(foundMax, found);
        seconds.push_back(s);
        ratios.push_back(s / kLimitSeconds);
    }
    bench::Row("`kivoip scan` of a /22 (s)", bench::Show(bench::Summarize(seconds), "%.3f"),
               "4.024 bare limit: 1,024 queries at 1,000/s, then the last one's 3 s wait",
               bench::Show(bench::Summarize(ratios), "%.2f") + " ×",
               "process start → exit, 64 live simulated devices among 1,024 loopback addresses; "
               "found " +
                   (foundMin == foundMax
                        ? std::to_string(foundMin)
                        : std::to_string(foundMin) + "–" + std::to_string(foundMax)) +
                   " of 64");
}

int main(int argc, char** argv)
{
    // Has to come before QApplication, which chooses its platform plugin when constructed. A value
    // already set is kept, so the window can be watched on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Handled before any fleet exists, so that no simulated device adds to the memory this process
    // reports.
    if (argc == 4 && std::strcmp(argv[1], "--memory-update") == 0)
        return MemoryUpdate(argv[2], std::strtoull(argv[3], nullptr, 10));

    sim::Fleet fleet;
    sim::DeviceConfig config;
    config.address = kDeviceAddress;
    config.hostName = "kivo-bench";
    config.state.model = sim::Model::Overvox;
    fleet.Add(config);
    fleet.Start();

    // Holds the image files and deletes them with itself at the end of main.
    QTemporaryDir dir;
    Window window(kDeviceAddress);
    const bool only = argc > 1;
    // With no arguments every name is wanted. With some, only an exact match is, and an unknown
    // name selects nothing.
    auto wanted = [&](const char* name) {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0)
                return true;
        return !only;
    };
    if (wanted("firmware-1m"))
        FirmwareTransfer(fleet, window, dir, 1 << 20, "1 MiB");
    if (wanted("firmware")) {
        FirmwareTransfer(fleet, window, dir, 1 << 20, "1 MiB");
        FirmwareTransfer(fleet, window, dir, 16777215, "16,777,215 B");
    }
    if (wanted("firmware-copies"))
        FirmwareTransferWithCopies(fleet, window, dir);
    if (wanted("command"))
        CommandRoundTrip(window);
    // Runs only when asked for by name, and then only with its variable set.
    if (wanted("scan") && only) {
        if (const char* kivoip = std::getenv("OSTREL_KIVOIP"))
            ScanOfA22(kivoip);
    }
    if (wanted("memory")) {
        // The simulator's program sits beside this one in the build tree unless given.
        const char* simulator = std::getenv("OSTREL_KIVOIP_SIM");
        // Without the variable the row is left out silently.
        if (simulator)
            MemoryAfterUpdate(argv[0], simulator);
    }
    // The exit status does not reflect failed runs; look for them in the rows' notes.
    return 0;
}
