// One device reached by address: its own control channel, the exchanges the commands make, and
// the window's texts for what goes wrong.
#pragma once

#include "control/control_channel.h"
#include "control/control_frame.h"
#include "control/exchange_texts.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

struct DeviceAddress {
    std::string text;  // dotted IPv4
    uint32_t networkOrder;
};

// Each argument is an IPv4 address or a host name looked up over IPv4. Throws UsageError for
// one that is neither, or for a device named twice.
std::vector<DeviceAddress> LookUpAddresses(const std::vector<std::string>& arguments);

class DeviceLink {
public:
    explicit DeviceLink(DeviceAddress address) : address_(std::move(address)) {}

    const std::string& Address() const { return address_.text; }
    control::ControlChannel& Channel() { return channel_; }
    // The text for the latest failure, in the window's words.
    const std::string& Error() const { return error_; }

    bool Open();
    // The channel's wait; a time-out or failed wait is recorded as the window reports it.
    int WaitForReply(int timeoutSeconds);
    // Opens the channel if need be, sends, waits up to 3 s and takes the reply whatever it
    // holds.
    bool Exchange(std::span<const uint8_t> frame);
    std::optional<control::DeviceStatus> QueryStatus();

    // For a status that confirms something: sends the status query and waits up to 3 s for a
    // well-shaped status reply; any other datagram is no answer to it (a late reply to an
    // earlier request) and the wait goes on.
    std::optional<control::DeviceStatus> ReadStatusBack();
    // Waits until `deadline` for a well-shaped status reply to a query already sent, of the
    // model `modelCode` when one is given.
    std::optional<control::DeviceStatus> AwaitStatus(std::chrono::steady_clock::time_point deadline,
                                                     std::optional<int> modelCode = std::nullopt);

private:
    bool ReceiveReply();

    DeviceAddress address_;
    control::ControlChannel channel_;
    std::string error_;
};

}  // namespace cli
