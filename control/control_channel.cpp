#include "control_channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace control {

ControlChannel::~ControlChannel() { Close(); }

Result<void> ControlChannel::Open(uint32_t addressNetworkOrder, uint16_t port)
{
    Close();
    OwnedDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.IsOpen())
        return Failure{FailureKind::SocketOpen, errno};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = addressNetworkOrder;
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        return Failure{FailureKind::Connect, errno};
    socket_ = std::move(socket);
    return {};
}

void ControlChannel::Close()
{
    socket_.Reset();
    discarded_ = false;
}

void ControlChannel::DiscardWaitingDatagrams()
{
    // Bounded, so that a peer that floods the socket cannot hold the caller here.
    uint8_t scratch[kReplyBufferSize];
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = ::recv(socket_.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EBADF))
            return;
        if (n >= 0)
            ++discardedCount_;
    }
}

void ControlChannel::Send(std::span<const uint8_t> frame)
{
    if (!socket_.IsOpen())
        return;
    if (!std::exchange(discarded_, false))
        DiscardWaitingDatagrams();
    (void)::send(socket_.Get(), frame.data(), frame.size(), 0);
}

Result<void> ControlChannel::WaitForReply(int timeoutSeconds)
{
    return WaitForReplyMs(timeoutSeconds * 1000);
}

Result<void> ControlChannel::WaitForReplyMs(int timeoutMs)
{
    discarded_ = false;
    if (!socket_.IsOpen())
        return Failure{FailureKind::WaitFailed, EBADF};
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{socket_.Get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0)
            return {};
        if (ready == 0)
            return Failure{FailureKind::TimedOut};
        if (errno != EINTR)
            return Failure{FailureKind::WaitFailed, errno};
    }
}

Result<size_t> ControlChannel::Receive()
{
    discarded_ = false;
    buffer_.fill(0);
    replyLength_ = datagramLength_ = 0;
    if (!socket_.IsOpen())
        return Failure{FailureKind::Receive, EBADF};
    // MSG_TRUNC reports the datagram's full length; only the first 60 bytes are kept.
    const ssize_t n =
        ::recv(socket_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
        return Failure{FailureKind::Receive, errno};
    datagramLength_ = static_cast<size_t>(n);
    replyLength_ = std::min(datagramLength_, buffer_.size());
    return replyLength_;
}

}  // namespace control
