// The devices named on the command line: IPv4 addresses or host names.
#pragma once

#include "failure.h"

#include "device/device_client.h"

#include <optional>
#include <string>
#include <vector>

namespace cli {

using device::DeviceAddress;

// One device argument: its address, or why it has none to be reached at.
struct Target {
    std::string shown;  // the dotted address once looked up, the argument as given otherwise
    std::optional<DeviceAddress> address;
    std::optional<Failure> failure;
};

// Each argument is an IPv4 address or a host name looked up over IPv4 (a ".local" name the
// system resolver does not know is asked of avahi-daemon). A name that cannot be looked up, and
// a device named a second time, is that target's failure; the others are unaffected.
std::vector<Target> LookUpTargets(const std::vector<std::string>& arguments);

}  // namespace cli
