/*
 * Sweeps address ranges with one StatusPoller and collects the devices that answer. Run() blocks
 * its caller in a loop that tops up the poller's queue from the address walk, lets the poller do
 * its work, and sleeps until a reply, the next wake-up or the next progress report.
 */
#include "scanner.h"

#include "status_poller.h"

#include <algorithm>
#include <map>

namespace device {

Scanner::Scanner(std::vector<AddressRange> ranges, int queriesPerSecond, Timeouts timeouts)
    : ranges_(std::move(ranges)), queriesPerSecond_(queriesPerSecond), timeouts_(timeouts)
{
}

void Scanner::SetProgressReporter(std::chrono::milliseconds period,
                                  std::function<void(const ScanProgress&, bool last)> report)
{
    progressPeriod_ = period;
    reportProgress_ = std::move(report);
}

control::Result<std::vector<FoundDevice>> Scanner::Run()
{
    // Keyed by address, so that the result comes out in address order without a sort.
    std::map<uint32_t, control::DeviceStatus> answered;
    StatusPoller poller(queriesPerSecond_, std::chrono::milliseconds(timeouts_.commandMs),
                        [&](const PollResult& result) {
                            if (result.status)
                                answered.emplace(result.address, *result.status);
                        });
    if (auto opened = poller.Open(); !opened)
        return opened.error();

    AddressWalk walk(ranges_);
    // A tenth of a second of queries is handed to the poller ahead of their sending, so that a
    // late wake-up still finds every query that is due.
    const size_t askedAhead = std::max<size_t>(64, size_t(queriesPerSecond_) / 10);
    // Addresses still queued in the poller are taken from the walk but not sent, so they are not
    // counted as asked.
    const auto progress = [&](bool last) {
        reportProgress_({walk.Taken() - poller.QueuedCount(), walk.Total(), answered.size()}, last);
    };
    auto lastProgress = PollClock::now();
    for (;;) {
        // At 2000 queries per second the queue is filled to 200 addresses, at 500 to the floor of
        // 64.
        while (!walk.Done() && poller.QueuedCount() < askedAhead)
            poller.Ask(walk.Next());
        poller.Service();
        // The end of the walk is not enough: the last addresses may still be queued or waiting for
        // their replies.
        if (walk.Done() && poller.Idle())
            break;
        auto until = poller.NextWakeUp().value_or(PollClock::time_point::max());
        if (reportProgress_) {
            if (PollClock::now() - lastProgress >= progressPeriod_) {
                lastProgress = PollClock::now();
                progress(false);
            }
            until = std::min(until, lastProgress + progressPeriod_);
        }
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the wake-up is due. A
        // time already past is clamped to 0, a far one to a second.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - PollClock::now());
        control::Watched watched{poller.Socket()};
        (void)control::WaitReadable(std::span(&watched, 1),
                                    std::clamp(wait, decltype(wait){0}, decltype(wait){1000}));
    }
    if (reportProgress_)
        progress(true);

    std::vector<FoundDevice> devices;
    for (const auto& [address, status] : answered)
        devices.push_back({address, status});
    return devices;
}

}  // namespace device
