// scan: a status query to every address of one or more ranges, many in flight at a bounded
// rate, for devices that no DNS-SD announcement reaches (another subnet, a site without
// unicast DNS-SD records).
#include "address_range.h"
#include "commands.h"
#include "output.h"
#include "settings.h"

#include "control/control_frame.h"
#include "control/owned_descriptor.h"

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
constexpr uint64_t kLargestScanWithoutForce = 65536;  // a /16
constexpr auto kReplyWait = std::chrono::seconds(3);  // the protocol's wait for a status reply
constexpr auto kProgressPeriod = 200ms;

// Multicast (224.0.0.0/4), then the reserved block and the broadcast address (240.0.0.0/4): no
// device answers a query sent there, and some of it cannot be sent to at all.
constexpr uint32_t kFirstUnscannable = 0xE0000000;

// A range as watch and the exporter read it too; a host name is no range, and neither is the
// whole address space.
AddressRange ParseRange(const std::string& text)
{
    const auto range = ParseAddressRange(text);
    if (!range)
        throw UsageError("'" + text + "' is not an IPv4 address, network or span");
    if (range->first == 0 && range->last == ~uint32_t(0))
        throw UsageError("'" + text + "' is every IPv4 address; give the networks to scan");
    return *range;
}

// Each range checked, then the ranges sorted and joined where they meet or overlap, so that each
// address is asked once, in address order.
uint64_t AddressCount(const std::vector<AddressRange>& ranges)
{
    uint64_t count = 0;
    for (const AddressRange& range : ranges)
        count += range.Size();
    return count;
}

std::vector<AddressRange> RangesToScan(const std::vector<std::string>& texts)
{
    std::vector<AddressRange> ranges;
    for (const std::string& text : texts) {
        const AddressRange range = ParseRange(text);
        if (range.last >= kFirstUnscannable)
            throw UsageError("'" + text +
                             "' reaches into 224.0.0.0-255.255.255.255 (multicast, reserved and "
                             "broadcast addresses), where no device can answer");
        ranges.push_back(range);
    }
    std::ranges::sort(ranges, {}, &AddressRange::first);
    std::vector<AddressRange> joined;
    for (const AddressRange& range : ranges) {
        if (!joined.empty() && uint64_t(range.first) <= uint64_t(joined.back().last) + 1)
            joined.back().last = std::max(joined.back().last, range.last);
        else
            joined.push_back(range);
    }
    return joined;
}

struct Found {
    uint32_t address;
    control::DeviceStatus status;
};

class Scanner {
public:
    // The addresses are walked as they are sent: memory holds the queries in flight and the
    // devices found, whatever the size of the ranges.
    Scanner(std::vector<AddressRange> ranges, int rate)
        : ranges_(std::move(ranges)), rate_(rate), total_(AddressCount(ranges_))
    {
    }

    // Returns the devices that answered, in address order; throws on a socket that will not open.
    std::vector<Found> Run()
    {
        socket_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket_.IsOpen())
            throw std::runtime_error(std::string("cannot open a UDP socket: ") +
                                     std::strerror(errno));
        // Room for every reply of a burst.
        const int buffer = 4 << 20;
        ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        start_ = Clock::now();
        while (sent_ < total_ || !waiting_.empty()) {
            SendWhatTheRateAllows();
            WaitForReplies();
            ReceiveReplies();
            ForgetExpired();
            ShowProgress(false);
        }
        ShowProgress(true);
        socket_.Reset();
        std::vector<Found> found;
        for (const auto& [address, status] : answered_)
            found.push_back({address, status});
        return found;
    }

private:
    Clock::time_point NextSendTime() const
    {
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(double(sent_) / rate_));
    }

    void SendWhatTheRateAllows()
    {
        const control::Bytes query = control::StatusQueryFrame();
        const auto now = Clock::now();
        while (sent_ < total_ && NextSendTime() <= now) {
            const uint32_t address = NextAddress();
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(control::kControlPort);
            peer.sin_addr.s_addr = htonl(address);
            // An address that cannot be sent to (a broadcast address) simply never answers.
            if (::sendto(socket_.Get(), query.data(), query.size(), 0,
                         reinterpret_cast<const sockaddr*>(&peer), sizeof peer) >= 0) {
                waiting_.push_back({address, now + kReplyWait});
                inFlight_.insert(address);
            }
        }
    }

    uint32_t NextAddress()
    {
        const AddressRange& range = ranges_[rangeIndex_];
        const uint32_t address = range.first + offset_;
        ++sent_;
        if (address == range.last) {
            ++rangeIndex_;
            offset_ = 0;
        } else {
            ++offset_;
        }
        return address;
    }

    void WaitForReplies()
    {
        auto until = waiting_.empty() ? Clock::time_point::max() : waiting_.front().deadline;
        if (sent_ < total_)
            until = std::min(until, NextSendTime());
        if (ProgressOnTerminal())
            until = std::min(until, lastProgress_ + kProgressPeriod);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd readable{socket_.Get(), POLLIN, 0};
        ::poll(&readable, 1, int(std::clamp<int64_t>(wait.count(), 0, 1000)));
    }

    void ReceiveReplies()
    {
        uint8_t buffer[1500];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(socket_.Get(), buffer, sizeof buffer, 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                continue;  // an ICMP error of an earlier send: that address is silent
            }
            const uint32_t address = ntohl(from.sin_addr.s_addr);
            // Only the control port of an address asked, within its wait, that has not answered.
            if (from.sin_family != AF_INET || ntohs(from.sin_port) != control::kControlPort ||
                !inFlight_.count(address))
                continue;
            // Anything but a status reply (junk, a short datagram) is no device. The reply's
            // first bytes are not defined, so another service's answer may still pass; its
            // model code then shows it as no model of the three.
            const std::span<const uint8_t> reply(buffer, size_t(length));
            if (control::IsWellShapedStatusReply(reply)) {
                answered_.emplace(address, *control::DecodeStatusReply(reply));
                inFlight_.erase(address);
            }
        }
    }

    void ForgetExpired()
    {
        const auto now = Clock::now();
        while (!waiting_.empty() &&
               (waiting_.front().deadline <= now || !inFlight_.count(waiting_.front().address))) {
            inFlight_.erase(waiting_.front().address);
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
        std::fprintf(stderr, "\rscanned %llu of %llu addresses, %zu device%s found",
                     static_cast<unsigned long long>(sent_),
                     static_cast<unsigned long long>(total_), answered_.size(),
                     answered_.size() == 1 ? "" : "s");
        if (last)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    struct Waiting {
        uint32_t address;
        Clock::time_point deadline;
    };

    const std::vector<AddressRange> ranges_;
    const int rate_;
    const uint64_t total_;
    control::OwnedDescriptor socket_;
    uint64_t sent_ = 0;
    size_t rangeIndex_ = 0;  // where the next address is
    uint32_t offset_ = 0;
    Clock::time_point start_;
    Clock::time_point lastProgress_;
    std::deque<Waiting> waiting_;  // in send order, so in deadline order
    std::set<uint32_t> inFlight_;  // asked, within their wait, not answered
    std::map<uint32_t, control::DeviceStatus> answered_;
};

int RunScan(const Arguments& arguments)
{
    if (arguments.positional.empty())
        throw UsageError("scan needs at least one range, such as 192.0.2.0/24");
    const int rate = WholeNumberOption(arguments, "--rate", kDefaultRate, 1, 100000);
    std::vector<AddressRange> ranges = RangesToScan(arguments.positional);
    const uint64_t total = AddressCount(ranges);
    if (total > kLargestScanWithoutForce && !arguments.Has("--force"))
        throw UsageError("the ranges hold " + std::to_string(total) +
                         " addresses, more than a /16; give --force to scan them");

    std::vector<Found> found;
    try {
        found = Scanner(std::move(ranges), rate).Run();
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
            entry.insert("address", QString::fromStdString(DottedAddress(device.address)));
            entry.insert("firmware", FirmwareJson(device.status.firmwareVersion));
            devices.append(entry);
        }
        PrintJson(devices);
    } else if (TextResults()) {
        for (const Found& device : found)
            PrintOut(DottedAddress(device.address) + '\t' + ModelText(device.status.modelCode) +
                     '\t' + Printable(device.status.firmwareVersion));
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
    "RANGE is a network (10.20.0.0/22), a span (192.0.2.20-192.0.2.40) or one address, below\n"
    "224.0.0.0 (multicast, reserved and broadcast addresses are refused); an address in\n"
    "several ranges is asked once.\n"
    "Many queries are in flight at once; each address is given 3 s to answer.\n"
    "\n"
    "  --rate PER_SECOND  queries sent a second (default 1000)\n"
    "  --force            scan more than 65,536 addresses (a /16), all ranges together\n"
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
