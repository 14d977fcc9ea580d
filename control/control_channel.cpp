/*
 * Carries request-and-reply exchanges over one connected, non-blocking UDP socket. After opening,
 * a caller sends a frame, waits until the socket is readable, then receives into a buffer that the
 * next receive clears. The flag discarded_ links these steps: it records that the queue was just
 * emptied, which lets one send skip emptying it.
 */
#include "control_channel.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace control {

ControlChannel::~ControlChannel() { Close(); }

Result<void> ControlChannel::Open(uint32_t addressNetworkOrder, uint16_t port)
{
    Close();
    auto socket = OwnedSocket::OpenUdp();
    if (!socket)
        return socket.error();
    // The new socket stays local until it is connected, so this early return closes it and leaves
    // socket_ empty.
    if (auto connected = Connect(socket->Get(), {ToHostOrder(addressNetworkOrder), port});
        !connected)
        return connected.error();
    socket_ = std::move(*socket);
    return {};
}

void ControlChannel::Close()
{
    socket_.Reset();
    discarded_ = false;
}

void ControlChannel::DiscardWaitingDatagrams()
{
    if (!socket_.IsOpen())
        return;
    // Bounded, so that a peer that floods the socket cannot hold the caller here.
    uint8_t scratch[kReplyBufferSize];
    // An error other than would-block uses up a turn without ending the loop, since datagrams may
    // still be queued behind it.
    for (int i = 0; i < 4096; ++i) {
        const auto received = control::Receive(socket_.Get(), scratch);
        if (received)
            ++discardedCount_;
        else if (IsWouldBlock(received.error().errorNumber))
            return;
    }
}

void ControlChannel::Send(std::span<const uint8_t> frame)
{
    if (!socket_.IsOpen())
        return;
    if (!std::exchange(discarded_, false))
        DiscardWaitingDatagrams();
    (void)control::Send(socket_.Get(), frame);
}

Result<void> ControlChannel::WaitForReply(int timeoutSeconds)
{
    return WaitForReplyMs(timeoutSeconds * 1000);
}

Result<void> ControlChannel::WaitForReplyMs(int timeoutMs)
{
    discarded_ = false;
    if (!socket_.IsOpen())
        return Failure{FailureKind::WaitFailed, NoSocketError()};
    using Clock = std::chrono::steady_clock;
    // Fixed once, so an interrupted wait resumes with the time left: 3000 ms interrupted after
    // 1000 waits 2000 more.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        Watched watched{socket_.Get()};
        const auto ready = WaitReadable(std::span(&watched, 1), std::max(left, decltype(left){0}));
        if (ready && *ready > 0)
            return {};
        if (ready)
            return Failure{FailureKind::TimedOut};
        if (!IsInterrupted(ready.error().errorNumber))
            return ready.error();
    }
}

Result<size_t> ControlChannel::Receive()
{
    discarded_ = false;
    buffer_.fill(0);
    replyLength_ = datagramLength_ = 0;
    if (!socket_.IsOpen())
        return Failure{FailureKind::Receive, NoSocketError()};
    // The datagram's whole length is told; only the first 60 bytes are kept.
    const auto received = control::Receive(socket_.Get(), buffer_);
    if (!received)
        return received.error();
    datagramLength_ = received->wholeLength;
    // A 100-byte datagram gives a datagramLength_ of 100 but a replyLength_ of 60, which keeps
    // Reply() inside the buffer.
    replyLength_ = std::min(datagramLength_, buffer_.size());
    return replyLength_;
}

}  // namespace control
