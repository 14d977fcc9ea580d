/*
 * Finds a host name's IPv4 address with an asynchronous DNS-SD query whose callback stores the
 * outcome. The blocking function drives the same object as an event loop would, polling its
 * descriptor until it is done or the deadline passes.
 */
#include "host_lookup.h"

#include "dnssd_failure.h"
#include "dnssd/replies.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace discovery {

HostAddressLookup::HostAddressLookup(const std::string& hostName)
{
    DNSServiceRef ref = nullptr;
    // Interface 0: any interface, and unicast DNS where the daemon uses it.
    if (const DNSServiceErrorType error =
            DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4, hostName.c_str(),
                                  dnssd::AddressCallback<&HostAddressLookup::Take>, this);
        error != kDNSServiceErr_NoError) {
        // A query that cannot start is done at once, so the null reference is never polled or
        // processed.
        done_ = true;
        result_ = DnssdFailure(error);
        return;
    }
    ref_.reset(ref);
}

int HostAddressLookup::Descriptor() const { return done_ ? -1 : DNSServiceRefSockFD(ref_.get()); }

void HostAddressLookup::Process()
{
    if (done_)
        return;
    if (const DNSServiceErrorType error = DNSServiceProcessResult(ref_.get());
        error != kDNSServiceErr_NoError) {
        done_ = true;
        result_ = DnssdFailure(error);
    }
}

void HostAddressLookup::Take(const dnssd::AddressReply& reply)
{
    if (reply.error != kDNSServiceErr_NoError) {
        done_ = true;
        result_ = DnssdFailure(reply.error);
        return;
    }
    // A removal or a reply without an IPv4 address leaves the lookup open for a later answer.
    if (!(reply.flags & kDNSServiceFlagsAdd) || !reply.ipv4)
        return;
    done_ = true;
    result_ = reply.ipv4->s_addr;
}

HostLookup LookUpHostAddress(const std::string& hostName, int timeoutMs)
{
    HostAddressLookup lookup(hostName);
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that wakes which settle nothing do not lengthen the wait: of 1000 ms, a wake
    // after 300 leaves the next poll at most 700.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!lookup.Done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return DnssdFailure(kDNSServiceErr_Timeout);
        pollfd watched{lookup.Descriptor(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return DnssdFailure(kDNSServiceErr_Unknown);
        if (ready > 0)
            lookup.Process();
    }
    return lookup.Result();
}

}  // namespace discovery
