// scan: a status query to every address of one or more ranges, many in flight at a bounded
// rate, for devices that no DNS-SD announcement reaches (another subnet, a site without
// unicast DNS-SD records).
#include "commands.h"
#include "output.h"
#include "settings.h"

#include "control/control_frame.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultRate = 1000;  // datagrams a second: 13-byte queries, about 50 kB/s
constexpr uint64_t kLargestRangeWithoutForce = 65536;  // a /16
constexpr auto kReplyWait = std::chrono::seconds(3);  // the protocol's wait for a status reply
constexpr auto kProgressPeriod = 200ms;

uint32_t ParseAddress(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw UsageError("'" + text + "' is not an IPv4 address");
    return ntohl(address.s_addr);
}

// "10.20.0.0/22", "192.0.2.20-192.0.2.40" or one address; host byte order, first and last.
std::pair<uint32_t, uint32_t> ParseRange(const std::string& text)
{
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        char* end = nullptr;
        const long prefix = std::strtol(bits.c_str(), &end, 10);
        if (bits.empty() || *end != '\0' || prefix < 0 || prefix > 32)
            throw UsageError("'" + text + "' has no prefix length from 0 to 32");
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        const uint32_t network = ParseAddress(text.substr(0, slash)) & mask;
        return {network, network | ~mask};
    }
    if (const auto dash = text.find('-'); dash != std::string::npos) {
        const uint32_t first = ParseAddress(text.substr(0, dash));
        const uint32_t last = ParseAddress(text.substr(dash + 1));
        if (last < first)
            throw UsageError("'" + text + "' ends before it starts");
        return {first, last};
    }
    const uint32_t only = ParseAddress(text);
    return {only, only};
}

std::string AddressText(uint32_t address)
{
    in_addr raw{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

struct Found {
    uint32_t address;
    control::DeviceStatus status;
};

class Scanner {
public:
    Scanner(std::vector<uint32_t> addresses, int rate)
        : addresses_(std::move(addresses)), rate_(rate)
    {
    }

    // Returns the devices that answered, in address order; throws on a socket that will not open.
    std::vector<Found> Run()
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket_ < 0)
            throw std::runtime_error(std::string("cannot open a UDP socket: ") +
                                     std::strerror(errno));
        // Room for every reply of a burst.
        const int buffer = 4 << 20;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        start_ = Clock::now();
        while (next_ < addresses_.size() || !waiting_.empty()) {
            SendWhatTheRateAllows();
            WaitForReplies();
            ReceiveReplies();
            ForgetExpired();
            ShowProgress(false);
        }
        ShowProgress(true);
        ::close(socket_);
        std::vector<Found> found;
        for (const auto& [address, status] : answered_)
            found.push_back({address, status});
        return found;
    }

private:
    Clock::time_point NextSendTime() const
    {
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(double(next_) / rate_));
    }

    void SendWhatTheRateAllows()
    {
        const control::Bytes query = control::StatusQueryFrame();
        const auto now = Clock::now();
        while (next_ < addresses_.size() && NextSendTime() <= now) {
            const uint32_t address = addresses_[next_++];
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(control::kControlPort);
            peer.sin_addr.s_addr = htonl(address);
            // An address that cannot be sent to (a broadcast address) simply never answers.
            if (::sendto(socket_, query.data(), query.size(), 0,
                         reinterpret_cast<const sockaddr*>(&peer), sizeof peer) >= 0) {
                waiting_.push_back({address, now + kReplyWait});
                asked_.insert(address);
            }
        }
    }

    void WaitForReplies()
    {
        auto until = waiting_.empty() ? Clock::time_point::max() : waiting_.front().deadline;
        if (next_ < addresses_.size())
            until = std::min(until, NextSendTime());
        if (ProgressOnTerminal())
            until = std::min(until, lastProgress_ + kProgressPeriod);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd readable{socket_, POLLIN, 0};
        ::poll(&readable, 1, int(std::clamp<int64_t>(wait.count(), 0, 1000)));
    }

    void ReceiveReplies()
    {
        uint8_t buffer[1500];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(socket_, buffer, sizeof buffer, 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                continue;  // an ICMP error of an earlier send: that address is silent
            }
            const uint32_t address = ntohl(from.sin_addr.s_addr);
            // Only the control port of an address that was asked and has not yet answered.
            if (from.sin_family != AF_INET || ntohs(from.sin_port) != control::kControlPort ||
                !asked_.count(address) || answered_.count(address) || expired_.count(address))
                continue;
            // Anything but a status reply (junk, a short datagram, another service's answer)
            // is no device.
            const std::span<const uint8_t> reply(buffer, size_t(length));
            if (control::IsWellShapedStatusReply(reply))
                answered_.emplace(address, *control::DecodeStatusReply(reply));
        }
    }

    void ForgetExpired()
    {
        const auto now = Clock::now();
        while (!waiting_.empty() &&
               (waiting_.front().deadline <= now || answered_.count(waiting_.front().address))) {
            if (!answered_.count(waiting_.front().address))
                expired_.insert(waiting_.front().address);
            waiting_.pop_front();
        }
    }

    void ShowProgress(bool last)
    {
        if (!ProgressOnTerminal())
            return;
        const auto now = Clock::now();
        if (!last && now - lastProgress_ < kProgressPeriod)
            return;
        lastProgress_ = now;
        std::fprintf(stderr, "\rscanned %zu of %zu addresses, %zu device%s found", next_,
                     addresses_.size(), answered_.size(), answered_.size() == 1 ? "" : "s");
        if (last)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    struct Waiting {
        uint32_t address;
        Clock::time_point deadline;
    };

    const std::vector<uint32_t> addresses_;
    const int rate_;
    int socket_ = -1;
    size_t next_ = 0;
    Clock::time_point start_;
    Clock::time_point lastProgress_;
    std::deque<Waiting> waiting_;  // in send order, so in deadline order
    std::set<uint32_t> asked_;
    std::set<uint32_t> expired_;
    std::map<uint32_t, control::DeviceStatus> answered_;
};

int RunScan(const Arguments& arguments)
{
    if (arguments.positional.empty())
        throw UsageError("scan needs at least one range, such as 192.0.2.0/24");
    const int rate = WholeNumberOption(arguments, "--rate", kDefaultRate, 1, 100000);
    std::vector<uint32_t> addresses;
    for (const std::string& text : arguments.positional) {
        const auto [first, last] = ParseRange(text);
        const uint64_t size = uint64_t(last) - first + 1;
        if (size > kLargestRangeWithoutForce && !arguments.Has("--force"))
            throw UsageError("'" + text + "' holds " + std::to_string(size) +
                             " addresses, more than a /16; give --force to scan it");
        for (uint64_t address = first; address <= last; ++address)
            addresses.push_back(uint32_t(address));
    }
    std::ranges::sort(addresses);
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

    std::vector<Found> found;
    try {
        found = Scanner(std::move(addresses), rate).Run();
    } catch (const std::runtime_error& error) {
        PrintFailure(error.what());
        if (Mode().json)
            PrintJson(QJsonArray());
        return kExitDeviceFailed;
    }

    if (arguments.Has("--json")) {
        QJsonArray devices;
        for (const Found& device : found) {
            QJsonObject entry = ModelJson(device.status.modelCode);
            entry.insert("address", QString::fromStdString(AddressText(device.address)));
            entry.insert("firmware", QString::fromLatin1(device.status.firmwareVersion));
            devices.append(entry);
        }
        PrintJson(devices);
    } else if (TextResults()) {
        for (const Found& device : found)
            PrintOut(AddressText(device.address) + '\t' + ModelText(device.status.modelCode) +
                     '\t' + device.status.firmwareVersion);
    }
    return kExitSuccess;
}

constexpr OptionSpec kScanOptions[] = {{"--rate", true}, {"--force", false}};

}  // namespace

const Command kScanCommand{
    "scan", "find devices by asking every address of a range",
    "Usage: kivoip scan RANGE... [--rate PER_SECOND] [--force] [--json] [--quiet]\n"
    "\n"
    "Sends the status query to every address of the ranges and lists each device that answers\n"
    "with a status reply: address, model and firmware version, separated by tabs, in address\n"
    "order; a model code none of the models reports is shown as 'unknown model (code N)'. For\n"
    "devices that DNS-SD does not reach, such as those on another subnet.\n"
    "\n"
    "RANGE is a network (10.20.0.0/22), a span (192.0.2.20-192.0.2.40) or one address.\n"
    "Many queries are in flight at once; each address is given 3 s to answer.\n"
    "\n"
    "  --rate PER_SECOND  queries sent a second (default 1000)\n"
    "  --force            scan ranges of more than 65,536 addresses (a /16)\n"
    "  --json             a JSON array of {address, model, modelCode, firmware}; model is null\n"
    "                     for a code none of the models reports\n"
    "  --quiet            print errors only\n"
    "\n"
    "Progress goes to standard error when it is a terminal, unless --json or --quiet.\n"
    "\n"
    "Exit status: 0 when the scan ran (even if no device answered), 1 when it could not run,\n"
    "2 for bad arguments.\n",
    kScanOptions, RunScan};

}  // namespace cli
