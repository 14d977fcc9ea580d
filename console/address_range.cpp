/*
 * Sorts the texts of a command line into address ranges, single addresses and host names, and
 * words the reasons for refusing them. Each text is parsed, then added to the ranges gathered so
 * far, and the total is checked once all are in. A failure at any of these three points passes
 * through RangeErrorText and leaves as a UsageError, so a caller gets a whole request or none.
 */
#include "address_range.h"

#include "arguments.h"

#include <optional>

namespace cli {

// The failure's detail is the offending text, except for TooManyAddresses, where it is put into
// the sentence as the number of addresses.
std::string RangeErrorText(const control::Failure& failure)
{
    using control::FailureKind;
    const std::string quoted = "'" + failure.detail + "'";
    switch (failure.kind) {
    case FailureKind::NoPrefixLength: return quoted + " has no prefix length from 0 to 32";
    case FailureKind::EndsBeforeStart: return quoted + " ends before it starts";
    case FailureKind::EveryAddress:
        return quoted + " is every IPv4 address; give the devices' networks";
    case FailureKind::BeyondUnicast:
        return quoted +
               " reaches into 224.0.0.0-255.255.255.255 (multicast, reserved and broadcast "
               "addresses), where no device can answer";
    case FailureKind::TooManyAddresses:
        return "the ranges hold " + failure.detail + " addresses, more than a /16";
    default: break;
    }
    return quoted;
}

RequestedAddresses ReadAddresses(const std::vector<std::string>& texts, HostNames hostNames,
                                 uint64_t largest, const std::string& tooManyHint)
{
    RequestedAddresses requested;
    for (const std::string& text : texts) {
        const auto parsed = device::ParseAddressRange(text);
        if (!parsed)
            throw UsageError(RangeErrorText(parsed.error()));
        // The result has two layers: a failure is a range written wrongly, while success with an
        // empty optional is a text that is no range at all and may be a host name.
        const std::optional<AddressRange>& range = *parsed;
        if (!range) {
            if (hostNames == HostNames::Refused)
                throw UsageError("'" + text + "' is not an IPv4 address, network or span");
            requested.names.push_back(text);
            continue;
        }
        if (const auto added = requested.ranges.Add(*range, text); !added)
            throw UsageError(RangeErrorText(added.error()));
        // The test is on size, not spelling, so a range that holds a single address is entered
        // here as well.
        if (range->Size() == 1)
            requested.alone.insert(range->first);
    }
    if (const auto checked = requested.ranges.CheckSize(largest); !checked)
        throw UsageError(RangeErrorText(checked.error()) + tooManyHint);
    return requested;
}

}  // namespace cli
