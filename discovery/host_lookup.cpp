#include "host_lookup.h"

#include "service_ref.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace discovery {

namespace {

struct Answer {
    bool done = false;
    HostLookup result;
};

void OnAddress(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
               const char*, const sockaddr* address, uint32_t, void* context)
{
    auto& answer = *static_cast<Answer*>(context);
    if (error != kDNSServiceErr_NoError) {
        answer = {true, {error, 0}};
        return;
    }
    if (!(flags & kDNSServiceFlagsAdd) || !address || address->sa_family != AF_INET)
        return;
    answer = {
        true,
        {kDNSServiceErr_NoError, reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr}};
}

}  // namespace

HostLookup LookUpHostAddress(const std::string& hostName, int timeoutMs)
{
    Answer answer;
    DNSServiceRef ref = nullptr;
    // Interface 0: any interface, and unicast DNS where the daemon uses it.
    if (const DNSServiceErrorType error = DNSServiceGetAddrInfo(
            &ref, 0, 0, kDNSServiceProtocol_IPv4, hostName.c_str(), OnAddress, &answer);
        error != kDNSServiceErr_NoError)
        return {error, 0};
    const ServiceRef owner(ref);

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
