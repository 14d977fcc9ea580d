// The status query to many devices at once: one UDP socket, queries sent at a bounded rate, each
// device given its wait, and only a well-shaped status reply from the device's own control port
// taken as its answer. Driven by the caller's event loop: it watches Socket() and calls Service()
// when the socket is readable or NextWakeUp() has come. Besides the polls, one-off queries with a
// deadline and an answer of their own (the exporter's probes) go out at the same pace.
#pragma once

#include "control/control_frame.h"
#include "control/failure_value.h"
#include "control/platform.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace device {

using PollClock = std::chrono::steady_clock;
// The pace of the programs that ask many devices: 13-byte queries, about 50 kB/s.
inline constexpr int kDefaultQueriesPerSecond = 1000;
// Queries are sent in bursts of what falls due within this span, at most kLargestBurst ahead of
// their time.
inline constexpr std::chrono::milliseconds kBurstSpan{10};
inline constexpr size_t kLargestBurst = 32;

struct PollResult {
    enum class Outcome {
        Answered,
        Silent,  // no datagram at all within the wait
        Malformed,  // datagrams came, none of them a status reply
    };
    uint32_t address;  // host byte order
    Outcome outcome;
    std::optional<control::DeviceStatus> status;  // when answered
    PollClock::duration elapsed;  // query sent to reply, or to the wait's end
    size_t strayDatagrams;  // datagrams from the device that were no status reply
    size_t strayLength;  // the length of the last of them
};

class StatusPoller {
public:
    // `onResult` is called from Service() once per asked address.
    StatusPoller(int queriesPerSecond, PollClock::duration replyWait,
                 std::function<void(const PollResult&)> onResult,
                 uint16_t port = control::kControlPort);
    ~StatusPoller();
    StatusPoller(const StatusPoller&) = delete;
    StatusPoller& operator=(const StatusPoller&) = delete;

    // Opens the socket; what refused it, if anything.
    control::Result<void> Open();
    control::SocketHandle Socket() const { return socket_.Get(); }

    // Queues a query to the address; one already queued is not asked twice. One still waiting
    // for its answer is asked again as soon as that wait ends, so that a caller asking every
    // interval keeps its pace when the wait is as long as the interval.
    void Ask(uint32_t address);
    // A one-off query for a caller on a deadline: `done` gets the address's next result from
    // Service() (its answer, or what came by `deadline`), and `onResult` does not. Sent ahead of
    // the polls queued, at their pace; one still queued at its deadline is never sent. An address
    // waiting for an answer already is not asked again: that answer is this one's too.
    void AskOnce(uint32_t address, PollClock::time_point deadline,
                 std::function<void(const PollResult&)> done);
    // Sends what the rate allows, takes every reply waiting and ends the waits that ran out.
    void Service();
    // Sends what the rate allows, and only that: no reply is taken and no wait ended, so nothing
    // is told from within the caller's own call.
    void SendDue() { SendWhatTheRateAllows(PollClock::now()); }
    // When Service() has something to do beyond a readable socket; none when idle.
    std::optional<PollClock::time_point> NextWakeUp() const;
    bool Idle() const { return queued_.empty() && waiting_.empty(); }
    // The addresses asked and not yet sent to.
    size_t QueuedCount() const { return queued_.size(); }

private:
    struct Waiting {
        PollClock::time_point sent;
        bool polled = false;  // asked by Ask(): onResult_ hears of it at sent + replyWait_
        size_t strayDatagrams = 0;
        size_t strayLength = 0;
        bool askAgain = false;
    };
    struct OneOff {
        PollClock::time_point deadline;
        std::function<void(const PollResult&)> done;
    };

    // The next address to send to, one-offs first, and whether Ask() asked it; one asked only by
    // one-offs whose deadline has come is let go unsent.
    std::optional<std::pair<uint32_t, bool>> TakeNextToSend(PollClock::time_point now);
    void SendWhatTheRateAllows(PollClock::time_point now);
    void ReceiveReplies();
    void EndExpiredWaits(PollClock::time_point now);
    // The address's poll, when it waited, and every one-off of it get `outcome`.
    void Finish(uint32_t address, PollResult::Outcome outcome,
                std::optional<control::DeviceStatus> status, PollClock::time_point now);
    // The one-offs of the address whose deadline has come get what came; the address is let go
    // when nothing waits on it any more.
    void EndOneOffs(uint32_t address, PollClock::time_point now);
    // Drops the address's entry at `deadline`, if it is still there.
    void ForgetDeadline(PollClock::time_point deadline, uint32_t address);

    const PollClock::duration sendSpacing_;
    const PollClock::duration replyWait_;
    const std::function<void(const PollResult&)> onResult_;
    const uint16_t port_;
    const control::Bytes query_;
    control::OwnedSocket socket_;
    PollClock::time_point nextSend_{};
    // The addresses to send to, and whether Ask() asked each (or only AskOnce()).
    std::map<uint32_t, bool> queued_;
    // Send order of the queued addresses; one no longer queued is skipped when it comes up.
    std::deque<uint32_t> toSend_, oneOffsToSend_;
    std::map<uint32_t, Waiting> waiting_;
    std::multimap<uint32_t, OneOff> oneOffs_;  // queued or waiting
    // When a wait ends: a poll's, or a one-off's; an answer takes its waits' entries out. An
    // entry of an earlier wait of an address asked again is skipped when it comes up.
    std::multimap<PollClock::time_point, uint32_t> deadlines_;
};

}  // namespace device
