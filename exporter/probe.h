// The exporter's /probe?target=ADDRESS|HOSTNAME: one device's status asked at scrape time, for
// Prometheus servers that choose and share out the devices themselves (the multi-target exporter
// pattern). A probe is one status query to one unicast address (the device layer's checks refuse
// multicast, reserved and broadcast addresses), answered by the device layer's one status reply
// rule, and it never waits longer than the scraper's time-out less a margin nor the status wait.
//
// A probe is an operation of the event loop like a poll: its name looked up by NameLookups, its
// status query sent by the fleet's status poller at the polls' pace, its HTTP connection
// suspended meanwhile while the server serves every other one; no thread waits on a device. At
// most kProbesAtOnce are under way at a time (beyond: 503).
#pragma once

#include "http_server.h"
#include "metrics.h"
#include "name_lookup.h"

#include "device/address_ranges.h"
#include "device/status_poller.h"
#include "monitor/fleet_events.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace exporter {

using ProbeClock = device::PollClock;

// A probe under way holds a suspended connection and a query's wait, no thread: enough for the
// silent devices of a large site probed every few seconds, and half the server's connections.
inline constexpr size_t kProbesAtOnce = 512;
// The scrape's time-out less this (at most a quarter of it) leaves time for the answer's way back.
inline constexpr auto kScrapeMargin = std::chrono::milliseconds(500);

struct ProbeRequest {
    std::string target;  // as given
    std::optional<device::Ipv4> address;  // when the target is an address
    ProbeClock::duration budget;  // how long the probe may take, its lookup included
    ProbeClock::time_point asked = ProbeClock::now();  // the budget runs from here
};

// The probe that a query's target and the scraper's X-Prometheus-Scrape-Timeout-Seconds header
// (either may be null) ask for, or why it is refused: NoTarget, TargetIsRange, NotATarget,
// BadScrapeTimeout, an address written wrongly (NoPrefixLength, EndsBeforeStart) or one no probe
// may ask (ThisNetwork, BeyondUnicast).
control::Result<ProbeRequest> ReadProbeRequest(const char* target, const char* scrapeTimeout);

struct ProbeOutcome {
    cli::DeviceRecord device;  // the address, the name given and, when it answered, its status
    bool success = false;
    double seconds = 0;
    ProbeClock::duration budget{};  // the time it had
    // Why it did not answer: before an address was asked, why its host name gave none
    // (NameNotFound, TimedOut); after, why the query got no status (TimedOut, NoStatusReply).
    std::optional<control::Failure> failure;
    // A host name whose address no probe may ask (ThisNetwork, BeyondUnicast): a bad target
    // rather than a silent device.
    std::optional<control::Failure> refusal;
};

// The device's families as /metrics writes them (its failed polls aside: a probe is one poll),
// kivoip_probe_success and kivoip_probe_duration_seconds.
void WriteProbe(std::string& text, const ExpositionWriter& writer, const ProbeOutcome& outcome);

// The probes under way. Started and finished on one thread, whose event loop delivers the
// outcomes.
class ProbeService {
public:
    // How a probe's status query is sent: once, answered to `done` by the deadline.
    using AskOnce = std::function<void(device::Ipv4 address, ProbeClock::time_point deadline,
                                       std::function<void(const device::PollResult&)> done)>;
    explicit ProbeService(AskOnce askOnce, size_t concurrency = kProbesAtOnce);
    ProbeService(const ProbeService&) = delete;
    ProbeService& operator=(const ProbeService&) = delete;

    // `done` gets the outcome later, from the event loop. False, and nothing started, when
    // `concurrency` probes are under way already.
    bool Start(ProbeRequest request, std::function<void(const ProbeOutcome&)> done);
    // The exporter's own figures: probes served, those that failed, and the time they took.
    void WriteFigures(std::string& text) const;
    // Changes whenever the figures may have.
    uint64_t Version() const { return served_; }

private:
    struct Probe;
    void Ask(const std::shared_ptr<Probe>& probe, device::Ipv4 address);
    void Finish(Probe& probe);

    const AskOnce askOnce_;
    const size_t concurrency_;
    NameLookups lookups_;
    size_t underWay_ = 0;
    uint64_t served_ = 0, failed_ = 0;
    double seconds_ = 0;
    // Held while the service lives: an outcome that comes after it is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// /probe on `server`, run by `service`, written by `writer`.
DeferredPage ProbePage(ProbeService& service, const ExpositionWriter& writer);

}  // namespace exporter
