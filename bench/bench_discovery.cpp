// Discovery pass (inside scripts/with-network): the real window with the Avahi back end, and
// kivoip list, each against `avahi-browse -rpt` run right before on the same daemon, for fleets
// published by kivoip-sim: from a daemon just started (nothing cached, nothing asked yet), with
// no other browse on the host, and with one held beside.
//   bench_discovery KIVOIP_SIM N...        markdown rows, one per fleet size
//   bench_discovery --memory N             a fresh window's first pass, then its peak memory
//   bench_discovery --cpu KIVOIP_SIM N     only the row of the window's CPU time during a pass
#include "bench_util.h"

#include "app/dialog_layout.h"
#include "app/main_dialog.h"
#include "app/widgets/list_box.h"
#include "app/widgets/progress_bar.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

extern char** environ;
using bench::Clock;

namespace {

const QString kDone = QStringLiteral("Updated IP addresses for located devices");
constexpr const char* kBase = "198.18.1.1";

pid_t Spawn(const std::vector<std::string>& args, int* stdoutFd)
{
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd) {
        if (::pipe(out) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (stdoutFd) {
        ::close(out[1]);
        *stdoutFd = out[0];
    }
    return pid;
}

struct Browse {
    double seconds = -1;
    int found = 0;
};

// A program run to its end: its standard output, exit status and seconds from spawn to exit.
struct Run {
    std::string out;
    int status = 0;
    double seconds = 0;
};

Run RunToEnd(const std::vector<std::string>& args)
{
    int fd = -1;
    const auto start = Clock::now();
    const pid_t pid = Spawn(args, &fd);
    Run run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, size_t(n));
    ::close(fd);
    ::waitpid(pid, &run.status, 0);
    run.seconds = bench::Seconds(Clock::now() - start);
    return run;
}

// avahi-browse -rpt: browse, resolve every instance (address included), end at "all for now".
Browse AvahiBrowse()
{
    const Run run = RunToEnd({"avahi-browse", "-rpt", "_KivoIP-Mic._udp"});
    QSet<QString> names;
    for (const QString& line : QString::fromUtf8(run.out).split(u'\n')) {
        const QStringList f = line.split(u';');
        if (f.size() >= 8 && f[0] == u'=' && f[2] == u"IPv4" && !f[7].isEmpty())
            names.insert(f[3]);
    }
    return {run.seconds, int(names.size())};
}

// The longest time the window's event loop went without serving a posted event: one event is
// always waiting, and each serving posts the next.
class PostedEventGaps {
public:
    void Start()
    {
        running_ = true;
        longest_ = {};
        last_ = Clock::now();
        Post();
    }
    // Stops posting; returns the longest gap in milliseconds.
    double Stop()
    {
        running_ = false;
        return bench::Seconds(longest_) * 1000;
    }

private:
    void Post()
    {
        QMetaObject::invokeMethod(
            &context_,
            [this] {
                const auto now = Clock::now();
                longest_ = std::max(longest_, now - last_);
                last_ = now;
                if (running_)
                    Post();
            },
            Qt::QueuedConnection);
    }

    QObject context_;
    bool running_ = false;
    Clock::time_point last_;
    Clock::duration longest_{};
};

// kivoip list with its default options: seconds and devices listed, as it reports them.
Browse KivoipList()
{
    const Run run =
        RunToEnd({qEnvironmentVariable("OSTREL_KIVOIP", "kivoip").toStdString(), "list"});
    const bool listed = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    return {run.seconds, listed ? int(std::count(run.out.begin(), run.out.end(), '\n')) : -1};
}

// Waits until the window's pass has ended with the list filled; returns its seconds, or -1.
double WaitForPass(ostrel::COstrelReridDiscoveryDlg& dialog, Clock::time_point start, double limit)
{
    auto* list = dialog.Widgets().deviceList;
    QEventLoop loop;
    std::optional<Clock::time_point> end;
    auto check = [&] {
        if (!end && dialog.StatusText() == kDone && !dialog.DiscoveryTimerActive() &&
            unsigned(list->count()) == dialog.DeviceTable().Count()) {
            end = Clock::now();
            loop.quit();
        }
    };
    // The list is rebuilt right after the status is set: its last row marks the end.
    auto inserted = QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, check);
    QTimer fallback;  // a pass that finds nothing inserts no row
    QObject::connect(&fallback, &QTimer::timeout, check);
    fallback.start(20);
    QTimer::singleShot(int(limit * 1000), &loop, &QEventLoop::quit);
    check();
    if (!end)
        loop.exec();
    QObject::disconnect(inserted);
    return end ? bench::Seconds(*end - start) : -1;
}

int Memory()
{
    ostrel::COstrelReridDiscoveryDlg dialog;
    const auto start = Clock::now();
    dialog.show();
    const long before = bench::StatusKiB("VmHWM");
    const double seconds = WaitForPass(dialog, start, 120);
    std::printf("%ld %ld %u %.3f\n", before, bench::StatusKiB("VmHWM"),
                dialog.DeviceTable().Count(), seconds);
    return seconds > 0 ? 0 : 1;
}

// CPU seconds of a clock: this thread's (the window's) or the whole process's.
double CpuSeconds(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The window's CPU time during a pass against the pass's wall time: a window that waits for
// the daemon's replies, rather than polling for them, spends a small part of the pass on CPU.
// Nothing else runs in its event loop meanwhile (no posted-event probe).
void CpuRow(int n, ostrel::COstrelReridDiscoveryDlg& dialog)
{
    auto* rescan = dialog.Widgets().rescanButton;
    std::vector<double> cpu, wall, ratios, process, polls;
    for (int r = 0; r < bench::Repeats(); ++r) {
        const uint64_t pollsBefore = dialog.DiscoveryPollCount();
        const double threadBefore = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double processBefore = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto start = Clock::now();
        rescan->click();
        const double s = WaitForPass(dialog, start, 120);
        const double used = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore;
        const double processUsed = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
        if (s <= 0)
            continue;
        cpu.push_back(used * 1000);
        wall.push_back(s * 1000);
        ratios.push_back(used / s * 100);
        process.push_back(processUsed * 1000);
        polls.push_back(double(dialog.DiscoveryPollCount() - pollsBefore));
    }
    bench::Row(
        "Window's CPU time during a " + std::to_string(n) + "-device pass (ms)",
        bench::Show(bench::Summarize(cpu), "%.1f"),
        bench::Show(bench::Summarize(wall), "%.1f") + " the pass's wall time",
        bench::Show(bench::Summarize(ratios), "%.1f") + " %",
        "CPU time of the window's thread (CLOCK_THREAD_CPUTIME_ID) from the Rescan click to "
        "\"Updated IP addresses…\" with the list filled; the whole process, Avahi's client "
        "thread included: " +
            bench::Show(bench::Summarize(process), "%.1f") +
            " ms; discovery polls per pass: " + bench::Show(bench::Summarize(polls), "%.0f"));
}

pid_t StartFleet(const std::string& simulator, int n, const std::string& log)
{
    return Spawn(
        {simulator, "--fleet", std::to_string(n), "--base", kBase, "--publish", "--log", log},
        nullptr);
}

// Starts kivoip-sim publishing a fleet of n, and waits until avahi-browse sees every device.
pid_t PublishFleet(const std::string& simulator, int n)
{
    const pid_t sim = StartFleet(simulator, n, "/dev/null");
    Browse warm;
    for (int i = 0; i < 60 && warm.found < n; ++i) {
        warm = AvahiBrowse();
        if (warm.found < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return sim;
}

void StopFleet(pid_t sim)
{
    ::kill(sim, SIGTERM);
    int status = 0;
    ::waitpid(sim, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // goodbyes reach the cache
}

bool DaemonRunning() { return RunToEnd({"avahi-daemon", "--check"}).status == 0; }

// The private network's avahi-daemon stopped and started again, and the fleet published anew
// through it, without a browse: nothing is cached and nothing has been asked for, so a browse
// waits for the daemon to have asked the network. Returns the new simulator's process.
pid_t ColdDaemon(const std::string& simulator, int n, pid_t sim)
{
    StopFleet(sim);
    RunToEnd({"avahi-daemon", "--kill"});
    while (DaemonRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunToEnd({"sh", "-c", qEnvironmentVariable("OSTREL_AVAHI_DAEMON").toStdString()});
    char log[] = "/tmp/bench-discovery-sim.XXXXXX";
    const int fd = ::mkstemp(log);
    ::close(fd);
    const pid_t fleet = StartFleet(simulator, n, log);
    // Every device says so in the log once the daemon has established its records.
    for (int i = 0; i < 600; ++i) {
        const Run published = RunToEnd({"grep", "-c", "DNS-SD: published", log});
        if (std::atoi(published.out.c_str()) >= n)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::unlink(log);
    return fleet;
}

// A browse for the devices held open beside the measured runs, as another program on the host
// keeps one; from a second after it starts, the daemon answers a new browse of the type at once.
class BrowseBeside {
public:
    BrowseBeside()
        : pid_(Spawn({"sh", "-c", "exec avahi-browse -p _KivoIP-Mic._udp >/dev/null"}, nullptr))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ~BrowseBeside()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    BrowseBeside(const BrowseBeside&) = delete;
    BrowseBeside& operator=(const BrowseBeside&) = delete;

private:
    pid_t pid_;
};

// Runs of ours, each against the `avahi-browse -rpt` run right before it.
struct Pairs {
    std::vector<double> ours, theirs, ratios;
    int foundMin = INT_MAX, foundMax = 0, browsedMin = INT_MAX, browsedMax = 0;

    void Add(const Browse& reference, double seconds, int found)
    {
        foundMin = std::min(foundMin, found), foundMax = std::max(foundMax, found);
        browsedMin = std::min(browsedMin, reference.found);
        browsedMax = std::max(browsedMax, reference.found);
        if (seconds <= 0)
            return;
        ours.push_back(seconds);
        theirs.push_back(reference.seconds);
        ratios.push_back(seconds / reference.seconds);
    }
};

std::string Range(int a, int b)
{
    return a == b ? std::to_string(a) : std::to_string(a) + "–" + std::to_string(b);
}

void PairsRow(const std::string& what, const Pairs& pairs, const std::string& notes)
{
    bench::Row(what, bench::Show(bench::Summarize(pairs.ours), "%.3f"),
               bench::Show(bench::Summarize(pairs.theirs), "%.3f") +
                   " `avahi-browse -rpt` run right before",
               bench::Show(bench::Summarize(pairs.ratios), "%.2f") + " ×", notes);
}

void MemoryRow(const char* self)
{
    // Peak memory of a fresh window after one whole pass over this fleet.
    int fd = -1;
    const pid_t child = Spawn({self, "--memory"}, &fd);
    char buffer[256] = {};
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    long before = 0, after = 0;
    unsigned count = 0;
    double seconds = 0;
    if (got <= 0 || std::sscanf(buffer, "%ld %ld %u %lf", &before, &after, &count, &seconds) != 4) {
        return;
    }
    char memory[200];
    std::snprintf(memory, sizeof memory, "%.1f MiB", after / 1024.0);
    char ref[200];
    std::snprintf(ref, sizeof ref, "%.1f MiB right after the window was shown", before / 1024.0);
    char note[200];
    std::snprintf(note, sizeof note,
                  "VmHWM of a fresh process after its first pass (%u devices, %.1f s); +%.2f MiB",
                  count, seconds, (after - before) / 1024.0);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f ×", double(after) / double(before));
    bench::Row("Peak memory after a 256-device pass", memory, ref, ratio, note);
}

// The window's passes and kivoip list's runs over a fleet of n, with no other browse on the
// host and with one held beside.
void Fleet(const std::string& simulator, int n, ostrel::COstrelReridDiscoveryDlg& dialog,
           const char* self)
{
    pid_t sim = PublishFleet(simulator, n);
    if (n == 256)
        MemoryRow(self);
    auto* rescan = dialog.Widgets().rescanButton;
    const std::string devices = std::to_string(n) + " device" + (n > 1 ? "s" : "");
    const int windowCanList = std::min(n, int(discovery::DeviceTable::kCapacity));
    enum class Setting { ColdDaemon, NoOtherBrowse, BrowseHeldBeside };
    for (const Setting setting :
         {Setting::ColdDaemon, Setting::NoOtherBrowse, Setting::BrowseHeldBeside}) {
        std::optional<BrowseBeside> held;
        if (setting == Setting::BrowseHeldBeside)
            held.emplace();
        const bool cold = setting == Setting::ColdDaemon;
        // Each of a pair from a daemon just started, when the setting asks for one.
        const auto prepare = [&] {
            if (cold)
                sim = ColdDaemon(simulator, n, sim);
        };
        const std::string settingText = cold   ? ", a daemon just started"
                                        : held ? ", a browse held beside"
                                               : ", no other browse";
        Pairs window;
        std::vector<double> gaps;
        PostedEventGaps gap;
        for (int r = 0; r < bench::Repeats(); ++r) {
            prepare();
            const Browse reference = AvahiBrowse();
            prepare();
            const auto start = Clock::now();
            gap.Start();
            rescan->click();  // the window's Rescan: StartDiscovery for a new pass
            const double s = WaitForPass(dialog, start, 120);
            gaps.push_back(gap.Stop());
            window.Add(reference, s, int(dialog.DeviceTable().Count()));
        }
        std::string notes = "found: window " + Range(window.foundMin, window.foundMax) +
                            ", avahi-browse " + Range(window.browsedMin, window.browsedMax) +
                            " of " + std::to_string(n);
        if (n > windowCanList)
            notes += " (the window's table holds " + std::to_string(windowCanList) + ")";
        if (window.foundMin < windowCanList || window.browsedMin < n)
            notes += " **NOT ALL FOUND**";
        PairsRow("Discovery pass, " + devices + settingText + " (s)", window,
                 "Rescan click → \"Updated IP addresses…\" with the list filled; " + notes);

        Pairs list;
        for (int r = 0; r < bench::Repeats(); ++r) {
            prepare();
            const Browse reference = AvahiBrowse();
            prepare();
            const Browse listed = KivoipList();
            list.Add(reference, listed.seconds, listed.found);
        }
        PairsRow("`kivoip list`, " + devices + settingText + " (s)", list,
                 "process start → exit, default options; listed " +
                     Range(list.foundMin, list.foundMax) + " of " + std::to_string(n) +
                     (list.foundMin < n ? " **NOT ALL LISTED**" : ""));
        if (n == 256) {
            bench::Row("Longest wait of a posted event during a 256-device pass" + settingText +
                           " (ms)",
                       bench::Show(bench::Summarize(gaps), "%.1f"), "20 ms", "—",
                       "one posted event always waiting in the window's event loop from the "
                       "Rescan click to the pass's end; the Rescan click itself included");
        }
    }
    if (n == 256)
        CpuRow(n, dialog);
    StopFleet(sim);
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--memory") == 0)
        return Memory();
    if (argc == 4 && std::strcmp(argv[1], "--cpu") == 0) {
        ostrel::COstrelReridDiscoveryDlg dialog;
        dialog.show();
        WaitForPass(dialog, Clock::now(), 10);
        const int n = std::atoi(argv[3]);
        const pid_t sim = PublishFleet(argv[2], n);
        CpuRow(n, dialog);
        StopFleet(sim);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s KIVOIP_SIM N... | --memory | --cpu KIVOIP_SIM N\n",
                     argv[0]);
        return 2;
    }
    ostrel::COstrelReridDiscoveryDlg dialog;
    dialog.show();
    WaitForPass(dialog, Clock::now(), 10);  // the pass the window starts on its own
    for (int i = 2; i < argc; ++i)
        Fleet(argv[1], std::atoi(argv[i]), dialog, argv[0]);
    return 0;
}
