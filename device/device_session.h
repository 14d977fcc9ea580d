// One exchange with one device, as a state machine driven by the caller's loop: Start() sends the
// request on the channel (Await() waits for the reply to one already sent); the caller watches
// Socket() for reading and the NextWakeUp() deadline, and calls OnReadable() or Service(); once
// Done(), Outcome() holds the reply, or why none came. Nothing in it blocks or waits: the
// device client's blocking calls are one loop around it, and an event loop can run many.
#pragma once

#include "control/control_channel.h"
#include "control/control_frame.h"
#include "control/failure_value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace device {

// Which datagram answers the request.
enum class ReplyRule {
    AnyReply,  // the first one, whatever it holds
    // The first one, decoded as a status when it is long enough for one (the window's rule); a
    // shorter one is IncompleteStatus.
    WindowStatus,
    // The first one that is not a status reply (status_reply.h): a status reply answers a status
    // query, never a command, so it is a late reply to an earlier request and is dropped.
    Command,
    // A status reply by the one rule (status_reply.h), of the model asked for when one is; any
    // other datagram is a late reply or no device's and is dropped, and when only such came
    // the failure is NoStatusReply.
    StatusReply,
};

struct ExchangeOutcome {
    // None when the reply came; else TimedOut, WaitFailed, Receive (no channel, or a failed
    // receive), IncompleteStatus or NoStatusReply.
    std::optional<control::Failure> failure;
    control::Bytes reply;  // its first bytes, as many as the channel keeps
    size_t datagramLength = 0;  // its whole length
    std::optional<control::DeviceStatus> status;  // the status rules' reply, decoded
};

class DeviceSession {
public:
    using Clock = std::chrono::steady_clock;

    // The channel is the caller's, and must outlive the session's exchanges on it.
    explicit DeviceSession(control::ControlChannel& channel) : channel_(channel) {}

    // Sends the frame (datagrams already waiting are dropped first: they answer earlier
    // requests) and waits until `deadline` for the reply the rule takes. A channel without a
    // socket ends the exchange at once with a socket error.
    void Start(std::span<const uint8_t> frame, ReplyRule rule, Clock::time_point deadline,
               std::optional<int> modelCode = std::nullopt);
    // As Start, for a request already sent.
    void Await(ReplyRule rule, Clock::time_point deadline,
               std::optional<int> modelCode = std::nullopt);

    control::SocketHandle Socket() const { return channel_.Socket(); }
    // The deadline of the wait; none once the exchange is done.
    std::optional<Clock::time_point> NextWakeUp() const;
    // The socket is readable: takes one datagram. A failed receive ends the exchange.
    void OnReadable();
    // Ends the wait when its deadline has come.
    void Service(Clock::time_point now = Clock::now());
    // The caller's wait on the socket failed with this error number: the exchange ends so.
    void OnWaitFailed(int errorNumber);

    bool Done() const { return !waiting_; }
    const ExchangeOutcome& Outcome() const { return outcome_; }

private:
    // Whether the datagram just received answers the request; decodes the status rules' reply.
    bool Takes();
    void Finish(std::optional<control::Failure> failure);

    control::ControlChannel& channel_;
    ReplyRule rule_ = ReplyRule::AnyReply;
    std::optional<int> modelCode_;
    Clock::time_point deadline_{};
    bool waiting_ = false;
    bool othersCame_ = false;
    ExchangeOutcome outcome_;
};

}  // namespace device
