// Small helpers shared by the benchmarks: clocks, statistics, memory figures, table rows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CLOCK_MONOTONIC in nanoseconds, comparable across processes of the machine.
inline long long MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A quiet second before each timed run. On the shared machines a timed loop runs up to a third
// faster after a pause, and the update's ending pauses for a second: without this, only the run
// that follows an update would start rested.
inline void Rest() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

inline int Repeats(int fallback = 5)
{
    if (const char* text = std::getenv("OSTREL_BENCH_REPEATS"))
        return std::max(5, std::atoi(text));
    return fallback;
}

struct Summary {
    double median = 0, min = 0, max = 0;
    size_t n = 0;
};

inline Summary Summarize(std::vector<double> values)
{
    Summary s;
    s.n = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

// "median (min–max)" with the given printf format for each number.
inline std::string Show(const Summary& s, const char* format)
{
    char a[64], b[64], c[64];
    std::snprintf(a, sizeof a, format, s.median);
    std::snprintf(b, sizeof b, format, s.min);
    std::snprintf(c, sizeof c, format, s.max);
    return std::string(a) + " (" + b + "–" + c + ")";
}

// Peak and current resident set of this process in KiB, from /proc/self/status.
inline long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// One row of the markdown table: | what | ours | reference | ratio | notes |.
inline void Row(const std::string& what, const std::string& ours, const std::string& reference,
                const std::string& ratio, const std::string& notes)
{
    std::printf("| %s | %s | %s | %s | %s |\n", what.c_str(), ours.c_str(), reference.c_str(),
                ratio.c_str(), notes.c_str());
    std::fflush(stdout);
}

}  // namespace bench
