// Start-up: from the spawn of a fresh process to its window's first paint, the application's
// start against a minimal Qt dialog program built the same way, alternately in one run.
//   bench_startup APP_PROBE MINIMAL_PROBE
#include "bench_util.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Runs each probe as a child process with its standard output on a pipe, and reads back two
// numbers: the clock reading at first paint and the peak memory in KiB. The parent subtracts its
// own reading from before the spawn, so both processes must use the same system-wide clock. Rounds
// in which both probes delivered a time feed the two result rows.
extern char** environ;

namespace {

// The -1 defaults mean "no measurement"; main() drops a round on seconds <= 0.
struct Probe {
    double seconds = -1;
    long peakKiB = -1;
};

Probe Run(const char* path)
{
    int out[2];
    if (::pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = 0;
    // Read before the spawn, so that process creation and program loading count towards the
    // result.
    const long long start = bench::MonotonicNs();
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Probe probe;
    std::string text;
    char buffer[256];
    // Reads until end-of-file, which comes only when no write end is open, hence the parent's
    // close of its own copy first.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (spawned == 0)
        ::waitpid(pid, &status, 0);
    long long shown = 0;
    // With start at 5,000,000,000 and shown at 5,180,000,000, seconds is 0.18. Output without both
    // numbers leaves it at -1.
    if (spawned == 0 && std::sscanf(text.c_str(), "%lld %ld", &shown, &probe.peakKiB) == 2)
        probe.seconds = double(shown - start) / 1e9;
    return probe;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s APP_PROBE MINIMAL_PROBE\n", argv[0]);
        return 2;
    }
    // Set before the first Run, because the children inherit it through environ; a value from the
    // caller stays.
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Run(argv[1]);  // warm the page cache for both, unmeasured
    Run(argv[2]);
    std::vector<double> app, minimal, ratios, appKiB, minKiB;
    for (int r = 0; r < bench::Repeats(7); ++r) {
        const Probe a = Run(argv[1]);
        const Probe m = Run(argv[2]);
        // One failed probe discards the pair, which keeps the vectors equally long and each ratio
        // within one round.
        if (a.seconds <= 0 || m.seconds <= 0)
            continue;
        app.push_back(a.seconds * 1e3);
        minimal.push_back(m.seconds * 1e3);
        ratios.push_back(a.seconds / m.seconds);
        appKiB.push_back(double(a.peakKiB) / 1024);
        minKiB.push_back(double(m.peakKiB) / 1024);
    }
    bench::Row("Start-up to first paint (ms)", bench::Show(bench::Summarize(app), "%.1f"),
               bench::Show(bench::Summarize(minimal), "%.1f") + " minimal Qt dialog program",
               bench::Show(bench::Summarize(ratios), "%.2f") + " ×",
               "process spawn → window's first paint done, fresh process each, "
               "QT_QPA_PLATFORM=" +
                   std::string(getenv("QT_QPA_PLATFORM")) +
                   (getenv("OSTREL_PRIVATE_NETWORK")
                        ? ", inside the private network (the window connects to its avahi-daemon)"
                        : ", outside the private network"));
    char ratio[32];
    // Divides the two medians, unlike the time row, which summarizes per-round ratios.
    std::snprintf(ratio, sizeof ratio, "%.2f ×",
                  bench::Summarize(appKiB).median / bench::Summarize(minKiB).median);
    bench::Row("Peak resident memory at start-up (MiB)",
               bench::Show(bench::Summarize(appKiB), "%.1f"),
               bench::Show(bench::Summarize(minKiB), "%.1f") + " minimal Qt dialog program", ratio,
               "VmHWM at the first paint, same processes as the row above");
    return 0;
}
