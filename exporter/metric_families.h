// The exporter's metric families, each declared once: the exposition writes from these, and the
// exporter's help and its manual page name them from these. Kept apart from the exposition so
// that the texts' generator can read them without the HTTP server.
#pragma once

#include <string>
#include <string_view>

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

// Every family's name begins so; the texts name a family by the rest of it.
inline constexpr std::string_view kMetricPrefix = "kivoip_";

constexpr bool NamesHavePrefix()
{
    for (const MetricFamily* family : kMetricFamilies)
        if (!std::string_view(family->name).starts_with(kMetricPrefix))
            return false;
    return true;
}
static_assert(NamesHavePrefix(), "a family's name begins with kivoip_");

// A family of kMetricFamilies (by its name), the only kind the exposition writes: one left out of
// the list would be written but named by neither the help nor the manual page, so it does not
// compile.
class ListedFamily {
public:
    consteval ListedFamily(const MetricFamily& family) : family_(&family)
    {
        bool listed = false;
        for (const MetricFamily* declared : kMetricFamilies)
            listed = listed || std::string_view(declared->name) == family.name;
        if (!listed)
            throw "a family the exposition writes is listed in kMetricFamilies";
    }
    const MetricFamily* operator->() const { return family_; }

private:
    const MetricFamily* family_;
};

// `text` with each %{metric:NAME} replaced by the name of the family NAME stands for (its name
// without kivoip_), and each %{metric-labels:NAME} by that name with its own labels in braces.
// Other markers stay as they are, for the texts' generator to fill or refuse.
inline std::string WithMetricNames(std::string text)
{
    const auto replaceAll = [&text](const std::string& marker, const std::string& by) {
        for (size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += by.size())
            text.replace(at, marker.size(), by);
    };
    for (const MetricFamily* family : kMetricFamilies) {
        const std::string name = family->name;
        const std::string stem = name.substr(kMetricPrefix.size());
        replaceAll("%{metric:" + stem + "}", name);
        replaceAll("%{metric-labels:" + stem + "}", name + "{" + family->labels + "}");
    }
    return text;
}

}  // namespace exporter
