#include "status_poller.h"

#include "status_reply.h"

#include <algorithm>
#include <vector>

namespace device {

StatusPoller::StatusPoller(int queriesPerSecond, PollClock::duration replyWait,
                           std::function<void(const PollResult&)> onResult, uint16_t port)
    : sendSpacing_(std::chrono::duration_cast<PollClock::duration>(std::chrono::seconds(1)) /
                   std::max(queriesPerSecond, 1)),
      replyWait_(replyWait), onResult_(std::move(onResult)), port_(port),
      query_(control::StatusQueryFrame())
{
}

StatusPoller::~StatusPoller() = default;

control::Result<void> StatusPoller::Open()
{
    auto socket = control::OwnedSocket::OpenUdp();
    if (!socket)
        return socket.error();
    socket_ = std::move(*socket);
    // Room for every reply of a burst.
    control::SetReceiveBuffer(socket_.Get(), 4 << 20);
    return {};
}

void StatusPoller::Ask(uint32_t address)
{
    if (const auto waiting = waiting_.find(address);
        waiting != waiting_.end() && waiting->second.polled) {
        waiting->second.askAgain = true;
        return;
    }
    // A poller that had nothing to send starts at once rather than catching up on the time it
    // had nothing; one that is sending keeps its pace, however late its caller wakes it.
    if (queued_.empty())
        nextSend_ = std::max(nextSend_, PollClock::now() - sendSpacing_);
    if (const auto [queued, added] = queued_.insert({address, true}); !added)
        queued->second = true;
    else
        toSend_.push_back(address);
}

void StatusPoller::AskOnce(uint32_t address, PollClock::time_point deadline,
                           std::function<void(const PollResult&)> done)
{
    oneOffs_.emplace(address, OneOff{deadline, std::move(done)});
    deadlines_.emplace(deadline, address);
    if (waiting_.contains(address))
        return;
    if (queued_.empty())
        nextSend_ = std::max(nextSend_, PollClock::now() - sendSpacing_);
    queued_.try_emplace(address, false);
    // Also when a poll queued it already: the one-off's caller is on a deadline.
    oneOffsToSend_.push_back(address);
}

void StatusPoller::Service()
{
    const auto now = PollClock::now();
    SendWhatTheRateAllows(now);
    ReceiveReplies();
    EndExpiredWaits(PollClock::now());
}

std::optional<PollClock::time_point> StatusPoller::NextWakeUp() const
{
    std::optional<PollClock::time_point> next;
    if (!queued_.empty())
        next = nextSend_;
    if (!deadlines_.empty())
        next = std::min(next.value_or(PollClock::time_point::max()), deadlines_.begin()->first);
    return next;
}

std::optional<std::pair<uint32_t, bool>> StatusPoller::TakeNextToSend(PollClock::time_point now)
{
    for (std::deque<uint32_t>* order : {&oneOffsToSend_, &toSend_}) {
        while (!order->empty()) {
            const uint32_t address = order->front();
            order->pop_front();
            const auto queued = queued_.find(address);
            if (queued == queued_.end())
                continue;
            const bool polled = queued->second;
            queued_.erase(queued);
            // Only one-offs whose deadline has come: nobody waits for its answer.
            const auto [first, last] = oneOffs_.equal_range(address);
            if (polled || std::any_of(first, last, [now](const auto& oneOff) {
                    return oneOff.second.deadline > now;
                }))
                return std::pair(address, polled);
        }
    }
    return std::nullopt;
}

void StatusPoller::SendWhatTheRateAllows(PollClock::time_point now)
{
    // What is due goes out, and with it a small burst of what falls due over the next few
    // milliseconds: the rate holds on average, and the caller's loop wakes once a burst rather
    // than once a query (a wake-up costs more than the query it sends).
    size_t early = 0;
    while (!queued_.empty() &&
           (nextSend_ <= now || (nextSend_ <= now + kBurstSpan && early++ < kLargestBurst))) {
        const auto next = TakeNextToSend(now);
        if (!next)
            break;
        const auto [address, polled] = *next;
        nextSend_ += sendSpacing_;
        Waiting& waiting = waiting_[address];
        // One-offs may wait on the address already; the poll joins them.
        waiting = Waiting{now, polled || waiting.polled};
        if (polled)
            deadlines_.emplace(now + replyWait_, address);
        // An address that cannot be sent to (a broadcast address, no route) stays silent.
        (void)control::SendTo(socket_.Get(), query_, {address, port_});
    }
    if (queued_.empty()) {
        toSend_.clear();
        oneOffsToSend_.clear();
    }
}

void StatusPoller::ReceiveReplies()
{
    uint8_t buffer[kLargestStatusReply];
    for (;;) {
        const auto received = control::Receive(socket_.Get(), buffer);
        if (!received) {
            if (control::IsWouldBlock(received.error().errorNumber))
                return;
            continue;  // an ICMP error of an earlier send: that address stays silent
        }
        const size_t length = received->wholeLength;
        // Only the control port of an address that is waiting for its answer.
        const auto waiting = waiting_.find(received->from.address);
        if (received->from.port != port_ || waiting == waiting_.end())
            continue;
        const std::span<const uint8_t> reply(buffer, std::min(size_t(length), sizeof buffer));
        if (auto status = StatusFromReply(reply, size_t(length))) {
            Finish(waiting->first, PollResult::Outcome::Answered, std::move(status),
                   PollClock::now());
        } else {
            ++waiting->second.strayDatagrams;
            waiting->second.strayLength = size_t(length);
        }
    }
}

void StatusPoller::EndExpiredWaits(PollClock::time_point now)
{
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const auto [deadline, address] = *deadlines_.begin();
        deadlines_.erase(deadlines_.begin());
        const auto waiting = waiting_.find(address);
        // A poll's wait that ends now (not one answered meanwhile, nor an earlier one of an
        // address asked again after an answer: that later wait has its own entry).
        if (waiting != waiting_.end() && waiting->second.polled &&
            waiting->second.sent + replyWait_ == deadline) {
            Finish(address,
                   waiting->second.strayDatagrams ? PollResult::Outcome::Malformed
                                                  : PollResult::Outcome::Silent,
                   std::nullopt, now);
            continue;
        }
        EndOneOffs(address, now);
    }
}

void StatusPoller::Finish(uint32_t address, PollResult::Outcome outcome,
                          std::optional<control::DeviceStatus> status, PollClock::time_point now)
{
    const auto waiting = waiting_.find(address);
    const PollResult result{address,
                            outcome,
                            std::move(status),
                            now - waiting->second.sent,
                            waiting->second.strayDatagrams,
                            waiting->second.strayLength};
    const bool polled = std::exchange(waiting->second.polled, false);
    const bool askAgain = std::exchange(waiting->second.askAgain, false);
    // An answer is every one-off's; a poll's wait that ran out is the poll's alone, the one-offs
    // wait on to their own deadlines.
    std::vector<OneOff> oneOffs;
    if (outcome == PollResult::Outcome::Answered) {
        // The waits it ends wake nobody later.
        if (polled)
            ForgetDeadline(waiting->second.sent + replyWait_, address);
        const auto [first, last] = oneOffs_.equal_range(address);
        for (auto oneOff = first; oneOff != last; ++oneOff) {
            ForgetDeadline(oneOff->second.deadline, address);
            oneOffs.push_back(std::move(oneOff->second));
        }
        oneOffs_.erase(first, last);
    }
    if (!oneOffs_.contains(address))
        waiting_.erase(waiting);
    if (askAgain)
        Ask(address);
    // Told last, with the state settled: a caller may ask again from here.
    if (polled)
        onResult_(result);
    for (const OneOff& oneOff : oneOffs)
        oneOff.done(result);
}

void StatusPoller::ForgetDeadline(PollClock::time_point deadline, uint32_t address)
{
    const auto [first, last] = deadlines_.equal_range(deadline);
    if (const auto entry =
            std::find_if(first, last, [address](const auto& due) { return due.second == address; });
        entry != last)
        deadlines_.erase(entry);
}

void StatusPoller::EndOneOffs(uint32_t address, PollClock::time_point now)
{
    const auto waiting = waiting_.find(address);
    PollResult result{address, PollResult::Outcome::Silent, std::nullopt, {}, 0, 0};
    if (waiting != waiting_.end()) {
        result.elapsed = now - waiting->second.sent;
        result.strayDatagrams = waiting->second.strayDatagrams;
        result.strayLength = waiting->second.strayLength;
        if (result.strayDatagrams)
            result.outcome = PollResult::Outcome::Malformed;
    }
    std::vector<OneOff> ended;
    const auto [first, last] = oneOffs_.equal_range(address);
    for (auto oneOff = first; oneOff != last;) {
        if (oneOff->second.deadline <= now) {
            ended.push_back(std::move(oneOff->second));
            oneOff = oneOffs_.erase(oneOff);
        } else {
            ++oneOff;
        }
    }
    if (!oneOffs_.contains(address)) {
        if (waiting != waiting_.end() && !waiting->second.polled)
            waiting_.erase(waiting);
        // Never sent, and no poll wants it: it is not sent at all.
        if (const auto queued = queued_.find(address); queued != queued_.end() && !queued->second)
            queued_.erase(queued);
    }
    for (const OneOff& oneOff : ended)
        oneOff.done(result);
}

}  // namespace device
