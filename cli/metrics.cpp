/*
 * Renders a map of device records as one string in the Prometheus text format. ExpositionText goes
 * through the metric families one after another and hands each to AppendFamily with a small
 * function that picks the value from a record, or nothing when the record has none. AppendFamily
 * leaves out unlisted records and adds the address and name labels. Two figures about the exporter
 * itself follow, without labels. Nothing is kept between calls, so the text depends only on the
 * arguments and the fixed setting tables.
 */
#include "metrics.h"

#include "settings.h"

#include "device/device_facts.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>

namespace cli {

namespace {

// Writes the shortest text that reads back as the same double, with a point whatever the locale:
// 1.0 becomes 1 and 0.25 stays 0.25. The longest such form has 24 characters, so the buffer always
// suffices.
std::string Number(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Leaves out the braces so that a sample's extra labels can be appended before the closing one.
std::string DeviceLabels(const DeviceRecord& device)
{
    return "address=\"" + EscapedLabelValue(device.address) + "\",name=\"" +
           EscapedLabelValue(device.name) + '"';
}

// One metric family: its HELP and TYPE lines, then a sample per device that has a value.
// `sample` returns the extra labels (with a leading comma) and the value, or nothing.
struct Sample {
    // Appended as it stands, so values inside it must be escaped by whoever builds it.
    std::string extraLabels;
    double value;
};
using SampleOf = std::function<std::optional<Sample>(const DeviceRecord&)>;

// The header lines are written even when no device has a sample. All samples of a family must stay
// together under its header, which is why the devices are walked once per family; the map's key
// order keeps the lines in the same order from call to call.
void AppendFamily(std::string& text, const std::map<uint32_t, DeviceRecord>& devices,
                  const std::string& name, const std::string& type, const std::string& help,
                  const SampleOf& sample)
{
    text += "# HELP " + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    for (const auto& [address, device] : devices) {
        if (!device.Listed())
            continue;
        if (const auto found = sample(device))
            text += name + '{' + DeviceLabels(device) + found->extraLabels + "} " +
                    Number(found->value) + '\n';
    }
}

// Metric names may not hold dashes, so they become underscores: a Level setting called mic-gain
// would give kivoip_mic_gain_db, with the unit at the end.
std::string MetricName(const SettingInfo& info, device::ValueKind kind)
{
    std::string name = std::string("kivoip_") + info.name;
    std::ranges::replace(name, '-', '_');
    return kind == device::ValueKind::Level ? name + "_db" : name;
}

// Presets leave the switch for the last return. Without a default case, compilers can warn when a
// new kind is not handled here.
std::string SettingHelp(const SettingInfo& info, device::ValueKind kind)
{
    const std::string setting = std::string("The device's ") + info.name + " setting";
    switch (kind) {
    case device::ValueKind::Switch: return setting + ", 1 on and 0 off.";
    case device::ValueKind::Level: return setting + ", in dB.";
    case device::ValueKind::Preset: break;
    }
    return setting + ": the preset's index, its name in the preset label.";
}

}  // namespace

// The trip through QString replaces malformed UTF-8 with the replacement character, since the
// format requires valid UTF-8. Escaping byte by byte is then sound, because no byte of a
// multi-byte character equals a backslash, quote or newline. Each input byte is looked at once, so
// added backslashes are not escaped again.
std::string EscapedLabelValue(std::string_view value)
{
    const QByteArray utf8 = QString::fromUtf8(value.data(), qsizetype(value.size())).toUtf8();
    std::string escaped;
    escaped.reserve(size_t(utf8.size()));
    for (const char c : utf8) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string ExpositionText(const std::map<uint32_t, DeviceRecord>& devices, bool daemonConnected)
{
    std::string text;
    AppendFamily(text, devices, "kivoip_device_up", "gauge",
                 "Whether the device answered its latest polls (1) or is lost (0).",
                 [](const DeviceRecord& device) {
                     // Every state other than Up gives 0, so a listed device always has a sample
                     // here.
                     return Sample{{}, device.state == DeviceRecord::State::Up ? 1.0 : 0.0};
                 });
    AppendFamily(text, devices, "kivoip_device_info", "gauge",
                 "The device's model, firmware version and host name, from its latest answer; "
                 "always 1.",
                 [](const DeviceRecord& device) -> std::optional<Sample> {
                     // Before a first status there is nothing to describe, so the device has no
                     // line in this family.
                     if (!device.status)
                         return std::nullopt;
                     return Sample{",model=\"" + ModelText(device.status->modelCode) +
                                       "\",firmware=\"" +
                                       EscapedLabelValue(device.status->firmwareVersion) +
                                       "\",host=\"" + EscapedLabelValue(device.host) + '"',
                                   1};
                 });
    // One family per setting, so a setting added to the table is exported without a change here.
    for (const device::SettingFacts& facts : device::Settings()) {
        const SettingInfo& info = SettingInfoOf(facts.id);
        AppendFamily(
            text, devices, MetricName(info, facts.kind), "gauge", SettingHelp(info, facts.kind),
            [&facts](const DeviceRecord& device) -> std::optional<Sample> {
                // A setting the model lacks gives no sample, where a 0 would look like a real
                // value. The status is tested first because the model code is read from it.
                if (!device.status ||
                    !device::ModelHas(device::ModelFromCode(device.status->modelCode), facts.id))
                    return std::nullopt;
                const int value = device::ValueIn(*device.status, facts.id);
                if (facts.kind != device::ValueKind::Preset)
                    return Sample{{}, double(value)};
                // An index without a known name gets an empty label; the sample's value still
                // tells the index.
                const char* presetName = device::PresetName(facts.id, value);
                return Sample{",preset=\"" + EscapedLabelValue(presetName ? presetName : "") + '"',
                              double(value)};
            });
    }
    AppendFamily(
        text, devices, "kivoip_device_last_answer_timestamp_seconds", "gauge",
        "When the device last answered a poll, in seconds since the epoch.",
        [](const DeviceRecord& device) -> std::optional<Sample> {
            if (!device.lastAnswer)
                return std::nullopt;
            // Counting in double keeps fractions of a second: 1500 ms would give 1.5.
            return Sample{
                {}, std::chrono::duration<double>(device.lastAnswer->time_since_epoch()).count()};
        });
    AppendFamily(text, devices, "kivoip_device_poll_duration_seconds", "gauge",
                 "How long the device's latest poll took: query to answer, or the whole wait.",
                 [](const DeviceRecord& device) {
                     return Sample{{}, device.lastPollSeconds};
                 });
    AppendFamily(text, devices, "kivoip_device_failed_polls_total", "counter",
                 "Polls the device did not answer with a status reply.",
                 [](const DeviceRecord& device) {
                     return Sample{{}, double(device.failedPolls)};
                 });
    // Uses the same Listed test as AppendFamily, so the total equals the number of
    // kivoip_device_up samples.
    size_t listed = 0;
    for (const auto& [address, device] : devices)
        listed += device.Listed() ? 1 : 0;
    text += "# HELP kivoip_exporter_devices The devices the exporter lists.\n"
            "# TYPE kivoip_exporter_devices gauge\n"
            "kivoip_exporter_devices " +
            std::to_string(listed) +
            "\n# HELP kivoip_exporter_dnssd_connected Whether avahi-daemon is connected (1) "
            "for DNS-SD.\n"
            "# TYPE kivoip_exporter_dnssd_connected gauge\n"
            "kivoip_exporter_dnssd_connected " +
            (daemonConnected ? "1" : "0") + '\n';
    return text;
}

}  // namespace cli
