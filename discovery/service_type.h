// The DNS-SD service type the microphones publish, which every program browses for.
#pragma once

namespace discovery {

inline constexpr const char* kServiceType = "_KivoIP-Mic._udp";

}  // namespace discovery
