// The exporter's /probe?target=ADDRESS|HOSTNAME: one device's status asked at scrape time, for
// Prometheus servers that choose and share out the devices themselves (the multi-target exporter
// pattern). A probe is one status query to one unicast address (the device layer's checks refuse
// multicast, reserved and broadcast addresses), answered by the device layer's one status reply
// rule, and it never waits longer than the scraper's time-out less a margin nor the status wait.
//
// Probes run on worker threads, at most kProbesAtOnce at a time (beyond: 503): a worker blocks in
// the device client's wait, the HTTP connection is suspended meanwhile, and the server's own
// thread goes on serving every other connection. A host name is looked up on a thread of its own,
// which the probe stops waiting for at its deadline.
#pragma once

#include "http_server.h"
#include "metrics.h"

#include "device/address_ranges.h"
#include "monitor/fleet_events.h"

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace exporter {

using ProbeClock = std::chrono::steady_clock;

inline constexpr size_t kProbesAtOnce = 64;
// Names looked up at once, across every probe; a lookup the probe stopped waiting for still counts
// until the resolver gives up.
inline constexpr int kLookupsAtOnce = 16;
// The scrape's time-out less this (at most a quarter of it) leaves time for the answer's way back.
inline constexpr auto kScrapeMargin = std::chrono::milliseconds(500);

struct ProbeRequest {
    std::string target;  // as given
    std::optional<device::Ipv4> address;  // when the target is an address
    ProbeClock::duration budget;  // how long the probe may take, its lookup included
    ProbeClock::time_point asked = ProbeClock::now();  // the budget runs from here
};

// The probe that a query's target and the scraper's X-Prometheus-Scrape-Timeout-Seconds header
// (either may be null) ask for, or the one-line reason it is refused.
std::variant<ProbeRequest, std::string> ReadProbeRequest(const char* target,
                                                         const char* scrapeTimeout);

struct ProbeOutcome {
    cli::DeviceRecord device;  // the address, the name given and, when it answered, its status
    bool success = false;
    double seconds = 0;
    std::string failure;  // why it did not answer
    // A host name whose address no probe may ask: why (a bad target rather than a silent device).
    std::optional<std::string> refusal;
};

// Looks the target up when it is a name and asks it; blocks until the answer or the budget's end.
ProbeOutcome RunProbe(const ProbeRequest& request);

// The device's families as /metrics writes them (its failed polls aside: a probe is one poll),
// kivoip_probe_success and kivoip_probe_duration_seconds.
void WriteProbe(std::string& text, const ExpositionWriter& writer, const ProbeOutcome& outcome);

// The probes under way, on workers made as needed up to the bound and kept for the next ones.
// Started and finished on one thread, whose event loop delivers the outcomes.
class ProbeService {
public:
    explicit ProbeService(size_t concurrency = kProbesAtOnce);
    ~ProbeService();
    ProbeService(const ProbeService&) = delete;
    ProbeService& operator=(const ProbeService&) = delete;

    // `done` gets the outcome later, on this thread. False, and nothing started, when
    // `concurrency` probes are under way already.
    bool Start(ProbeRequest request, std::function<void(const ProbeOutcome&)> done);
    // The exporter's own figures: probes served, those that failed, and the time they took.
    void WriteFigures(std::string& text) const;
    // Changes whenever the figures may have.
    uint64_t Version() const { return served_; }

private:
    struct Job {
        ProbeRequest request;
        std::function<void(const ProbeOutcome&)> done;
    };
    // Hands the job to an idle worker, or to a new one; false when there is none to take it.
    bool Enqueue(Job job);
    void Work();
    void Finish(const Job& job, const ProbeOutcome& outcome);

    const size_t concurrency_;
    QObject home_;  // the outcomes are delivered on its thread
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    // Of the home thread alone.
    size_t underWay_ = 0;
    uint64_t served_ = 0, failed_ = 0;
    double seconds_ = 0;
};

// /probe on `server`, run by `service`, written by `writer`.
DeferredPage ProbePage(ProbeService& service, const ExpositionWriter& writer);

}  // namespace exporter
