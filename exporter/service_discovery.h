// The exporter's /sd: the devices its own DNS-SD browse has found (multicast and the wide-area
// browse domains alike), in Prometheus's HTTP service discovery format, so that a Prometheus
// server can scrape /probe for each of them (http_sd_configs and relabelling):
//   [{"targets":["192.0.2.20"],"labels":{"__meta_kivoip_instance":"Mic 020",...}}, ...]
// One target group per device; its target is the device's address, as /probe takes it.
#pragma once

#include "monitor/fleet_events.h"

#include <cstdint>
#include <map>
#include <string>

namespace exporter {

inline constexpr const char* kServiceDiscoveryContentType = "application/json";

// Labels per device: __meta_kivoip_instance (the DNS-SD instance name), __meta_kivoip_host (its
// host), __meta_kivoip_domain (the browse domain that announced it) and __meta_kivoip_address.
// A device named on the command line alone, never announced, is no DNS-SD finding: not listed.
void WriteServiceDiscovery(std::string& text, const std::map<uint32_t, cli::DeviceRecord>& devices);

}  // namespace exporter
