// A peer on a device address's control port that answers each query its own wrong way, for the
// tests of what the programs take for a device's answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace testrig {

inline int BoundSocket(const char* address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void SendFrom(int fd, const sockaddr_in& to, const std::vector<uint8_t>& bytes)
{
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// `answer` sends from whatever socket it likes.
class HostilePeer {
public:
    using Answer = std::function<void(int listening, const sockaddr_in& asker)>;
    HostilePeer(const char* address, Answer answer)
        : fd_(BoundSocket(address, 39030)), answer_(std::move(answer)), thread_([this] { Serve(); })
    {
    }
    // Answers every query with the same datagram.
    HostilePeer(const char* address, std::vector<uint8_t> reply)
        : HostilePeer(address, [reply = std::move(reply)](int fd, const sockaddr_in& asker) {
              SendFrom(fd, asker, reply);
          })
    {
    }
    ~HostilePeer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool Listening() const { return fd_ >= 0; }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            uint8_t query[64];
            sockaddr_in asker{};
            socklen_t length = sizeof asker;
            if (::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&asker),
                           &length) >= 0)
                answer_(fd_, asker);
        }
    }

    int fd_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testrig
