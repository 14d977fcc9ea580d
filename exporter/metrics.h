// The exporter's answer to a scrape: the Prometheus text exposition format (version 0.0.4) of
// what the latest polls found, appended into one buffer: no string is made per sample.
#pragma once

#include "exporter/metric_families.h"
#include "monitor/fleet_events.h"

#include "device/device_facts.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace exporter {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it between quotes: backslash, double quote and line feed
// escaped; bytes that are no UTF-8 replaced by U+FFFD, since the format is UTF-8.
void AppendLabelValue(std::string& text, std::string_view value);

// A family of one sample without labels: its HELP and TYPE lines, then the sample.
void AppendSingleSample(std::string& text, ListedFamily family, double value);

class ExpositionWriter {
public:
    // Each setting's metric name and HELP and TYPE lines, made once.
    ExpositionWriter();

    // The devices' families, then the exporter's own figures.
    void Write(std::string& text, const std::map<uint32_t, cli::DeviceRecord>& devices,
               bool daemonConnected) const;
    // Per listed device: up, info, a gauge per setting its model has (from the table of device
    // facts), the time of its last answer, the duration of its last poll and, when
    // `failedPolls`, its failed polls (a counter the fleet's polling keeps; a probe is one poll).
    void WriteDevices(std::string& text, const std::map<uint32_t, cli::DeviceRecord>& devices,
                      bool failedPolls = true) const;

private:
    struct SettingFamily {
        const device::SettingFacts* facts;
        std::string name;
        std::string header;  // its HELP and TYPE lines
    };
    std::vector<SettingFamily> settings_;
};

}  // namespace exporter
