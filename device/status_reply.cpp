#include "status_reply.h"

#include "control/platform.h"

namespace device {

// Whether a datagram is longer than a status reply must be known on every platform.
static_assert(kLargestStatusReply < control::kLongestMeasuredDatagram);

bool IsStatusReply(std::span<const uint8_t> received, size_t datagramLength)
{
    return datagramLength <= kLargestStatusReply && control::IsWellShapedStatusReply(received);
}

std::optional<control::DeviceStatus> StatusFromReply(std::span<const uint8_t> received,
                                                     size_t datagramLength)
{
    if (!IsStatusReply(received, datagramLength))
        return std::nullopt;
    return control::DecodeStatusReply(received);
}

}  // namespace device
