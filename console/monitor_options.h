// The devices and interval that kivoip watch and the exporter keep in view, as their command
// lines give them.
#pragma once

#include "arguments.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct NamedDevice {
    uint32_t address;  // host byte order
    std::string name;  // as given when it was a host name; empty for an address or range
    bool alone;  // named by itself, not as one address of a range
};

struct MonitorOptions {
    std::vector<NamedDevice> devices;
    std::chrono::seconds interval;
};
// The device selection and interval of watch and exporter. Names that cannot be looked up are
// reported on standard error and left out; throws UsageError for a bad command line.
MonitorOptions MonitorOptionsFrom(const Arguments& arguments);

}  // namespace cli
