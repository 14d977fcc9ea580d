/*
 * Runs one exchange at a time over a channel it does not own. Await() resets the state and opens
 * the wait; a datagram, the deadline or a failed wait then closes it through Finish(). Events
 * outside a wait are ignored, so a finished outcome stays as it is until the next Start() or
 * Await().
 */
#include "device_session.h"

#include "status_reply.h"

namespace device {

using control::FailureKind;

void DeviceSession::Start(std::span<const uint8_t> frame, ReplyRule rule,
                          Clock::time_point deadline, std::optional<int> modelCode)
{
    channel_.Send(frame);
    Await(rule, deadline, modelCode);
}

void DeviceSession::Await(ReplyRule rule, Clock::time_point deadline, std::optional<int> modelCode)
{
    rule_ = rule;
    modelCode_ = modelCode;
    deadline_ = deadline;
    othersCame_ = false;
    outcome_ = {};
    waiting_ = true;
    // Tested after waiting_ is set, because Finish() clears it: Done() is then true as soon as
    // Await() returns.
    if (!channel_.IsOpen())
        Finish(control::Failure{FailureKind::Receive, control::NoSocketError()});
}

std::optional<DeviceSession::Clock::time_point> DeviceSession::NextWakeUp() const
{
    if (!waiting_)
        return std::nullopt;
    return deadline_;
}

void DeviceSession::OnReadable()
{
    if (!waiting_)
        return;
    if (auto received = channel_.Receive(); !received) {
        Finish(received.error());
        return;
    }
    // A dropped datagram leaves the deadline alone, so a stream of stray replies cannot prolong
    // the wait.
    if (!Takes()) {
        othersCame_ = true;
        return;
    }
    const auto reply = channel_.Reply();
    outcome_.reply.assign(reply.begin(), reply.end());
    outcome_.datagramLength = channel_.DatagramLength();
    // The bytes and length are stored before this, so an IncompleteStatus outcome still shows what
    // came.
    if (rule_ == ReplyRule::WindowStatus && !outcome_.status)
        Finish(control::Failure{FailureKind::IncompleteStatus});
    else
        Finish(std::nullopt);
}

bool DeviceSession::Takes()
{
    const auto reply = channel_.Reply();
    switch (rule_) {
    case ReplyRule::AnyReply: return true;
    case ReplyRule::WindowStatus: outcome_.status = control::DecodeStatusReply(reply); return true;
    case ReplyRule::Command: return !IsStatusReply(reply, channel_.DatagramLength());
    case ReplyRule::StatusReply:
        outcome_.status = StatusFromReply(reply, channel_.DatagramLength());
        if (outcome_.status && (!modelCode_ || outcome_.status->modelCode == *modelCode_))
            return true;
        // A status of another model must not stay in the outcome, where it would be seen after a
        // timeout.
        outcome_.status.reset();
        return false;
    }
    return false;
}

void DeviceSession::Service(Clock::time_point now)
{
    if (!waiting_ || now < deadline_)
        return;
    // othersCame_ is also set under the Command rule, but there the failure remains TimedOut.
    Finish(control::Failure{othersCame_ && rule_ == ReplyRule::StatusReply
                                ? FailureKind::NoStatusReply
                                : FailureKind::TimedOut});
}

void DeviceSession::OnWaitFailed(int errorNumber)
{
    if (waiting_)
        Finish(control::Failure{FailureKind::WaitFailed, errorNumber});
}

void DeviceSession::Finish(std::optional<control::Failure> failure)
{
    waiting_ = false;
    outcome_.failure = failure;
}

}  // namespace device
