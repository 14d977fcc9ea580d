// The exporter's metric families, each declared once: the exposition writes from these. Kept apart
// from the exposition so that a program can read them without the HTTP server.
#pragma once

namespace exporter {

// A metric family: its name, what its TYPE and HELP lines say, and its labels.
struct MetricFamily {
    const char* name;
    const char* type;  // "gauge" or "counter"
    const char* help;
    // A sample's labels beyond a device's address and name, comma-separated.
    const char* labels = "";
};

// The settings' gauges are not here: they come from the device facts. Per device, labelled
// with its address and name:
inline constexpr MetricFamily kDeviceUp{
    "kivoip_device_up", "gauge",
    "Whether the device answered its latest polls (1) or is lost (0)."};
inline constexpr MetricFamily kDeviceInfo{
    "kivoip_device_info", "gauge",
    "The device's model, firmware version and host name, from its latest answer; always 1.",
    "model,firmware,host"};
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

// Every family above, for the texts that name them.
inline constexpr const MetricFamily* kMetricFamilies[] = {&kDeviceUp,
                                                          &kDeviceInfo,
                                                          &kDeviceLastAnswer,
                                                          &kDevicePollDuration,
                                                          &kDeviceFailedPolls,
                                                          &kExporterDevices,
                                                          &kExporterDnssdConnected,
                                                          &kExporterProbes,
                                                          &kExporterProbeFailures,
                                                          &kExporterProbeDuration,
                                                          &kProbeSuccess,
                                                          &kProbeDuration};

}  // namespace exporter
