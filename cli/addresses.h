// The devices named on the command line: IPv4 addresses or host names.
#pragma once

#include "control/device_client.h"

#include <string>
#include <vector>

namespace cli {

using control::DeviceAddress;

// Each argument is an IPv4 address or a host name looked up over IPv4. Throws UsageError for
// one that is neither, or for a device named twice.
std::vector<DeviceAddress> LookUpAddresses(const std::vector<std::string>& arguments);

}  // namespace cli
