#include "host_lookup.h"

#include "dnssd/replies.h"
#include "dnssd/service_ref.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace discovery {

namespace {

struct Answer {
    void Take(const dnssd::AddressReply& reply)
    {
        if (reply.error != kDNSServiceErr_NoError) {
            *this = {true, {reply.error, 0}};
            return;
        }
        if (!(reply.flags & kDNSServiceFlagsAdd) || !reply.ipv4)
            return;
        *this = {true, {kDNSServiceErr_NoError, reply.ipv4->s_addr}};
    }

    bool done = false;
    HostLookup result;
};

}  // namespace

HostLookup LookUpHostAddress(const std::string& hostName, int timeoutMs)
{
    Answer answer;
    DNSServiceRef ref = nullptr;
    // Interface 0: any interface, and unicast DNS where the daemon uses it.
    if (const DNSServiceErrorType error =
            DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4, hostName.c_str(),
                                  dnssd::AddressCallback<&Answer::Take>, &answer);
        error != kDNSServiceErr_NoError)
        return {error, 0};
    const dnssd::ServiceRef owner(ref);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!answer.done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return {kDNSServiceErr_Timeout, 0};
        pollfd watched{DNSServiceRefSockFD(ref), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return {kDNSServiceErr_Unknown, 0};
        if (ready > 0) {
            if (const DNSServiceErrorType error = DNSServiceProcessResult(ref);
                error != kDNSServiceErr_NoError)
                return {error, 0};
        }
    }
    return answer.result;
}

}  // namespace discovery
