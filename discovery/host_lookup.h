// A host name's IPv4 address through the DNS-SD daemon: the ".local" names that discovery
// lists resolve this way on a system whose name service has no mDNS module.
#pragma once

#include "dnssd/dnssd.h"

#include <cstdint>
#include <string>

namespace discovery {

struct HostLookup {
    DNSServiceErrorType error = kDNSServiceErr_NoError;  // Timeout when no answer came in time
    uint32_t addressNetworkOrder = 0;  // when error is NoError
};

// Blocks for at most timeoutMs. Only IPv4 answers count.
HostLookup LookUpHostAddress(const std::string& hostName, int timeoutMs);

}  // namespace discovery
