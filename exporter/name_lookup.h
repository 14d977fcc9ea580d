// Host names' IPv4 addresses looked up on the caller's event loop, for the probes: through c-ares
// (the system's /etc/hosts and resolv.conf), each lookup on a channel of its own so that it ends
// at its deadline, its queries and sockets with it, whatever the resolver's own waits. A ".local"
// name the resolver does not know is asked of avahi-daemon (multicast DNS) in the time left.
#pragma once

#include "control/failure_value.h"
#include "device/address_ranges.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <string>

namespace exporter {

using LookupClock = std::chrono::steady_clock;
// The name's address, or why there is none: NameNotFound, or TimedOut when the deadline came
// first.
using LookupResult = control::Result<device::Ipv4>;

class NameLookups {
public:
    NameLookups();
    // Ends every lookup under way; their `done` is not called.
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // `done` is called once, from the event loop (never from within this call), by `deadline`.
    void LookUp(const std::string& name, LookupClock::time_point deadline,
                std::function<void(LookupResult)> done);

private:
    QObject home_;  // the lookups under way are its children
};

}  // namespace exporter
