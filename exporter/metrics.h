// The exporter's answer to a scrape: the Prometheus text exposition format (version 0.0.4) of
// what the latest polls found, appended into one buffer: no string is made per sample.
#pragma once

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

// A metric family: its name, and what its TYPE and HELP lines say.
struct MetricFamily {
    const char* name;
    const char* type;  // "gauge" or "counter"
    const char* help;
};

// The exporter's families, each declared once (those of the settings come from the device
// facts). Per device, labelled with its address and name:
inline constexpr MetricFamily kDeviceUp{
    "kivoip_device_up", "gauge",
    "Whether the device answered its latest polls (1) or is lost (0)."};
inline constexpr MetricFamily kDeviceInfo{
    "kivoip_device_info", "gauge",
    "The device's model, firmware version and host name, from its latest answer; always 1."};
inline constexpr MetricFamily kDeviceLastAnswer{
    "kivoip_device_last_answer_timestamp_seconds", "gauge",
    "When the device last answered a poll, in seconds since the epoch."};
inline constexpr MetricFamily kDevicePollDuration{
    "kivoip_device_poll_duration_seconds", "gauge",
    "How long the device's latest poll took: query to answer, or the whole wait."};
inline constexpr MetricFamily kDeviceFailedPolls{
    "kivoip_device_failed_polls_total", "counter",
    "Polls the device did not answer with a status reply."};
// The exporter's own, without labels:
inline constexpr MetricFamily kExporterDevices{"kivoip_exporter_devices", "gauge",
                                               "The devices the exporter lists."};
inline constexpr MetricFamily kExporterDnssdConnected{
    "kivoip_exporter_dnssd_connected", "gauge",
    "Whether avahi-daemon is connected (1) for DNS-SD."};
inline constexpr MetricFamily kExporterProbes{
    "kivoip_exporter_probes_total", "counter",
    "Probes answered, those refused as too many at once included."};
inline constexpr MetricFamily kExporterProbeFailures{
    "kivoip_exporter_probe_failures_total", "counter",
    "Probes answered with kivoip_probe_success 0, or refused as too many."};
inline constexpr MetricFamily kExporterProbeDuration{"kivoip_exporter_probe_duration_seconds_total",
                                                     "counter",
                                                     "The time the probes took, together."};
// A probe's own, without labels:
inline constexpr MetricFamily kProbeSuccess{
    "kivoip_probe_success", "gauge",
    "Whether the device answered the probe's status query (1) or not (0)."};
inline constexpr MetricFamily kProbeDuration{"kivoip_probe_duration_seconds", "gauge",
                                             "How long the probe took, its name lookup included."};

// A family of one sample without labels: its HELP and TYPE lines, then the sample.
void AppendSingleSample(std::string& text, const MetricFamily& family, double value);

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
