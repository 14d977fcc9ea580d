// IPv4 addresses and ranges as people write them, for every program that asks many devices
// (scan, watch, the exporter): one address form (host byte order), one parser, one set of
// checks and one walk. Errors are values; the programs word them.
#pragma once

#include "control/failure_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// Host byte order.
using Ipv4 = uint32_t;

std::optional<Ipv4> ParseIpv4(std::string_view dotted);
std::string DottedAddress(Ipv4 address);

// Addresses first to last.
struct AddressRange {
    Ipv4 first, last;
    uint64_t Size() const { return uint64_t(last) - first + 1; }
};

// The largest request that needs no more than a plain command: a /16.
inline constexpr uint64_t kLargestRequest = 65536;

// A text written as a network ("10.20.0.0/22"), a span ("192.0.2.20-192.0.2.40") or one
// address; none when it is written as none of them (a host name); NoPrefixLength or
// EndsBeforeStart when it is written wrongly.
control::Result<std::optional<AddressRange>> ParseAddressRange(std::string_view text);

// The ranges of one request, each checked as it is added, kept sorted and joined where they meet
// or overlap, so that each address is asked once, in address order.
class AddressRanges {
public:
    // The range of `text` is added, or why it cannot be: EveryAddress, BeyondUnicast.
    control::Result<void> Add(const AddressRange& range, std::string_view text);
    // TooManyAddresses when the request holds more than `largest` addresses.
    control::Result<void> CheckSize(uint64_t largest = kLargestRequest) const;
    const std::vector<AddressRange>& Joined() const { return joined_; }
    uint64_t Count() const;

private:
    std::vector<AddressRange> joined_;
};

// The next address of the ranges, as they are asked: memory holds the ranges, never the
// addresses.
class AddressWalk {
public:
    explicit AddressWalk(const std::vector<AddressRange>& ranges);
    uint64_t Total() const { return total_; }
    uint64_t Taken() const { return taken_; }
    bool Done() const { return taken_ == total_; }
    Ipv4 Next();

private:
    const std::vector<AddressRange>& ranges_;
    uint64_t total_ = 0;
    uint64_t taken_ = 0;
    size_t rangeIndex_ = 0;  // where the next address is
    uint32_t offset_ = 0;
};

}  // namespace device
