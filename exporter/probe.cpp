#include "probe.h"

#include "console/address_range.h"
#include "console/addresses.h"
#include "console/failure.h"

#include "device/device_client.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>

namespace exporter {

namespace {

using cli::DeviceRecord;
using namespace std::chrono_literals;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A name as DNS writes it: dot-separated labels of letters, digits, '-' and '_' (DNS-SD host
// names), none empty nor longer than 63, 253 in all; a final dot allowed.
bool IsHostName(std::string_view name)
{
    if (name.ends_with('.'))
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || ++label > 63)
            return false;
    }
    return label != 0;
}

// The device layer's checks for an address a probe would ask: the reason when it may not.
std::optional<std::string> RefusedAddress(device::Ipv4 address, const std::string& shown)
{
    device::AddressRanges ranges;
    if (const auto error = ranges.Add({address, address}, shown))
        return cli::RangeErrorText(*error);
    return std::nullopt;
}

std::atomic<int> lookupsUnderWay{0};

// The name's address, or why there is none by the deadline. The resolver's own waits are long
// (seconds per server, avahi-daemon's five for a ".local" name): the lookup runs on a thread of
// its own, left to end by itself when the probe stops waiting.
std::variant<device::Ipv4, std::string> LookUpWithin(const std::string& name,
                                                     ProbeClock::time_point deadline)
{
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<cli::Target> target;
    };
    if (lookupsUnderWay.fetch_add(1) >= kLookupsAtOnce) {
        --lookupsUnderWay;
        return std::string("too many names are being looked up at once");
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name] {
            cli::Target target = cli::LookUpTarget(name);
            {
                const std::lock_guard lock(lookup->mutex);
                lookup->target = std::move(target);
            }
            lookup->done.notify_one();
            --lookupsUnderWay;
        }).detach();
    } catch (const std::system_error&) {
        --lookupsUnderWay;
        return std::string("cannot start its lookup");
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&lookup] { return lookup->target.has_value(); }))
        return std::string("not looked up within the probe's time");
    if (lookup->target->failure)
        return lookup->target->failure->reason;
    return lookup->target->address->address;
}

std::string SecondsText(ProbeClock::duration duration)
{
    char text[32];
    const auto end =
        std::to_chars(text, text + sizeof text, std::chrono::duration<double>(duration).count(),
                      std::chars_format::fixed, 3)
            .ptr;
    return std::string(text, end) + " s";
}

}  // namespace

std::variant<ProbeRequest, std::string> ReadProbeRequest(const char* target,
                                                         const char* scrapeTimeout)
{
    if (!target || !*target)
        return std::string("No target: ask /probe?target=ADDRESS or /probe?target=HOSTNAME.");
    ProbeRequest request{target, std::nullopt,
                         std::chrono::milliseconds(device::Timeouts{}.commandMs),
                         ProbeClock::now()};
    const std::string shown = "'" + request.target + "'";
    const auto parsed = device::ParseAddressRange(request.target);
    if (const auto* error = std::get_if<device::RangeError>(&parsed))
        return cli::RangeErrorText(*error) + "; a probe asks one device.";
    if (const auto* range = std::get_if<device::AddressRange>(&parsed)) {
        if (range->Size() != 1)
            return shown + " is a range; a probe asks one device.";
        if (const auto refused = RefusedAddress(range->first, request.target))
            return *refused + ".";
        request.address = range->first;
    } else if (!IsHostName(request.target)) {
        return shown + " is neither an IPv4 address nor a host name.";
    }
    if (scrapeTimeout) {
        const std::string_view text(scrapeTimeout);
        double seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
            seconds <= 0)
            return "X-Prometheus-Scrape-Timeout-Seconds '" + std::string(text) +
                   "' is no number of seconds above 0.";
        const auto timeout = std::chrono::duration_cast<ProbeClock::duration>(
            std::chrono::duration<double>(std::min(seconds, 3600.0)));
        request.budget = std::min(
            request.budget, timeout - std::min<ProbeClock::duration>(kScrapeMargin, timeout / 4));
    }
    return request;
}

ProbeOutcome RunProbe(const ProbeRequest& request)
{
    const auto start = request.asked;
    const auto deadline = start + request.budget;
    ProbeOutcome outcome;
    DeviceRecord& device = outcome.device;
    device.expected = true;
    device.state = DeviceRecord::State::Lost;
    const auto finished = [&outcome, start]() -> ProbeOutcome& {
        outcome.seconds = std::chrono::duration<double>(ProbeClock::now() - start).count();
        outcome.device.lastPollSeconds = outcome.seconds;
        return outcome;
    };
    device::Ipv4 address = 0;
    if (request.address) {
        address = *request.address;
    } else {
        device.name = device.host = request.target;
        const auto found = LookUpWithin(request.target, deadline);
        if (const auto* why = std::get_if<std::string>(&found)) {
            outcome.failure = *why;
            return finished();
        }
        address = std::get<device::Ipv4>(found);
        outcome.refusal =
            RefusedAddress(address, request.target + " (" + device::DottedAddress(address) + ")");
        if (outcome.refusal)
            return finished();
    }
    device.address = device::DottedAddress(address);
    device::DeviceClient client;
    std::optional<control::DeviceStatus> status;
    if (client.Connect({device.address, address})) {
        client.SendStatusQuery();
        status = client.AwaitStatus(deadline);
    }
    if (!status) {
        outcome.failure = cli::ClientFailure(client).reason;
        if (client.LastFailureKind() == device::FailureKind::TimedOut)
            outcome.failure = "no status reply within " + SecondsText(request.budget);
        return finished();
    }
    outcome.success = true;
    device.status = std::move(status);
    device.state = DeviceRecord::State::Up;
    device.lastAnswer = cli::WallClock::now();
    return finished();
}

void WriteProbe(std::string& text, const ExpositionWriter& writer, const ProbeOutcome& outcome)
{
    if (!outcome.success) {
        // For the person who asks with curl; Prometheus reads it as a comment.
        text.append("# The probe failed: ");
        for (const char c : outcome.failure)
            text += c == '\n' ? ' ' : c;
        text += '\n';
    }
    if (!outcome.device.address.empty())
        writer.WriteDevices(text, {{0, outcome.device}}, false);
    AppendSingleSample(text, "kivoip_probe_success", "gauge",
                       "Whether the device answered the probe's status query (1) or not (0).",
                       outcome.success ? 1 : 0);
    AppendSingleSample(text, "kivoip_probe_duration_seconds", "gauge",
                       "How long the probe took, its name lookup included.", outcome.seconds);
}

ProbeService::ProbeService(size_t concurrency) : concurrency_(concurrency) {}

ProbeService::~ProbeService()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

bool ProbeService::Start(ProbeRequest request, std::function<void(const ProbeOutcome&)> done)
{
    if (underWay_ < concurrency_ && Enqueue({std::move(request), std::move(done)})) {
        ++underWay_;
        return true;
    }
    ++served_;
    ++failed_;
    return false;
}

bool ProbeService::Enqueue(Job job)
{
    {
        const std::lock_guard lock(mutex_);
        // Idle workers that the jobs already waiting will wake are taken.
        if (jobs_.size() >= idle_) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // The workers there are take it in turn.
                if (workers_.empty())
                    return false;
            }
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void ProbeService::Work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_)
            return;
        auto job = std::make_shared<Job>(std::move(jobs_.front()));
        jobs_.pop_front();
        lock.unlock();
        auto outcome = std::make_shared<ProbeOutcome>(RunProbe(job->request));
        QMetaObject::invokeMethod(
            &home_, [this, job, outcome] { Finish(*job, *outcome); }, Qt::QueuedConnection);
        lock.lock();
    }
}

void ProbeService::Finish(const Job& job, const ProbeOutcome& outcome)
{
    --underWay_;
    ++served_;
    failed_ += outcome.success ? 0 : 1;
    seconds_ += outcome.seconds;
    job.done(outcome);
}

void ProbeService::WriteFigures(std::string& text) const
{
    AppendSingleSample(text, "kivoip_exporter_probes_total", "counter",
                       "Probes answered, those refused as too many at once included.",
                       double(served_));
    AppendSingleSample(text, "kivoip_exporter_probe_failures_total", "counter",
                       "Probes answered with kivoip_probe_success 0, or refused as too many.",
                       double(failed_));
    AppendSingleSample(text, "kivoip_exporter_probe_duration_seconds_total", "counter",
                       "The time the probes took, together.", seconds_);
}

DeferredPage ProbePage(ProbeService& service, const ExpositionWriter& writer)
{
    return {"/probe",
            [&service, &writer](const Request& request, std::function<void(Reply)> reply) {
                auto read = ReadProbeRequest(request.Argument("target"),
                                             request.Header("X-Prometheus-Scrape-Timeout-Seconds"));
                if (auto* reason = std::get_if<std::string>(&read)) {
                    reply({400, kPlainText, std::move(*reason) + "\n"});
                    return;
                }
                const bool started =
                    service.Start(std::get<ProbeRequest>(std::move(read)),
                                  [&writer, reply](const ProbeOutcome& outcome) {
                                      if (outcome.refusal) {
                                          reply({400, kPlainText, *outcome.refusal + ".\n"});
                                          return;
                                      }
                                      Reply answer{200, kExpositionContentType, {}};
                                      WriteProbe(answer.content, writer, outcome);
                                      reply(std::move(answer));
                                  });
                if (!started)
                    reply({503, kPlainText,
                           "Too many probes under way (" + std::to_string(kProbesAtOnce) +
                               "); ask again.\n"});
            }};
}

}  // namespace exporter
