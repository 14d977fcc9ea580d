/*
 * Turns a scrape's target and time-out into one status query and its outcome into a page of
 * samples. ProbePage has ReadProbeRequest check the query, then Start either looks the host name
 * up or goes straight to Ask; both steps answer through callbacks that share one Probe by
 * shared_ptr. While the service lives, a started probe ends in Finish, which gives its place back,
 * counts it and calls `done`, where the reply is written. One deadline, the moment of asking plus
 * the budget, covers the lookup and the query together.
 */
#include "probe.h"

#include "failure_texts.h"

#include "console/addresses.h"
#include "console/failure.h"

#include "device/device_client.h"

#include <charconv>
#include <cmath>

namespace exporter {

namespace {

using cli::DeviceRecord;
using namespace std::chrono_literals;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A name as DNS writes it: dot-separated labels of letters, digits, '-' and '_' (DNS-SD host
// names), none empty nor longer than 63, 253 in all; a final dot allowed.
bool IsHostName(std::string_view name)
{
    // One final dot goes: "host." passes, "host.." still ends in an empty label and is refused,
    // and "." becomes empty and is refused below.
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
    // Zero here means that the name still ends in a dot, its last label empty.
    return label != 0;
}

// The device layer's checks for an address a probe would ask, and its own: why it may not.
control::Result<void> CheckProbedAddress(device::Ipv4 address, const std::string& shown)
{
    if (address >> 24 == 0)
        return control::Failure{control::FailureKind::ThisNetwork, 0, shown};
    // A list made for its checks alone: Add refuses what the device layer would not ask, and the
    // list is dropped on return.
    device::AddressRanges ranges;
    return ranges.Add({address, address}, shown);
}

std::string SecondsText(ProbeClock::duration duration)
{
    // to_chars writes no terminating zero, hence the string made from the two pointers. 9.5
    // seconds gives "9.500 s".
    char text[32];
    const auto end =
        std::to_chars(text, text + sizeof text, std::chrono::duration<double>(duration).count(),
                      std::chars_format::fixed, 3)
            .ptr;
    return std::string(text, end) + " s";
}

// Why the probe did not answer: its host name's lookup, as kivoip says it unless the probe's time
// ran out first, or its status query's.
std::string FailureText(const ProbeOutcome& outcome)
{
    // The outcome must hold a failure. One with a refusal instead has none, which is why ProbePage
    // answers it before WriteProbe is reached.
    const control::Failure& failure = *outcome.failure;
    // Ask sets the address before it sends the query, so an empty one means that the time ran out
    // during the lookup.
    const bool asked = !outcome.device.address.empty();
    if (failure.kind != control::FailureKind::TimedOut)
        return cli::ClientFailure(failure).reason;
    if (!asked)
        return "not looked up within the probe's time";
    return "no status reply within " + SecondsText(outcome.budget);
}

}  // namespace

control::Result<ProbeRequest> ReadProbeRequest(const char* target, const char* scrapeTimeout)
{
    using control::FailureKind;
    if (!target || !*target)
        return control::Failure{FailureKind::NoTarget};
    // The budget starts as the device layer's own command time-out; a scrape's time-out can only
    // shorten it below.
    ProbeRequest request{target, std::nullopt,
                         std::chrono::milliseconds(device::Timeouts{}.commandMs),
                         ProbeClock::now()};
    // Three results: an error for an address written wrongly, a range for a good one, and an empty
    // optional for text that is no address, which is then tried as a host name.
    const auto parsed = device::ParseAddressRange(request.target);
    if (!parsed)
        return parsed.error();
    if (const std::optional<device::AddressRange>& range = *parsed) {
        if (range->Size() != 1)
            return control::Failure{FailureKind::TargetIsRange, 0, request.target};
        if (const auto checked = CheckProbedAddress(range->first, request.target); !checked)
            return checked.error();
        request.address = range->first;
    } else if (!IsHostName(request.target)) {
        return control::Failure{FailureKind::NotATarget, 0, request.target};
    }
    if (scrapeTimeout) {
        const std::string_view text(scrapeTimeout);
        double seconds = 0;
        // The number must take up the whole text: "10s" is refused for what is left over, an empty
        // header for having no number, and "inf", which from_chars reads, by isfinite.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
            seconds <= 0)
            return control::Failure{FailureKind::BadScrapeTimeout, 0, std::string(text)};
        // Capped at an hour before the cast, since a huge number such as 1e300 would not fit the
        // clock's ticks.
        const auto timeout = std::chrono::duration_cast<ProbeClock::duration>(
            std::chrono::duration<double>(std::min(seconds, 3600.0)));
        // A time-out of 10 s loses the full 500 ms and leaves 9.5 s; one of 1 s loses a quarter,
        // 250 ms, and leaves 750 ms. The two margins meet at 2 s.
        request.budget = std::min(
            request.budget, timeout - std::min<ProbeClock::duration>(kScrapeMargin, timeout / 4));
    }
    return request;
}

void WriteProbe(std::string& text, const ExpositionWriter& writer, const ProbeOutcome& outcome)
{
    if (!outcome.success) {
        // For the person who asks with curl; Prometheus reads it as a comment.
        text.append("# The probe failed: ");
        // A line break in the reason would end the comment and leave the rest to be parsed as a
        // sample.
        for (const char c : FailureText(outcome))
            text += c == '\n' ? ' ' : c;
        text += '\n';
    }
    // A failed lookup leaves no address, so only the probe's own two samples follow; a silent
    // device still gets its families, in state Lost.
    if (!outcome.device.address.empty())
        writer.WriteDevices(text, {{0, outcome.device}}, false);
    AppendSingleSample(text, kProbeSuccess, outcome.success ? 1 : 0);
    AppendSingleSample(text, kProbeDuration, outcome.seconds);
}

// What one probe carries from callback to callback. Each holds a shared_ptr to it, so it lives
// until the last of them is gone.
struct ProbeService::Probe {
    ProbeRequest request;
    std::function<void(const ProbeOutcome&)> done;
    ProbeOutcome outcome;
};

ProbeService::ProbeService(AskOnce askOnce, size_t concurrency)
    : askOnce_(std::move(askOnce)), concurrency_(concurrency)
{
}

bool ProbeService::Start(ProbeRequest request, std::function<void(const ProbeOutcome&)> done)
{
    // A probe turned away counts as served and failed, which also moves Version(), but adds no
    // time, and its `done` is never called.
    if (underWay_ >= concurrency_) {
        ++served_;
        ++failed_;
        return false;
    }
    ++underWay_;
    auto probe = std::make_shared<Probe>(Probe{std::move(request), std::move(done), {}});
    probe->outcome.budget = probe->request.budget;
    DeviceRecord& device = probe->outcome.device;
    device.expected = true;
    // Lost until proved otherwise: only an answered query changes it to Up.
    device.state = DeviceRecord::State::Lost;
    const ProbeRequest& asked = probe->request;
    if (asked.address) {
        Ask(probe, *asked.address);
        return true;
    }
    device.name = device.host = asked.target;
    lookups_.LookUp(asked.target, asked.asked + asked.budget,
                    [this, probe, alive = std::weak_ptr<bool>(alive_)](LookupResult found) {
                        // `this` may be gone by now, so the weak pointer is tested before any
                        // member is touched.
                        if (!alive.lock())
                            return;
                        if (!found) {
                            probe->outcome.failure = found.error();
                            Finish(*probe);
                            return;
                        }
                        const device::Ipv4 address = *found;
                        // A name can lead to an address that would be refused if given directly,
                        // so the check is repeated on what was found. It is kept as a refusal, not
                        // a failure, so that the page answers 400.
                        const auto checked =
                            CheckProbedAddress(address, probe->request.target + " (" +
                                                            device::DottedAddress(address) + ")");
                        if (checked) {
                            Ask(probe, address);
                            return;
                        }
                        probe->outcome.refusal = checked.error();
                        Finish(*probe);
                    });
    return true;
}

void ProbeService::Ask(const std::shared_ptr<Probe>& probe, device::Ipv4 address)
{
    // Set before the query goes out, because FailureText tells a silent device from a slow lookup
    // by it.
    probe->outcome.device.address = device::DottedAddress(address);
    askOnce_(address, probe->request.asked + probe->request.budget,
             [this, probe, alive = std::weak_ptr<bool>(alive_)](const device::PollResult& result) {
                 if (!alive.lock())
                     return;
                 ProbeOutcome& outcome = probe->outcome;
                 switch (result.outcome) {
                 case device::PollResult::Outcome::Answered:
                     outcome.success = true;
                     outcome.device.status = result.status;
                     outcome.device.state = DeviceRecord::State::Up;
                     outcome.device.lastAnswer = cli::WallClock::now();
                     break;
                 case device::PollResult::Outcome::Silent:
                     outcome.failure = control::Failure{control::FailureKind::TimedOut};
                     break;
                 case device::PollResult::Outcome::Malformed:
                     outcome.failure = control::Failure{control::FailureKind::NoStatusReply};
                     break;
                 }
                 Finish(*probe);
             });
}

void ProbeService::Finish(Probe& probe)
{
    ProbeOutcome& outcome = probe.outcome;
    // Measured from the moment of asking, so a host name's lookup is part of it.
    outcome.seconds =
        std::chrono::duration<double>(ProbeClock::now() - probe.request.asked).count();
    outcome.device.lastPollSeconds = outcome.seconds;
    // The place is given back and the figures are complete before `done` runs, so whatever it
    // starts or writes already sees this probe as ended.
    --underWay_;
    ++served_;
    failed_ += outcome.success ? 0 : 1;
    seconds_ += outcome.seconds;
    probe.done(outcome);
}

void ProbeService::WriteFigures(std::string& text) const
{
    AppendSingleSample(text, kExporterProbes, double(served_));
    AppendSingleSample(text, kExporterProbeFailures, double(failed_));
    AppendSingleSample(text, kExporterProbeDuration, seconds_);
}

DeferredPage ProbePage(ProbeService& service, const ExpositionWriter& writer)
{
    // The handler keeps references to the service and the writer: both must outlive the page.
    return {"/probe",
            [&service, &writer](const Request& request, std::function<void(Reply)> reply) {
                auto read = ReadProbeRequest(request.Argument("target"),
                                             request.Header("X-Prometheus-Scrape-Timeout-Seconds"));
                if (!read) {
                    reply({400, kPlainText, ProbeRefusalText(read.error()) + "\n"});
                    return;
                }
                // `reply` is copied into the callback, so it is still here for the 503. Start
                // calls `done` only when it returns true, so the two answers exclude each other.
                const bool started =
                    service.Start(std::move(*read), [&writer, reply](const ProbeOutcome& outcome) {
                        if (outcome.refusal) {
                            reply({400, kPlainText, ProbeRefusalText(*outcome.refusal) + "\n"});
                            return;
                        }
                        // A device that did not answer is still a 200: the scrape itself worked,
                        // and the success sample of 0 tells the rest.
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
