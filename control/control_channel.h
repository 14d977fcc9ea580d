// The one UDP channel to the selected device: a socket connected to the device's control port,
// and the shared reply buffer every exchange reads into.
#pragma once

#include "control_frame.h"
#include "failure_value.h"
#include "platform.h"

#include <array>
#include <cstdint>
#include <span>

namespace control {

class ControlChannel {
public:
    static constexpr size_t kReplyBufferSize = 60;

    ControlChannel() = default;
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Creates a UDP socket connected to the address (network byte order) and port: SocketOpen
    // or Connect with the system's error number when refused. A failed Open leaves no socket
    // open.
    Result<void> Open(uint32_t addressNetworkOrder, uint16_t port = kControlPort);
    // Closes the channel's own socket, if it has one.
    void Close();
    bool IsOpen() const { return socket_.IsOpen(); }

    // Sends one datagram. Datagrams already waiting answer earlier requests whose waits timed
    // out; they are discarded first so they are never taken for this request's reply.
    void Send(std::span<const uint8_t> frame);

    // Reads and drops every datagram waiting on the socket, never blocking.
    void DiscardWaitingDatagrams();
    // How many datagrams were dropped so, since the channel was created: a rise between two
    // exchanges shows a peer that answers more than once.
    uint64_t DiscardedDatagrams() const { return discardedCount_; }
    // For a caller whose event loop watches Socket() and discards what arrives there: it has
    // just looked, so the next Send need not look again. Opening, closing, waiting and
    // receiving forget it.
    void NoteWaitingDatagramsDiscarded() { discarded_ = true; }
    SocketHandle Socket() const { return socket_.Get(); }

    // Done when a reply (or a socket error) is waiting; TimedOut when the time ran out,
    // WaitFailed when the wait itself failed.
    Result<void> WaitForReply(int timeoutSeconds);
    Result<void> WaitForReplyMs(int timeoutMs);

    // Takes one datagram that is already waiting, never blocking, into the cleared reply
    // buffer: its length (at most 60 bytes are kept), or Receive with the system's error number.
    Result<size_t> Receive();
    // The whole length of the latest datagram received, of which Reply() holds the first bytes.
    size_t DatagramLength() const { return datagramLength_; }

    // The bytes of the latest successful receive.
    std::span<const uint8_t> Reply() const { return std::span(buffer_).first(replyLength_); }
    const std::array<uint8_t, kReplyBufferSize>& ReplyBuffer() const { return buffer_; }

private:
    OwnedSocket socket_;
    bool discarded_ = false;
    uint64_t discardedCount_ = 0;
    std::array<uint8_t, kReplyBufferSize> buffer_{};
    size_t replyLength_ = 0;
    size_t datagramLength_ = 0;
};

}  // namespace control
