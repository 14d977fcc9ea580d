#include "status_poller.h"

#include "status_reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

std::optional<control::SocketError> StatusPoller::Open()
{
    socket_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.IsOpen())
        return control::SocketError{control::SocketError::Call::Socket, errno};
    // Room for every reply of a burst.
    const int buffer = 4 << 20;
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return std::nullopt;
}

void StatusPoller::Ask(uint32_t address)
{
    if (const auto waiting = waiting_.find(address); waiting != waiting_.end()) {
        waiting->second.askAgain = true;
        return;
    }
    if (!queued_.insert(address).second)
        return;
    // A poller that had nothing to send starts at once rather than catching up on the time it
    // had nothing; one that is sending keeps its pace, however late its caller wakes it.
    if (toSend_.empty())
        nextSend_ = std::max(nextSend_, PollClock::now() - sendSpacing_);
    toSend_.push_back(address);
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
    if (!toSend_.empty())
        next = nextSend_;
    if (!deadlines_.empty())
        next = std::min(next.value_or(PollClock::time_point::max()), deadlines_.front().first);
    return next;
}

void StatusPoller::SendWhatTheRateAllows(PollClock::time_point now)
{
    // What is due goes out, and with it a small burst of what falls due over the next few
    // milliseconds: the rate holds on average, and the caller's loop wakes once a burst rather
    // than once a query (a wake-up costs more than the query it sends).
    size_t early = 0;
    while (!toSend_.empty() &&
           (nextSend_ <= now || (nextSend_ <= now + kBurstSpan && early++ < kLargestBurst))) {
        const uint32_t address = toSend_.front();
        toSend_.pop_front();
        queued_.erase(address);
        nextSend_ += sendSpacing_;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port_);
        peer.sin_addr.s_addr = htonl(address);
        waiting_[address] = Waiting{now};
        deadlines_.emplace_back(now + replyWait_, address);
        // An address that cannot be sent to (a broadcast address, no route) stays silent.
        ::sendto(socket_.Get(), query_.data(), query_.size(), 0,
                 reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
}

void StatusPoller::ReceiveReplies()
{
    uint8_t buffer[kLargestStatusReply];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(socket_.Get(), buffer, sizeof buffer, MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            continue;  // an ICMP error of an earlier send: that address stays silent
        }
        // Only the control port of an address that is waiting for its answer.
        const auto waiting = waiting_.find(ntohl(from.sin_addr.s_addr));
        if (from.sin_family != AF_INET || ntohs(from.sin_port) != port_ ||
            waiting == waiting_.end())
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
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
        const auto [deadline, address] = deadlines_.front();
        deadlines_.pop_front();
        const auto waiting = waiting_.find(address);
        // Answered meanwhile, or asked again after an answer: that later wait has its own entry.
        if (waiting == waiting_.end() || waiting->second.sent + replyWait_ != deadline)
            continue;
        Finish(address,
               waiting->second.strayDatagrams ? PollResult::Outcome::Malformed
                                              : PollResult::Outcome::Silent,
               std::nullopt, now);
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
    const bool askAgain = waiting->second.askAgain;
    waiting_.erase(waiting);
    if (askAgain)
        Ask(address);
    onResult_(result);
}

}  // namespace device
