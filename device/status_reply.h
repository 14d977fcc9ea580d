// The one rule by which kivoip, watch, scan and the exporter tell a status reply from any other
// datagram. The window keeps its own, older rule (any reply of 11 bytes or more is shown), so it
// uses DecodeStatusReply directly.
#pragma once

#include "control/control_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace device {

// The programs' receive buffer: a longer datagram never reaches them whole, so it is no reply.
inline constexpr size_t kLargestStatusReply = 1500;

// `received` is the start of the datagram (all of it, or as much as a smaller buffer kept),
// `datagramLength` its whole length. A status reply is no longer than kLargestStatusReply and
// well shaped (every byte the status is read from present, a printable firmware version).
bool IsStatusReply(std::span<const uint8_t> received, size_t datagramLength);
// The decoded status when the datagram is a status reply by that rule.
std::optional<control::DeviceStatus> StatusFromReply(std::span<const uint8_t> received,
                                                     size_t datagramLength);

}  // namespace device
