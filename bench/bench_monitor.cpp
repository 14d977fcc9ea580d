// Fleet monitoring: prometheus-kivoip-exporter polling 1,000 simulated devices on loopback every 10 s,
// beside a bare loop of the same status queries (bench_status_loop) in the same run: the CPU
// share of one core, the peak memory, and the time of a scrape of /metrics. Then the same fleet
// probed through /probe, each device every 10 s by one Prometheus-like client, over one
// connection kept alive as a Prometheus server keeps it and then over a new connection each:
// the exporter's CPU share against the /metrics run's, a probe's time against GET / over the
// same kind of connection and a bare status round trip together, and the exporter's threads
// after a storm of 1,000 probes at once.
//   bench_monitor [EXPORTER]  markdown rows on standard output; EXPORTER defaults to
//                             $OSTREL_EXPORTER; bench_status_loop sits beside this program
#include "bench_util.h"

#include "control/control_frame.h"
#include "sim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sim = kivoip::sim;
using bench::Clock;

namespace {

// 127.0.101.1–250 … 127.0.104.1–250; the exporter listens beside them.
constexpr int kDevices = 1000;
constexpr const char* kSpans[] = {"127.0.101.1-127.0.101.250", "127.0.102.1-127.0.102.250",
                                  "127.0.103.1-127.0.103.250", "127.0.104.1-127.0.104.250"};
constexpr const char* kListenAddress = "127.0.104.254";
constexpr int kListenPort = 39490;
constexpr int kInterval = 10;
// Rounds start at 0 and 10 s. The CPU is read at 5 s (start-up and the first round behind) and
// at 15 s: one whole interval with its round, and one scrape. Short, so that 5 runs of each side
// take under three minutes.
constexpr double kWindowStart = 5, kWindowEnd = 15, kScrapeInWindow = 12.5;
constexpr int kRounds = 2;  // the bare loop's, at 0 and 10 s
// The probes over a new connection each follow those over one kept alive (from 1 s, timed over
// the window above), timed over as long a window.
constexpr double kNewEachStart = kWindowEnd + 1, kNewEachWindowStart = kNewEachStart + 1,
                 kNewEachWindowEnd = kNewEachWindowStart + (kWindowEnd - kWindowStart);
constexpr int kTimedScrapes = 10;
// What a probe is held to is timed at the probes' own pace, one every kProbeSpacing: a request
// that finds every process asleep costs several times one sent right after another (about 3 ×
// for GET /), and the probes are spread out as a Prometheus server spreads its scrapes.
constexpr auto kProbeSpacing = std::chrono::milliseconds(kInterval * 1000 / kDevices);
constexpr int kPacedFronts = 100;  // GET / after a probe pass
constexpr int kPacedRoundTrips = 200;  // bare round trips, to every fifth device
// Idle connections held while scrapes are timed again, from 127.0.105.1–100: a client address
// may hold 32 connections at most.
constexpr int kIdleConnections = 1000;
constexpr int kIdleSources = 100;

void RaiseFileLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A child with standard output to /dev/null and standard error to errorFile.
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& errorFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Another process's CPU time, every thread, in seconds (its CPU-time clock, not ticks).
double CpuSeconds(pid_t pid)
{
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double PeakMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024;
    return -1;
}

void SleepUntil(Clock::time_point when) { std::this_thread::sleep_until(when); }
Clock::time_point After(Clock::time_point start, double seconds)
{
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Connections that connect and say nothing, as an attacker holds them; closed by the caller.
std::vector<int> IdleConnections()
{
    std::vector<int> held;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kListenPort);
    inet_pton(AF_INET, kListenAddress, &server.sin_addr);
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        const std::string from = "127.0.105." + std::to_string(1 + i % kIdleSources);
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        held.push_back(fd);
    }
    return held;
}

struct Response {
    bool ok = false;
    double seconds = 0;  // connect → the body's last byte
    std::string body;
};

// A connection to the exporter; -1 when it failed.
int Connected()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kListenPort);
    inet_pton(AF_INET, kListenAddress, &server.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A plain HTTP/1.1 GET sent on the connection; false when the send failed.
bool SendGet(int fd, const std::string& path, const std::string& headers, bool closeAfter)
{
    const std::string request = std::string("GET ") + path +
                                " HTTP/1.1\r\nHost: " + kListenAddress + "\r\n" +
                                (closeAfter ? "Connection: close\r\n" : "") + headers + "\r\n";
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
}

// A new connection to the exporter with a GET sent on it, to be answered and closed; -1 when
// either failed.
int Requested(const std::string& path, const std::string& headers)
{
    const int fd = Connected();
    if (fd >= 0 && !SendGet(fd, path, headers, true)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One answer read from the connection, to its Content-Length (or to the close); ok when it is a
// whole 200 answer.
bool ReadAnswer(int fd, Response& response)
{
    std::string data;
    size_t headerEnd = std::string::npos, length = std::string::npos;
    char buffer[65536];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, size_t(n));
        if (headerEnd == std::string::npos &&
            (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = data.substr(0, headerEnd);
            for (char& c : headers)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            if (const auto at = headers.find("content-length:"); at != std::string::npos)
                length = std::strtoull(headers.c_str() + at + 15, nullptr, 10);
        }
        if (headerEnd != std::string::npos && length != std::string::npos &&
            data.size() >= headerEnd + 4 + length)
            break;
    }
    const bool whole = headerEnd != std::string::npos &&
                       (length == std::string::npos || data.size() >= headerEnd + 4 + length);
    response.ok = whole && data.rfind("HTTP/1.1 200", 0) == 0;
    if (response.ok)
        response.body = data.substr(headerEnd + 4);
    return whole;
}

// A plain HTTP/1.1 GET on a new connection, read to its Content-Length (or to the close).
Response Get(const std::string& path, const std::string& headers = {})
{
    Response response;
    const auto start = Clock::now();
    const int fd = Requested(path, headers);
    if (fd < 0)
        return response;
    ReadAnswer(fd, response);
    response.seconds = bench::Seconds(Clock::now() - start);
    close(fd);
    return response;
}

// One connection kept open from request to request, as a Prometheus server keeps its scrapes'
// (HTTP/1.1 keep-alive); opened again when the exporter has closed it.
class KeptAlive {
public:
    KeptAlive() = default;
    KeptAlive(const KeptAlive&) = delete;
    KeptAlive& operator=(const KeptAlive&) = delete;
    ~KeptAlive() { Close(); }

    // Seconds from the request's send (or the connect, when one is needed) to the body's last
    // byte.
    Response Get(const std::string& path, const std::string& headers = {})
    {
        Response response;
        const auto start = Clock::now();
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0)
                fd_ = Connected();
            if (fd_ >= 0 && SendGet(fd_, path, headers, false) && ReadAnswer(fd_, response))
                break;
            Close();
        }
        response.seconds = bench::Seconds(Clock::now() - start);
        return response;
    }

private:
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

std::string DeviceAddress(int i)
{
    return "127.0.10" + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

int DevicesUp(const std::string& body)
{
    int up = 0;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("kivoip_device_up{", 0) == 0 && line.ends_with(" 1"))
            ++up;
    return up;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Run {
    double cpuShare = 0;  // percent of one core over the window
    double cpuWhole = 0;  // seconds, spawn to the window's end
    double peakMiB = 0;
    double peakHeldMiB = 0;  // after the idle connections too
    double scrape = 0, front = 0;  // medians of this run, seconds
    double scrapeHeld = 0;  // median, seconds, while the idle connections are held
    size_t held = 0;
    size_t bodyBytes = 0;
    int upAfterFirstRound = 0, up = 0;
};

// The window's CPU, measured the same way for both processes.
template <typename During> void Window(pid_t pid, Clock::time_point start, Run& run, During during)
{
    SleepUntil(After(start, kWindowStart));
    const double cpu0 = CpuSeconds(pid);
    const auto wall0 = Clock::now();
    during();
    SleepUntil(After(start, kWindowEnd));
    const double cpu1 = CpuSeconds(pid);
    run.cpuShare = 100 * (cpu1 - cpu0) / bench::Seconds(Clock::now() - wall0);
    run.cpuWhole = cpu1;
}

Run Exporter(const std::string& exporter, const std::string& errorFile)
{
    std::vector<std::string> arguments = {exporter,
                                          "--web.listen-address=" + std::string(kListenAddress) +
                                              ":" + std::to_string(kListenPort),
                                          "--interval", std::to_string(kInterval)};
    arguments.insert(arguments.end(), std::begin(kSpans), std::end(kSpans));
    Run run;
    const auto start = Clock::now();
    const pid_t pid = Spawn(arguments, errorFile);
    if (pid < 0)
        return run;
    // A scrape after the first round, just before the window.
    SleepUntil(After(start, kWindowStart - 0.5));
    run.upAfterFirstRound = DevicesUp(Get("/metrics").body);
    // One scrape inside the window, after its round.
    Window(pid, start, run, [&] {
        SleepUntil(After(start, kScrapeInWindow));
        Get("/metrics");
    });
    std::vector<double> scrapes, fronts;
    std::string body;
    for (int i = 0; i < kTimedScrapes; ++i) {
        const Response metrics = Get("/metrics");
        const Response front = Get("/");
        if (metrics.ok)
            scrapes.push_back(metrics.seconds), body = metrics.body;
        if (front.ok)
            fronts.push_back(front.seconds);
    }
    run.scrape = bench::Summarize(scrapes).median;
    run.front = bench::Summarize(fronts).median;
    run.bodyBytes = body.size();
    run.up = DevicesUp(body);
    run.peakMiB = PeakMiB(pid);
    // The same scrape while idle connections are held (timed at once: three quarters of the
    // connections taken, the idle ones are closed after 1 s).
    const std::vector<int> idle = IdleConnections();
    std::vector<double> held;
    for (int i = 0; i < kTimedScrapes; ++i)
        if (const Response metrics = Get("/metrics"); metrics.ok)
            held.push_back(metrics.seconds);
    for (const int fd : idle)
        close(fd);
    run.scrapeHeld = bench::Summarize(held).median;
    run.held = idle.size();
    run.peakHeldMiB = PeakMiB(pid);
    Stop(pid);
    return run;
}

// How the probing client reaches the exporter: over one connection kept alive, as a Prometheus
// server does, or over a new connection each.
enum class Connections { KeptAlive, NewEach };

struct ProbePass {
    double cpuShare = 0;  // percent of one core over the pass's window
    std::vector<double>
        seconds;  // each probe's, its request sent (or connect) → the body's last byte
    double front = 0;  // median GET / on the same server over the same kind of connection, seconds
    int succeeded = 0, asked = 0;
};

struct ProbeRun {
    ProbePass keptAlive, newEach;
    int stormAnswered = 0, stormSucceeded = 0;  // of kDevices probes at once
    int threadsAfterStorm = 0;
};

int ThreadCount(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

// Every device probed at once, a connection each, every answer read to its close; then the
// exporter's threads.
void ProbeStorm(pid_t pid, ProbeRun& run)
{
    std::vector<pollfd> open;
    for (int i = 0; i < kDevices; ++i)
        if (const int fd = Requested("/probe?target=" + DeviceAddress(i),
                                     "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
            fd >= 0)
            open.push_back({fd, POLLIN, 0});
    std::vector<std::string> answers(open.size());
    size_t left = open.size();
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (left > 0 && Clock::now() < until) {
        if (poll(open.data(), open.size(), 1000) <= 0)
            continue;
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || !open[i].revents)
                continue;
            char buffer[65536];
            const ssize_t n = recv(open[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answers[i].append(buffer, size_t(n));
                continue;
            }
            close(open[i].fd);
            open[i].fd = -1;
            --left;
        }
    }
    for (const pollfd& still : open)
        if (still.fd >= 0)
            close(still.fd);
    for (const std::string& answer : answers) {
        run.stormAnswered += answer.rfind("HTTP/1.1 ", 0) == 0 ? 1 : 0;
        run.stormSucceeded += answer.find("\nkivoip_probe_success 1\n") != std::string::npos;
    }
    run.threadsAfterStorm = ThreadCount(pid);
}

// One client that asks /probe for every device once every interval, one after another, evenly
// spread, as Prometheus's scrapes of 1,000 targets are, from `from` to `to` seconds after
// `start`; the exporter's CPU share from `windowFrom` to `to`; then GET / over the same kind of
// connection.
ProbePass ProbePassOf(pid_t pid, Clock::time_point start, Connections connections, double from,
                      double windowFrom, double to)
{
    ProbePass pass;
    KeptAlive kept;
    const auto get = [&](const std::string& path, const std::string& headers) {
        return connections == Connections::KeptAlive ? kept.Get(path, headers) : Get(path, headers);
    };
    const double spacing = double(kInterval) / kDevices;
    std::thread client([&] {
        for (int i = 0; After(start, from + i * spacing) < After(start, to); ++i) {
            SleepUntil(After(start, from + i * spacing));
            const Response answer = get("/probe?target=" + DeviceAddress(i % kDevices),
                                        "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
            ++pass.asked;
            pass.seconds.push_back(answer.seconds);
            if (answer.ok && answer.body.find("\nkivoip_probe_success 1\n") != std::string::npos)
                ++pass.succeeded;
        }
    });
    SleepUntil(After(start, windowFrom));
    const double cpu0 = CpuSeconds(pid);
    const auto wall0 = Clock::now();
    SleepUntil(After(start, to));
    pass.cpuShare = 100 * (CpuSeconds(pid) - cpu0) / bench::Seconds(Clock::now() - wall0);
    client.join();
    std::vector<double> fronts;
    for (int i = 0; i < kPacedFronts; ++i) {
        std::this_thread::sleep_for(kProbeSpacing);
        if (const Response front = get("/", {}); front.ok)
            fronts.push_back(front.seconds);
    }
    pass.front = bench::Summarize(fronts).median;
    return pass;
}

// The exporter with no device of its own to poll, probed over one connection kept alive (its
// window as the /metrics run's), then over a new connection each (the next 10 s); then a storm.
ProbeRun Probes(const std::string& exporter, const std::string& errorFile)
{
    ProbeRun run;
    const pid_t pid = Spawn({exporter, "--web.listen-address=" + std::string(kListenAddress) + ":" +
                                           std::to_string(kListenPort)},
                            errorFile);
    if (pid < 0)
        return run;
    const auto start = Clock::now();
    // From 1 s after spawn (the server started).
    run.keptAlive = ProbePassOf(pid, start, Connections::KeptAlive, 1, kWindowStart, kWindowEnd);
    run.newEach = ProbePassOf(pid, start, Connections::NewEach, kNewEachStart, kNewEachWindowStart,
                              kNewEachWindowEnd);
    ProbeStorm(pid, run);
    Stop(pid);
    return run;
}

// Devices' status asked from this process, as a probe asks it, at the probes' pace: a new UDP
// socket connected to the device, the query, the reply. Seconds, send to reply.
std::vector<double> BareRoundTrips()
{
    std::vector<double> seconds;
    const control::Bytes query = control::StatusQueryFrame();
    for (int i = 0; i < kDevices; i += kDevices / kPacedRoundTrips) {
        std::this_thread::sleep_for(kProbeSpacing);
        const auto start = Clock::now();
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_port = htons(sim::kDefaultPort);
        inet_pton(AF_INET, DeviceAddress(i).c_str(), &device.sin_addr);
        uint8_t reply[1500];
        pollfd readable{fd, POLLIN, 0};
        if (connect(fd, reinterpret_cast<const sockaddr*>(&device), sizeof device) == 0 &&
            send(fd, query.data(), query.size(), 0) == ssize_t(query.size()) &&
            poll(&readable, 1, 3000) == 1 && recv(fd, reply, sizeof reply, 0) > 0)
            seconds.push_back(bench::Seconds(Clock::now() - start));
        close(fd);
    }
    return seconds;
}

Run BareLoop(const std::string& loop, const std::string& errorFile, std::vector<int>& replies)
{
    std::vector<std::string> arguments = {loop, std::to_string(kInterval), std::to_string(kRounds)};
    arguments.insert(arguments.end(), std::begin(kSpans), std::end(kSpans));
    Run run;
    const auto start = Clock::now();
    const pid_t pid = Spawn(arguments, errorFile);
    if (pid < 0)
        return run;
    Window(pid, start, run, [] {});
    run.peakMiB = PeakMiB(pid);
    Stop(pid);
    std::istringstream counts(ReadFile(errorFile));
    for (int count; counts >> count;)
        replies.push_back(count);
    return run;
}

// The ratio of two runs' medians, as the peak memory rows show it.
std::string MedianRatio(const std::vector<double>& ours, const std::vector<double>& theirs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ×",
                  bench::Summarize(ours).median / bench::Summarize(theirs).median);
    return text;
}

std::string Seconds(double seconds)
{
    char text[16];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string Range(int low, int high)
{
    return low == high ? std::to_string(low) : std::to_string(low) + "–" + std::to_string(high);
}

// A probe pass's figures over the runs, and its two rows.
struct ProbeFigures {
    std::vector<double> cpu, cpuRatio, times, fronts, base, ratio;
    int asked = 0, succeeded = 0;

    void Add(const ProbePass& pass, double metricsCpu, double bareMs)
    {
        cpu.push_back(pass.cpuShare);
        cpuRatio.push_back(metricsCpu > 0 ? pass.cpuShare / metricsCpu : 0);
        const double probeMs = bench::Summarize(pass.seconds).median * 1000;
        // What a probe cannot do without: an HTTP request answered, and a status round trip.
        const double baseMs = pass.front * 1000 + bareMs;
        times.push_back(probeMs), fronts.push_back(pass.front * 1000), base.push_back(baseMs);
        ratio.push_back(baseMs > 0 ? probeMs / baseMs : 0);
        asked += pass.asked, succeeded += pass.succeeded;
    }

    void Rows(const std::string& connections, const std::string& metricsCpu,
              const std::string& window, const std::string& bareMs) const
    {
        bench::Row(
            "Probing 1,000 devices through /probe, each every 10 s, " + connections +
                ": CPU share of one core (%)",
            bench::Show(bench::Summarize(cpu), "%.2f"),
            metricsCpu +
                " the same fleet through /metrics (the exporter polling it, the row above)",
            bench::Show(bench::Summarize(cpuRatio), "%.2f") + " ×",
            "`prometheus-kivoip-exporter` with no device of its own, one client asking "
            "`/probe?target=ADDRESS` with `X-Prometheus-Scrape-Timeout-Seconds: 10` for each of "
            "the 1,000 devices in turn, 100 a second; CPU time of every thread from " +
                window + " over that wall time; probes answered with success 1: " +
                std::to_string(succeeded) + " of " + std::to_string(asked));
        bench::Row(
            "Probe of one device through /probe, " + connections + " (ms)",
            bench::Show(bench::Summarize(times), "%.3f"),
            bench::Show(bench::Summarize(base), "%.3f") + " GET / on the same server, " +
                "the same kind of connection (" + bench::Show(bench::Summarize(fronts), "%.3f") +
                ") + a bare status round trip (a new UDP socket, the query, the reply: " + bareMs +
                ") from the benchmark",
            bench::Show(bench::Summarize(ratio), "%.2f") + " ×",
            "median of each run's probes (request sent, or connect, → the body's last "
            "byte), of " +
                std::to_string(kPacedFronts) + " GET / after them and of " +
                std::to_string(kPacedRoundTrips) +
                " round trips to every fifth device, same runs, each of the three at the "
                "probes' pace (one every " +
                std::to_string(kProbeSpacing.count()) + " ms)");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const char* exporterArgument = argc > 1 ? argv[1] : std::getenv("OSTREL_EXPORTER");
    if (!exporterArgument) {
        std::fprintf(stderr, "usage: bench_monitor EXPORTER (or OSTREL_EXPORTER=path)\n");
        return 0;
    }
    const std::string exporterPath = exporterArgument;
    std::string self = argv[0];
    const std::string loop = self.substr(0, self.rfind('/') + 1) + "bench_status_loop";
    RaiseFileLimit();

    sim::Fleet fleet;
    try {
        for (int i = 0; i < kDevices; ++i) {
            sim::DeviceConfig config;
            config.address = DeviceAddress(i);
            const sim::Model models[] = {sim::Model::Overvox, sim::Model::OvervoxAmp,
                                         sim::Model::Flatvox};
            config.state.model = models[i % 3];
            fleet.Add(config);
        }
    } catch (const std::exception& error) {
        bench::Row("Fleet monitoring, 1,000 devices", "skipped", "—", "—",
                   std::string("the simulated fleet could not start: ") + error.what());
        return 0;
    }
    fleet.Start();

    char errorTemplate[] = "/tmp/ostrel-bench-monitor.XXXXXX";
    const int errorFd = mkstemp(errorTemplate);
    if (errorFd >= 0)
        close(errorFd);
    const std::string errorFile = errorTemplate;

    std::vector<double> oursCpu, bareCpu, cpuRatio, oursPeak, heldPeak, barePeak, scrape, front,
        scrapeRatio, oursWhole, bareWhole, scrapeHeld, heldRatio;
    size_t heldFewest = kIdleConnections;
    int upMin = kDevices, upMax = 0, firstMin = kDevices, firstMax = 0;
    size_t bodyBytes = 0;
    std::vector<int> replies;
    ProbeFigures keptAlive, newEach;
    std::vector<double> bareTimes, stormThreads;
    int stormAnswered = 0, stormSucceeded = 0;
    std::string exporterErrors;
    const int repeats = bench::Repeats();
    for (int r = 0; r < repeats; ++r) {
        bench::Rest();
        const Run ours = Exporter(exporterPath, errorFile);
        exporterErrors = ReadFile(errorFile);
        bench::Rest();
        const Run bare = BareLoop(loop, errorFile, replies);
        oursCpu.push_back(ours.cpuShare), bareCpu.push_back(bare.cpuShare);
        cpuRatio.push_back(bare.cpuShare > 0 ? ours.cpuShare / bare.cpuShare : 0);
        oursWhole.push_back(ours.cpuWhole * 1000), bareWhole.push_back(bare.cpuWhole * 1000);
        oursPeak.push_back(ours.peakMiB), barePeak.push_back(bare.peakMiB);
        heldPeak.push_back(ours.peakHeldMiB);
        scrape.push_back(ours.scrape * 1000), front.push_back(ours.front * 1000);
        scrapeRatio.push_back(ours.front > 0 ? ours.scrape / ours.front : 0);
        scrapeHeld.push_back(ours.scrapeHeld * 1000);
        heldRatio.push_back(ours.scrape > 0 ? ours.scrapeHeld / ours.scrape : 0);
        heldFewest = std::min(heldFewest, ours.held);
        upMin = std::min(upMin, ours.up), upMax = std::max(upMax, ours.up);
        firstMin = std::min(firstMin, ours.upAfterFirstRound);
        firstMax = std::max(firstMax, ours.upAfterFirstRound);
        bodyBytes = std::max(bodyBytes, ours.bodyBytes);
        bench::Rest();
        const ProbeRun probes = Probes(exporterPath, errorFile);
        const std::vector<double> roundTrips = BareRoundTrips();
        const double bareMedian = bench::Summarize(roundTrips).median * 1000;
        bareTimes.push_back(bareMedian);
        keptAlive.Add(probes.keptAlive, ours.cpuShare, bareMedian);
        newEach.Add(probes.newEach, ours.cpuShare, bareMedian);
        stormThreads.push_back(probes.threadsAfterStorm);
        stormAnswered += probes.stormAnswered, stormSucceeded += probes.stormSucceeded;
    }
    unlink(errorFile.c_str());

    // The exporter's first complaint, its message alone (e.g. no avahi-daemon to browse with).
    std::string errors = exporterErrors.substr(0, exporterErrors.find('\n'));
    if (const auto message = errors.find("message="); message != std::string::npos)
        errors = errors.substr(message + 8);
    std::ranges::replace(errors, '|', '/');
    const auto [fewest, most] = std::ranges::minmax(replies.empty() ? std::vector{0} : replies);

    const std::string window = Seconds(kWindowStart) + " s to " + Seconds(kWindowEnd) + " s";
    bench::Row(
        "Fleet monitoring, 1,000 devices polled every 10 s: CPU share of one core (%)",
        bench::Show(bench::Summarize(oursCpu), "%.2f"),
        bench::Show(bench::Summarize(bareCpu), "%.2f") +
            " bare loop of the same queries (one socket, 1,000/s, replies read, no Qt)",
        bench::Show(bench::Summarize(cpuRatio), "%.2f") + " ×",
        "`prometheus-kivoip-exporter RANGES… --interval 10` against 1,000 simulated devices on "
        "127.0.101–104.x (served by this process); CPU time of every thread from " +
            window + " after spawn (one whole interval: a round and a scrape) over that " +
            "wall time; spawn to " + Seconds(kWindowEnd) +
            " s: " + bench::Show(bench::Summarize(oursWhole), "%.0f") + " ms against " +
            bench::Show(bench::Summarize(bareWhole), "%.0f") +
            " ms; devices up after the first round: " + Range(firstMin, firstMax) +
            "; bare loop replies per round: " + Range(fewest, most) +
            (errors.empty() ? "" : "; the exporter said: " + errors) + "; " +
            std::to_string(repeats) + " runs of each");
    bench::Row("Fleet monitoring, 1,000 devices: peak memory (MiB)",
               bench::Show(bench::Summarize(oursPeak), "%.1f"),
               bench::Show(bench::Summarize(barePeak), "%.1f") + " the same bare loop",
               MedianRatio(oursPeak, barePeak),
               "VmHWM at " + Seconds(kWindowEnd) +
                   " s (the exporter's after its timed scrapes too), same runs as the row above");
    bench::Row("Fleet monitoring, 1,000 devices, 1,000 idle connections held: peak memory (MiB)",
               bench::Show(bench::Summarize(heldPeak), "%.1f"),
               bench::Show(bench::Summarize(oursPeak), "%.1f") + " the same runs before them",
               MedianRatio(heldPeak, oursPeak),
               "VmHWM after the scrapes while " + std::to_string(heldFewest) +
                   "+ idle connections were held (the row below)");
    bench::Row(
        "Scrape of /metrics, 1,000 devices (ms)", bench::Show(bench::Summarize(scrape), "%.2f"),
        bench::Show(bench::Summarize(front), "%.2f") + " GET / (the short page), same server",
        bench::Show(bench::Summarize(scrapeRatio), "%.1f") + " ×",
        "connect → the body's last byte, a new connection each, " + std::to_string(kTimedScrapes) +
            " of each per run (median), alternating, after the window; " +
            std::to_string((bodyBytes + 512) / 1024) +
            " KiB of exposition text, devices up: " + Range(upMin, upMax) + " of 1,000");
    bench::Row("Scrape of /metrics, 1,000 devices, 1,000 idle connections held (ms)",
               bench::Show(bench::Summarize(scrapeHeld), "%.2f"),
               bench::Show(bench::Summarize(scrape), "%.2f") +
                   " the same scrape without them, same runs",
               bench::Show(bench::Summarize(heldRatio), "%.2f") + " ×",
               "connect → the body's last byte, " + std::to_string(kTimedScrapes) +
                   " per run (median) right after " + std::to_string(heldFewest) +
                   "+ idle connections opened from 100 loopback addresses");
    const std::string metricsCpu = bench::Show(bench::Summarize(oursCpu), "%.2f");
    const std::string bare = bench::Show(bench::Summarize(bareTimes), "%.3f");
    keptAlive.Rows("one connection kept alive, as a Prometheus server keeps it", metricsCpu,
                   window + " after spawn", bare);
    newEach.Rows("a new connection each", metricsCpu,
                 Seconds(kNewEachWindowStart) + " s to " + Seconds(kNewEachWindowEnd) +
                     " s after spawn, after the probes above",
                 bare);
    bench::Row("Exporter threads after a storm of 1,000 probes",
               bench::Show(bench::Summarize(stormThreads), "%.0f"),
               std::to_string(std::thread::hardware_concurrency()) + " cores + 2",
               bench::Show(bench::Summarize(stormThreads), "%.0f") + " of " +
                   std::to_string(std::thread::hardware_concurrency() + 2),
               "every device probed at once after the probe run's window, a connection each, "
               "every answer read to its close; /proc/PID/status Threads: then; answered: " +
                   std::to_string(stormAnswered) + ", with success 1: " +
                   std::to_string(stormSucceeded) + " of " + std::to_string(kDevices * repeats));
    return 0;
}
