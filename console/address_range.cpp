#include "address_range.h"

#include "arguments.h"

#include <variant>

namespace cli {

std::string RangeErrorText(const device::RangeError& error)
{
    using Kind = device::RangeError::Kind;
    const std::string quoted = "'" + error.text + "'";
    switch (error.kind) {
    case Kind::NoPrefixLength: return quoted + " has no prefix length from 0 to 32";
    case Kind::EndsBeforeStart: return quoted + " ends before it starts";
    case Kind::EveryAddress: return quoted + " is every IPv4 address; give the devices' networks";
    case Kind::BeyondUnicast:
        return quoted +
               " reaches into 224.0.0.0-255.255.255.255 (multicast, reserved and broadcast "
               "addresses), where no device can answer";
    case Kind::TooMany:
        return "the ranges hold " + std::to_string(error.addresses) + " addresses, more than a /16";
    }
    return quoted;
}

RequestedAddresses ReadAddresses(const std::vector<std::string>& texts, HostNames hostNames,
                                 uint64_t largest, const std::string& tooManyHint)
{
    RequestedAddresses requested;
    for (const std::string& text : texts) {
        const auto parsed = device::ParseAddressRange(text);
        if (const auto* error = std::get_if<device::RangeError>(&parsed))
            throw UsageError(RangeErrorText(*error));
        const auto* range = std::get_if<AddressRange>(&parsed);
        if (!range) {
            if (hostNames == HostNames::Refused)
                throw UsageError("'" + text + "' is not an IPv4 address, network or span");
            requested.names.push_back(text);
            continue;
        }
        if (const auto error = requested.ranges.Add(*range, text))
            throw UsageError(RangeErrorText(*error));
        if (range->Size() == 1)
            requested.alone.insert(range->first);
    }
    if (const auto error = requested.ranges.CheckSize(largest))
        throw UsageError(RangeErrorText(*error) + tooManyHint);
    return requested;
}

}  // namespace cli
