// Where the system's own calls differ between POSIX and Windows: UDP sockets over IPv4, the wait
// on several of them, the signal one thread raises for another's wait, the system's error numbers
// and their words, and a file read whole that no one changes meanwhile. platform_posix.cpp and
// platform_windows.cpp implement it; no other source asks which system it is built for.
#pragma once

#include "failure_value.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace control {

#if defined(_WIN32)
using SocketHandle = uint64_t;  // a SOCKET, 64 bits wide
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// The system's words for one of its error numbers: errno's, or on Windows also Winsock's.
std::string SystemErrorText(int errorNumber);
// Error numbers the callers tell apart: a non-blocking call that found nothing to do, and a call
// that a signal interrupted.
bool IsWouldBlock(int errorNumber);
bool IsInterrupted(int errorNumber);
// The error number of a descriptor that is no socket at all (EBADF, WSAENOTSOCK).
int NoSocketError();

// The bytes of an IPv4 address in network order, from a number in host order, and back.
uint32_t ToNetworkOrder(uint32_t hostOrder);
inline uint32_t ToHostOrder(uint32_t networkOrder) { return ToNetworkOrder(networkOrder); }
// Dotted-quad text, both ways; a text that is no dotted quad is none.
std::optional<uint32_t> ParseDottedQuad(const std::string& text);
std::string DottedQuad(uint32_t hostOrder);

// A UDP socket over IPv4 that its owner closes: non-blocking, and not inherited by programs it
// starts.
class OwnedSocket {
public:
    OwnedSocket() = default;
    ~OwnedSocket() { Reset(); }
    OwnedSocket(OwnedSocket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept
    {
        if (this != &other) {
            Reset();
            socket_ = std::exchange(other.socket_, kNoSocket);
        }
        return *this;
    }

    // A new socket, or the failure (SocketOpen) that refused it.
    static Result<OwnedSocket> OpenUdp();

    SocketHandle Get() const { return socket_; }
    bool IsOpen() const { return socket_ != kNoSocket; }
    void Reset();
    // The socket, which its new owner closes.
    SocketHandle Release() { return std::exchange(socket_, kNoSocket); }

private:
    explicit OwnedSocket(SocketHandle socket) : socket_(socket) {}
    SocketHandle socket_ = kNoSocket;
};

struct Endpoint {
    uint32_t address = 0;  // host order
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// Connects the socket to one peer: it then sends there and receives from there alone.
Result<void> Connect(SocketHandle socket, Endpoint peer);
// Asks for a receive buffer of this many bytes; the system may give less.
void SetReceiveBuffer(SocketHandle socket, int bytes);

// Sends one datagram, never blocking: to the connected peer, or to `peer`. Returns the system's
// error number, 0 when it went.
int Send(SocketHandle socket, std::span<const uint8_t> datagram);
int SendTo(SocketHandle socket, std::span<const uint8_t> datagram, Endpoint peer);

// Datagrams up to this long are measured exactly everywhere. Winsock gives no whole length of a
// datagram cut short: on Windows a longer one is told as one byte longer than this.
inline constexpr size_t kLongestMeasuredDatagram = 2048;

struct Datagram {
    size_t wholeLength = 0;  // of which the buffer holds the first bytes (see above)
    Endpoint from;
};
// Takes one waiting datagram, never blocking, into `buffer`, cut to its size. The failure is
// Receive with the system's error number (IsWouldBlock when none was waiting).
Result<Datagram> Receive(SocketHandle socket, std::span<uint8_t> buffer);

// A socket to wait on, and whether the wait found it readable (or in error).
struct Watched {
    SocketHandle socket = kNoSocket;
    bool ready = false;
};
// Waits up to `timeout` (none: forever) for any of the sockets to become readable. Returns how
// many did, 0 when the time ran out; the failure is WaitFailed with the system's error number
// (IsInterrupted when a signal came).
Result<int> WaitReadable(std::span<Watched> sockets,
                         std::optional<std::chrono::milliseconds> timeout);

// What one thread raises and another's WaitReadable watches: readable exactly while it has been
// raised more often than lowered (an eventfd in semaphore mode; on Windows a loopback UDP socket
// that sends itself one datagram per raise).
class ThreadSignal {
public:
    ThreadSignal();
    ~ThreadSignal();
    ThreadSignal(const ThreadSignal&) = delete;
    ThreadSignal& operator=(const ThreadSignal&) = delete;

    bool Valid() const { return handle_ != kNoSocket; }
    SocketHandle Handle() const { return handle_; }
    void Raise();
    void Lower();

private:
    SocketHandle handle_ = kNoSocket;
};

// A regular file read whole while no one writes it: opened only if no other process holds a lock
// on it or has it open for writing, kept from writers while it is read, and refused when its
// size or last-write time moved meanwhile. A failure is one of the File kinds, with the system's
// error number where one says why, and the path as its detail; FileTooLarge beyond `largest`.
Result<std::vector<uint8_t>> ReadUnchangingFile(const std::string& path, uint64_t largest);

}  // namespace control
