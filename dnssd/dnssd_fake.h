// A scripted DNS-SD back end for unit tests of the discovery engine. It implements the calls of
// dnssd.h with real descriptors (one eventfd per operation, readable exactly while a reply is
// queued for it); the test decides which replies each operation gets.
#pragma once

#include "dnssd.h"

#include <string>
#include <vector>

namespace dnssd_fake {

enum class Kind { Browse, Resolve, GetAddrInfo };

struct Operation {
    Kind kind;
    DNSServiceFlags flags;
    uint32_t interfaceIndex;
    std::string name;  // instance name (resolve) or host name (address lookup)
    std::string regtype;  // browse and resolve
    std::string domain;  // browse and resolve
    DNSServiceProtocol protocol;  // address lookup
    DNSServiceRef ref;
    bool deallocated = false;
};

// Forgets every operation (deallocating what is still live) and every scripted start error.
void Reset();

// Every operation started since Reset(), in start order; deallocated ones stay listed.
const std::vector<Operation>& Operations();
int LiveOperationCount();

// The next start call of this kind fails with the error (once).
void FailNextStart(Kind kind, DNSServiceErrorType error);

// Queue one reply for the operation at index `op` of Operations(); its descriptor becomes
// readable. Replies go out in queue order, one per DNSServiceProcessResult.
void QueueBrowseReply(size_t op, DNSServiceFlags flags, uint32_t interfaceIndex,
                      DNSServiceErrorType error, const std::string& name,
                      const std::string& regtype, const std::string& domain);
void QueueResolveReply(size_t op, DNSServiceFlags flags, uint32_t interfaceIndex,
                       DNSServiceErrorType error, const std::string& fullname,
                       const std::string& hostTarget, uint16_t port);
// address is dotted IPv4 text; it is delivered as a sockaddr_in.
void QueueAddrReply(size_t op, DNSServiceFlags flags, uint32_t interfaceIndex,
                    DNSServiceErrorType error, const std::string& hostname,
                    const std::string& address);

// Number of replies still queued for the operation.
size_t PendingReplies(size_t op);

}  // namespace dnssd_fake
