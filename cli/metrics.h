// The exporter's answer to a scrape: the Prometheus text exposition format (version 0.0.4) of
// what the latest polls found. Pure functions.
#pragma once

#include "fleet_events.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace cli {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it between quotes: backslash, double quote and line feed
// escaped; bytes that are no UTF-8 replaced, since the format is UTF-8.
std::string EscapedLabelValue(std::string_view value);

// Per listed device: up, info, a gauge per setting its model has (from the table of device
// facts), the time of its last answer, the duration of its last poll and its failed polls; then
// the exporter's own figures.
std::string ExpositionText(const std::map<uint32_t, DeviceRecord>& devices, bool daemonConnected);

}  // namespace cli
