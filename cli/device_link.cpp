/*
 * Resolves device arguments to addresses, and runs request and reply exchanges with one device
 * over its control channel. A failing step stores its text in error_ and returns false, an empty
 * optional or a non-positive wait result, so callers read Error() after a failure. Exchange takes
 * the first datagram that arrives, whereas ReadStatusBack goes through AwaitStatus, which passes
 * over datagrams that are not the wanted status. A success leaves the earlier error text in place.
 */
#include "device_link.h"

#include "arguments.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace cli {

namespace {
DeviceAddress LookUp(const std::string& text)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (error != 0 || !found)
        throw UsageError("'" + text + "' is neither an IPv4 address nor a known host name (" +
                         ::gai_strerror(error) + ")");
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ipv4->sin_addr, dotted, sizeof dotted);
    return {dotted, ipv4->sin_addr.s_addr};
}
}  // namespace

// The first bad or repeated argument throws and ends the whole lookup, so a returned list is
// complete, in argument order and free of duplicates.
std::vector<DeviceAddress> LookUpAddresses(const std::vector<std::string>& arguments)
{
    std::vector<DeviceAddress> addresses;
    for (const std::string& argument : arguments) {
        DeviceAddress address = LookUp(argument);
        for (const DeviceAddress& earlier : addresses)
            if (earlier.networkOrder == address.networkOrder)
                throw UsageError("device " + address.text + " is named twice");
        addresses.push_back(std::move(address));
    }
    return addresses;
}

bool DeviceLink::Open()
{
    if (const int error = channel_.Open(address_.networkOrder); error != 0) {
        error_ = control::ConnectionErrorText(error, Address());
        return false;
    }
    return true;
}

// The channel's result is passed on unchanged: above zero a reply is waiting, zero is a time-out
// and below zero the wait failed.
int DeviceLink::WaitForReply(int timeoutSeconds)
{
    const int result = channel_.WaitForReply(timeoutSeconds);
    if (result <= 0)
        error_ = control::WaitFailedText(result, Address());
    return result;
}

bool DeviceLink::ReceiveReply()
{
    if (channel_.Receive() < 0) {
        error_ = control::ConnectionErrorText(channel_.LastError(), Address());
        return false;
    }
    return true;
}

bool DeviceLink::Exchange(std::span<const uint8_t> frame)
{
    // An open channel is reused, so several exchanges can follow one another without a new Open.
    if (!channel_.IsOpen() && !Open())
        return false;
    channel_.Send(frame);
    return WaitForReply(control::kCommandTimeoutSeconds) > 0 && ReceiveReply();
}

std::optional<control::DeviceStatus> DeviceLink::QueryStatus()
{
    if (!Exchange(control::StatusQueryFrame()))
        return std::nullopt;
    auto status = control::DecodeStatusReply(channel_.Reply());
    if (!status)
        error_ = control::IncompleteStatusText(Address());
    return status;
}

std::optional<control::DeviceStatus> DeviceLink::ReadStatusBack()
{
    if (!channel_.IsOpen() && !Open())
        return std::nullopt;
    channel_.Send(control::StatusQueryFrame());
    return AwaitStatus(std::chrono::steady_clock::now() +
                       std::chrono::seconds(control::kCommandTimeoutSeconds));
}

// The channel must be open and the query sent beforehand; nothing is sent here.
std::optional<control::DeviceStatus> DeviceLink::AwaitStatus(
    std::chrono::steady_clock::time_point deadline, std::optional<int> modelCode)
{
    bool answered = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew on each pass, so stray datagrams cannot stretch the
        // wait past the deadline. Less than a millisecond left rounds down to zero and counts as a
        // time-out without another wait.
        const int waited = left.count() > 0 ? channel_.WaitForReplyMs(int(left.count())) : 0;
        if (waited <= 0) {
            // A device that sent something, but not the wanted status, gets a different text from
            // one that stayed silent.
            error_ = answered && waited == 0 ? "No status reply from " + Address()
                                             : control::WaitFailedText(waited, Address());
            return std::nullopt;
        }
        if (!ReceiveReply())
            return std::nullopt;
        answered = true;
        // The shape is checked before decoding, so a late reply to an earlier request is dropped
        // and the loop waits again.
        if (!control::IsWellShapedStatusReply(channel_.Reply()))
            continue;
        auto status = control::DecodeStatusReply(channel_.Reply());
        if (!modelCode || status->modelCode == *modelCode)
            return status;
    }
}

}  // namespace cli
