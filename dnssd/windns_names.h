// The names the DNS-SD calls of windns.h take and give, as the replies of dnssd.h want them:
// pure functions of their text, so that they are tested on every platform although those calls
// run only on Windows (dnssd_windows.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dnssd::windns {

// Windows names are UTF-16; dnssd.h's are UTF-8. Text that is not well formed (a lone surrogate,
// a broken UTF-8 sequence) keeps U+FFFD in its place.
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view text);

// What a browse reply of dnssd.h says of one PTR record: the instance name unescaped, the service
// type and the domain, each with its trailing dot, and whether the service came or went.
struct BrowseAnswer {
    std::string name;
    std::string type;
    std::string domain;
    bool added = true;
};
// The PTR record's target ("Mic\.Two._KivoIP-Mic._udp.local") and its TTL (0: the service is
// gone). None for a target that is not an instance of a service type "_service._proto".
std::optional<BrowseAnswer> BrowseAnswerOf(std::u16string_view target, uint32_t ttl);

// The name DnsServiceBrowse asks for: the type in the domain, "local" for the default domain.
std::u16string BrowseQueryName(std::string_view type, std::string_view domain);
// The name DnsServiceResolve asks for: the instance's label escaped (dots and backslashes), then
// its type and domain.
std::u16string InstanceQueryName(std::string_view name, std::string_view type,
                                 std::string_view domain);

// A host name as dnssd.h's replies give it, with its trailing dot.
std::string HostTarget(std::u16string_view hostName);

}  // namespace dnssd::windns
