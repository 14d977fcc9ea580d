// Address ranges as the command line writes them: a network ("10.20.0.0/22"), a span
// ("192.0.2.20-192.0.2.40") or one IPv4 address. Addresses in host byte order.
#pragma once

#include "device/scanner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace cli {

using device::AddressRange;

// Nothing when the text is not written as a range or an address (a host name); throws
// UsageError for one that is, but wrongly (a prefix of 33, a span that ends before it starts).
std::optional<AddressRange> ParseAddressRange(const std::string& text);
std::string DottedAddress(uint32_t address);

}  // namespace cli
