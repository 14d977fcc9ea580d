/*
 * Turns range text into an inclusive pair of addresses in host byte order, and one such address
 * back into dotted text. A slash is looked for before a dash, and the first separator found
 * settles which form is parsed. A part that is no IPv4 address gives nothing, while a bad prefix
 * or a reversed span throws.
 */
#include "address_range.h"

#include "arguments.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace cli {

namespace {

std::optional<uint32_t> Ipv4(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

}  // namespace

std::optional<AddressRange> ParseAddressRange(const std::string& text)
{
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        const auto network = Ipv4(text.substr(0, slash));
        if (!network)
            return std::nullopt;
        const std::string bits = text.substr(slash + 1);
        int prefix = -1;
        const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        // The end check refuses trailing text such as "22x", and the sign check is needed because
        // from_chars accepts "-1".
        if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() ||
            prefix < 0 || prefix > 32)
            throw UsageError("'" + text + "' has no prefix length from 0 to 32");
        // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. A
        // prefix of 22 shifts by 10, leaving a range of 1,024 addresses.
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        return AddressRange{*network & mask, (*network & mask) | ~mask};
    }
    if (const auto dash = text.find('-'); dash != std::string::npos) {
        const auto first = Ipv4(text.substr(0, dash));
        const auto last = Ipv4(text.substr(dash + 1));
        if (!first || !last)
            return std::nullopt;  // a host name with a dash
        if (*last < *first)
            throw UsageError("'" + text + "' ends before it starts");
        return AddressRange{*first, *last};
    }
    if (const auto only = Ipv4(text))
        return AddressRange{*only, *only};
    return std::nullopt;
}

std::string DottedAddress(uint32_t address)
{
    const in_addr raw{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

}  // namespace cli
