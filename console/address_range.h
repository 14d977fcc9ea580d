// The devices a command line names by address: ranges and addresses read and checked by the
// device layer's one rule, the same for scan, watch and the exporter, and worded here.
#pragma once

#include "device/address_ranges.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace cli {

using device::AddressRange;
using device::DottedAddress;

struct RequestedAddresses {
    device::AddressRanges ranges;
    std::set<device::Ipv4> alone;  // addresses written by themselves, not as part of a range
    std::vector<std::string> names;  // texts written as no range: host names
};

// Why addresses as written are refused (NoPrefixLength, EndsBeforeStart, EveryAddress,
// BeyondUnicast, TooManyAddresses), in the same words for every command, and for the exporter's
// probe targets.
std::string RangeErrorText(const control::Failure& failure);

enum class HostNames { Refused, Taken };

// Throws UsageError, in the same words for every command, for a range written wrongly, one that
// reaches beyond the unicast addresses or is every address, and for a request of more than
// `largest` addresses (`tooManyHint` follows those words).
RequestedAddresses ReadAddresses(const std::vector<std::string>& texts, HostNames hostNames,
                                 uint64_t largest = device::kLargestRequest,
                                 const std::string& tooManyHint = {});

}  // namespace cli
