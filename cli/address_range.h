// Address ranges as the command line writes them: a network ("10.20.0.0/22"), a span
// ("192.0.2.20-192.0.2.40") or one IPv4 address. Addresses in host byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace cli {

struct AddressRange {
    uint32_t first, last;
    uint64_t Size() const { return uint64_t(last) - first + 1; }
};

// Nothing when the text is not written as a range or an address (a host name); throws
// UsageError for one that is, but wrongly (a prefix of 33, a span that ends before it starts).
std::optional<AddressRange> ParseAddressRange(const std::string& text);
std::string DottedAddress(uint32_t address);

}  // namespace cli
