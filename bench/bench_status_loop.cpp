// The bare loop that bench_monitor puts beside the exporter: one UDP socket, the 13-byte status
// query to every address at the poller's pace (one a millisecond), every reply taken as it comes,
// the round repeated each interval. No Qt, no event loop, no decoding: the least a poll can cost.
//   bench_status_loop INTERVAL_SECONDS ROUNDS FIRST-LAST...
// After ROUNDS rounds it keeps taking datagrams until SIGTERM, so that it can be measured alive.
// Prints the replies of each round on standard error when stopped.
#include "control/control_frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopped = 0;
void OnStop(int) { stopped = 1; }

long long NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// "a.b.c.d-e.f.g.h" or one address, in host byte order.
bool AddSpan(const char* text, std::vector<uint32_t>& addresses)
{
    std::string first = text, last = text;
    if (const char* dash = std::strchr(text, '-')) {
        first.assign(text, dash);
        last = dash + 1;
    }
    in_addr a{}, b{};
    if (inet_pton(AF_INET, first.c_str(), &a) != 1 || inet_pton(AF_INET, last.c_str(), &b) != 1)
        return false;
    for (uint32_t address = ntohl(a.s_addr); address <= ntohl(b.s_addr); ++address)
        addresses.push_back(address);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_status_loop INTERVAL_SECONDS ROUNDS FIRST-LAST...\n");
        return 2;
    }
    const long long interval = std::atoll(argv[1]) * 1000000000LL;
    const int rounds = std::atoi(argv[2]);
    std::vector<uint32_t> addresses;
    for (int i = 3; i < argc; ++i)
        if (!AddSpan(argv[i], addresses))
            return 2;
    std::signal(SIGTERM, OnStop);
    std::signal(SIGINT, OnStop);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const control::Bytes query = control::StatusQueryFrame();
    constexpr long long kSpacing = 1000000;  // 1,000 queries a second, as the poller

    std::vector<int> replies(size_t(rounds), 0);
    int round = -1;
    // Takes every datagram waiting, or waits for one until the deadline.
    const auto receiveUntil = [&](long long deadline) {
        while (!stopped) {
            uint8_t reply[1500];
            while (recv(fd, reply, sizeof reply, 0) >= 0)
                if (round >= 0 && round < rounds)
                    ++replies[size_t(round)];
            const long long left = deadline - NowNs();
            if (left <= 0)
                return;
            pollfd readable{fd, POLLIN, 0};
            const timespec wait{time_t(left / 1000000000LL), long(left % 1000000000LL)};
            ppoll(&readable, 1, &wait, nullptr);
        }
    };

    const long long start = NowNs();
    for (round = 0; round < rounds && !stopped; ++round) {
        const long long roundStart = start + round * interval;
        receiveUntil(roundStart);
        for (size_t i = 0; i < addresses.size() && !stopped; ++i) {
            receiveUntil(roundStart + static_cast<long long>(i) * kSpacing);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(control::kControlPort);
            peer.sin_addr.s_addr = htonl(addresses[i]);
            sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                   sizeof peer);
        }
        receiveUntil(start + (round + 1) * interval);
    }
    while (!stopped)
        sleep(1);  // ends early on the signal
    for (int r = 0; r < rounds; ++r)
        std::fprintf(stderr, "%d%s", replies[size_t(r)], r + 1 < rounds ? " " : "\n");
    close(fd);
    return 0;
}
