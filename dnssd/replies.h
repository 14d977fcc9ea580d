// The replies of dnssd.h's operations as one value each, and the C callbacks that hand such a
// value to a member function of the object given as the operation's context:
//   DNSServiceBrowse(&ref, 0, 0, type, "", dnssd::BrowseCallback<&Engine::OnBrowse>, this);
#pragma once

#include "dnssd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace dnssd {

struct BrowseReply {
    DNSServiceRef ref;
    DNSServiceFlags flags;
    uint32_t interfaceIndex;
    DNSServiceErrorType error;
    const char* name;
    const char* type;
    const char* domain;
};

struct ResolveReply {
    DNSServiceRef ref;
    DNSServiceFlags flags;
    uint32_t interfaceIndex;
    DNSServiceErrorType error;
    const char* hostTarget;
};

struct AddressReply {
    DNSServiceRef ref;
    DNSServiceFlags flags;
    uint32_t interfaceIndex;
    DNSServiceErrorType error;
    const char* hostName;
    std::optional<in_addr> ipv4;  // none for an address of another family, or none at all
};

// The IPv4 address of a socket address; none for any other family.
inline std::optional<in_addr> Ipv4Of(const sockaddr* address)
{
    if (!address || address->sa_family != AF_INET)
        return std::nullopt;
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
}

template <typename Handler> struct HandlerOwner;
template <typename Owner, typename Reply> struct HandlerOwner<void (Owner::*)(const Reply&)> {
    using Type = Owner;
};

template <auto Handle>
void BrowseCallback(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                    DNSServiceErrorType error, const char* name, const char* type,
                    const char* domain, void* context)
{
    using Owner = typename HandlerOwner<decltype(Handle)>::Type;
    (static_cast<Owner*>(context)->*Handle)(
        BrowseReply{ref, flags, interfaceIndex, error, name, type, domain});
}

template <auto Handle>
void ResolveCallback(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                     DNSServiceErrorType error, const char* /*fullName*/, const char* hostTarget,
                     uint16_t /*port*/, uint16_t /*txtLength*/, const unsigned char* /*txtRecord*/,
                     void* context)
{
    using Owner = typename HandlerOwner<decltype(Handle)>::Type;
    (static_cast<Owner*>(context)->*Handle)(
        ResolveReply{ref, flags, interfaceIndex, error, hostTarget});
}

template <auto Handle>
void AddressCallback(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                     DNSServiceErrorType error, const char* hostName, const sockaddr* address,
                     uint32_t /*ttl*/, void* context)
{
    using Owner = typename HandlerOwner<decltype(Handle)>::Type;
    (static_cast<Owner*>(context)->*Handle)(
        AddressReply{ref, flags, interfaceIndex, error, hostName, Ipv4Of(address)});
}

}  // namespace dnssd
