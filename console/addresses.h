// The devices named on the command line: IPv4 addresses or host names.
#pragma once

#include "failure.h"
#include "parallel.h"

#include "device/device_client.h"

#include <functional>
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
    std::string name;  // the host name given; empty for an address
};

// One argument: an IPv4 address or a host name looked up over IPv4 (a ".local" name the system
// resolver does not know is asked of avahi-daemon). A name that cannot be looked up is the
// target's failure.
Target LookUpTarget(const std::string& argument);

// The devices named, looked up several at once from the moment they are given, so that a
// device is handled as soon as its own name, and the names before it, are looked up: a name that
// takes long delays no device named before it. A device named a second time fails there; the
// others are unaffected.
class Targets {
public:
    using LookUp = std::function<Target(const std::string& argument)>;
    explicit Targets(std::vector<std::string> arguments, LookUp lookUp = LookUpTarget);
    // Targets found already (the devices of a discovery pass): nothing to look up, and one
    // address may stand for several of them.
    explicit Targets(std::vector<Target> found);
    Targets(const Targets&) = delete;
    Targets& operator=(const Targets&) = delete;

    size_t Count() const { return targets_.size(); }
    // The argument as given, for showing before it is looked up.
    const std::string& Argument(size_t index) const { return arguments_[index]; }
    // Named on the command line, by address or host name (not found by discovery).
    bool Named() const { return lookups_.has_value(); }
    // Waits for the target's lookup and those before it, which it is checked against.
    Target Await(size_t index);

private:
    std::vector<std::string> arguments_;
    std::vector<Target> targets_;  // each written once, by its lookup
    // Last, so that the lookups end before the state they write goes away.
    std::optional<ParallelRun> lookups_;
};

}  // namespace cli
