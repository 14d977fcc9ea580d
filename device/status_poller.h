// The status query to many devices at once: one UDP socket, queries sent at a bounded rate, each
// device given its wait, and only a well-shaped status reply from the device's own control port
// taken as its answer. Driven by the caller's event loop: it watches Socket() and calls Service()
// when the socket is readable or NextWakeUp() has come.
#pragma once

#include "control/control_frame.h"
#include "control/owned_descriptor.h"
#include "control/socket_error.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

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
    std::optional<control::SocketError> Open();
    int Socket() const { return socket_.Get(); }

    // Queues a query to the address; one already queued is not asked twice. One still waiting
    // for its answer is asked again as soon as that wait ends, so that a caller asking every
    // interval keeps its pace when the wait is as long as the interval.
    void Ask(uint32_t address);
    // Sends what the rate allows, takes every reply waiting and ends the waits that ran out.
    void Service();
    // When Service() has something to do beyond a readable socket; none when idle.
    std::optional<PollClock::time_point> NextWakeUp() const;
    bool Idle() const { return toSend_.empty() && waiting_.empty(); }
    // The addresses asked and not yet sent to.
    size_t QueuedCount() const { return toSend_.size(); }

private:
    struct Waiting {
        PollClock::time_point sent;
        size_t strayDatagrams = 0;
        size_t strayLength = 0;
        bool askAgain = false;
    };

    void SendWhatTheRateAllows(PollClock::time_point now);
    void ReceiveReplies();
    void EndExpiredWaits(PollClock::time_point now);
    void Finish(uint32_t address, PollResult::Outcome outcome,
                std::optional<control::DeviceStatus> status, PollClock::time_point now);

    const PollClock::duration sendSpacing_;
    const PollClock::duration replyWait_;
    const std::function<void(const PollResult&)> onResult_;
    const uint16_t port_;
    const control::Bytes query_;
    control::OwnedDescriptor socket_;
    PollClock::time_point nextSend_{};
    std::deque<uint32_t> toSend_;
    std::set<uint32_t> queued_;  // the addresses of toSend_
    std::map<uint32_t, Waiting> waiting_;
    // Send order is deadline order: the front's wait ends first. An entry whose address has
    // answered meanwhile is skipped when it comes up.
    std::deque<std::pair<PollClock::time_point, uint32_t>> deadlines_;
};

}  // namespace device
