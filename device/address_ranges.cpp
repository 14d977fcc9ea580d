/*
 * Turns typed IPv4 text into host-order ranges, merges the ranges of a request into one sorted
 * list without overlaps, and hands out its addresses one at a time. A parsed range goes through
 * Add, which refuses unusable ones and keeps the list joined; Count and CheckSize rely on that
 * joining to count each address once. AddressWalk keeps a reference to the vector it is given, so
 * that vector must outlive the walk and stay unchanged during it.
 */
#include "address_ranges.h"

#include "control/platform.h"

#include <algorithm>
#include <charconv>

namespace device {

namespace {

// Multicast (224.0.0.0/4), then the reserved block and the broadcast address (240.0.0.0/4): no
// device answers a query sent there, and some of it cannot be sent to at all.
constexpr Ipv4 kFirstBeyondUnicast = 0xE0000000;

}  // namespace

std::optional<Ipv4> ParseIpv4(std::string_view dotted)
{
    return control::ParseDottedQuad(std::string(dotted));
}

std::string DottedAddress(Ipv4 address) { return control::DottedQuad(address); }

control::Result<std::optional<AddressRange>> ParseAddressRange(std::string_view text)
{
    using Written = std::optional<AddressRange>;  // none: not written as addresses
    const auto error = [text](control::FailureKind kind) {
        return control::Failure{kind, 0, std::string(text)};
    };
    // The slash is looked for before the dash. Text whose left part is no dotted address counts as
    // not written as addresses, whatever follows the slash.
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto network = ParseIpv4(text.substr(0, slash));
        if (!network)
            return Written();
        const std::string_view bits = text.substr(slash + 1);
        int prefix = -1;
        const auto [end, failed] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        // from_chars stops at the first character that is no digit, so the end check refuses
        // "24x"; it also accepts a minus sign, hence the test below zero.
        if (bits.empty() || failed != std::errc() || end != bits.data() + bits.size() ||
            prefix < 0 || prefix > 32)
            return error(control::FailureKind::NoPrefixLength);
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        return Written(AddressRange{*network & mask, (*network & mask) | ~mask});
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        const auto first = ParseIpv4(text.substr(0, dash));
        const auto last = ParseIpv4(text.substr(dash + 1));
        if (!first || !last)
            return Written();  // a host name with a dash
        // Equal ends pass and make a range of one address.
        if (*last < *first)
            return error(control::FailureKind::EndsBeforeStart);
        return Written(AddressRange{*first, *last});
    }
    if (const auto only = ParseIpv4(text))
        return Written(AddressRange{*only, *only});
    return Written();
}

control::Result<void> AddressRanges::Add(const AddressRange& range, std::string_view text)
{
    // Tested first, because the whole address space also ends beyond unicast and would otherwise
    // get the less exact failure.
    if (range.first == 0 && range.last == ~Ipv4(0))
        return control::Failure{control::FailureKind::EveryAddress, 0, std::string(text)};
    // Checking the last address is enough as long as first is not above last, which
    // ParseAddressRange ensures.
    if (range.last >= kFirstBeyondUnicast)
        return control::Failure{control::FailureKind::BeyondUnicast, 0, std::string(text)};
    // Inserting by first address keeps the list sorted, so only neighbours can need joining. With
    // 10-20 and 30-40 held, adding 15-29 first makes 10-29, then reaches 30 and leaves 10-40.
    const auto after = std::ranges::upper_bound(joined_, range.first, {}, &AddressRange::first);
    auto at = joined_.insert(after, range);
    // Joined with the one before when they meet, then with every later one they reach.
    if (at != joined_.begin() && uint64_t(at->first) <= uint64_t(std::prev(at)->last) + 1) {
        // The larger end is kept because the new range may lie wholly inside the earlier one.
        std::prev(at)->last = std::max(std::prev(at)->last, at->last);
        at = std::prev(joined_.erase(at));
    }
    // Repeats because one wide range can swallow several later ones. The sum is 64-bit so that
    // adding 1 to the highest address cannot wrap to 0.
    while (std::next(at) != joined_.end() &&
           uint64_t(std::next(at)->first) <= uint64_t(at->last) + 1) {
        at->last = std::max(at->last, std::next(at)->last);
        joined_.erase(std::next(at));
    }
    return {};
}

uint64_t AddressRanges::Count() const
{
    uint64_t count = 0;
    for (const AddressRange& range : joined_)
        count += range.Size();
    return count;
}

control::Result<void> AddressRanges::CheckSize(uint64_t largest) const
{
    if (const uint64_t count = Count(); count > largest)
        return control::Failure{control::FailureKind::TooManyAddresses, 0, std::to_string(count)};
    return {};
}

AddressWalk::AddressWalk(const std::vector<AddressRange>& ranges) : ranges_(ranges)
{
    for (const AddressRange& range : ranges)
        total_ += range.Size();
}

// Call only while Done is false: the range index is not checked here. Ranges 5-6 and 9-9 give 5,
// 6, 9.
Ipv4 AddressWalk::Next()
{
    const AddressRange& range = ranges_[rangeIndex_];
    const Ipv4 address = range.first + offset_;
    ++taken_;
    // Compared with the last address before stepping, so the offset never runs past the range's
    // end.
    if (address == range.last) {
        ++rangeIndex_;
        offset_ = 0;
    } else {
        ++offset_;
    }
    return address;
}

}  // namespace device
