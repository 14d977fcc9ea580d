/*
 * Builds one flat device list from the parsed command line: addresses and ranges are expanded
 * first, then host names are looked up and appended, so names come after all addresses whatever
 * their order when typed.
 */
#include "monitor_options.h"

#include "address_range.h"
#include "addresses.h"
#include "output.h"

#include "device/address_ranges.h"

namespace cli {

namespace {

constexpr int kDefaultIntervalSeconds = 10;

}  // namespace

MonitorOptions MonitorOptionsFrom(const Arguments& arguments)
{
    MonitorOptions options{{},
                           std::chrono::seconds(WholeNumberOption(
                               arguments, "--interval", kDefaultIntervalSeconds, 1, 86400))};
    const RequestedAddresses requested = ReadAddresses(arguments.positional, HostNames::Taken);
    for (device::AddressWalk walk(requested.ranges.Joined()); !walk.Done();) {
        const device::Ipv4 address = walk.Next();
        // An address given by itself counts as alone even when a range covers it too.
        options.devices.push_back({address, {}, requested.alone.contains(address)});
    }
    const std::vector<std::string>& names = requested.names;
    Targets targets(names);
    for (size_t i = 0; i < targets.Count(); ++i) {
        // Result i belongs to names[i], which pairs the address with the name as typed.
        const Target target = targets.Await(i);
        if (target.failure)
            PrintError(ProgramName() + ": " + Printable(target.shown) + ": " +
                       target.failure->reason);
        else
            options.devices.push_back({target.address->address, names[i], true});
    }
    return options;
}

}  // namespace cli
