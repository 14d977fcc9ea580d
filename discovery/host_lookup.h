// A host name's IPv4 address through the DNS-SD daemon: the ".local" names that discovery
// lists resolve this way on a system whose name service has no mDNS module.
#pragma once

#include "control/failure_value.h"
#include "dnssd/dnssd.h"
#include "dnssd/service_ref.h"

#include <cstdint>
#include <string>

namespace dnssd {
struct AddressReply;
}

namespace discovery {

// The address in network byte order, or the daemon's failure (TimedOut when no answer came in
// time).
using HostLookup = control::Result<uint32_t>;

// Blocks for at most timeoutMs. Only IPv4 answers count.
HostLookup LookUpHostAddress(const std::string& hostName, int timeoutMs);

// The same lookup on the caller's event loop: it watches Descriptor() and calls Process() when
// it is readable, until Done(). The lookup ends when this goes.
class HostAddressLookup {
public:
    explicit HostAddressLookup(const std::string& hostName);
    HostAddressLookup(const HostAddressLookup&) = delete;
    HostAddressLookup& operator=(const HostAddressLookup&) = delete;

    int Descriptor() const;  // -1 once done
    void Process();
    bool Done() const { return done_; }
    const HostLookup& Result() const { return result_; }  // once Done()

private:
    void Take(const dnssd::AddressReply& reply);

    dnssd::ServiceRef ref_;
    bool done_ = false;
    HostLookup result_ = uint32_t{0};
};

}  // namespace discovery
