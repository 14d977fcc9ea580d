/*
 * Turns the devices' records into Prometheus text, appended to the caller's string. Each family
 * goes out as a header followed by its samples. A sample of a device is opened with the address
 * and name labels, may get labels of its own, and is then closed with its number, so these helpers
 * must run in that order. Families fixed at compile time pass through AppendFamily, while the
 * settings' families have their headers built once in the constructor and are written by a loop of
 * their own. Label text goes through AppendLabelValue, which keeps the output valid UTF-8.
 */
#include "metrics.h"

#include "console/settings.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>

namespace exporter {

namespace {

using cli::DeviceRecord;
using Devices = std::map<uint32_t, DeviceRecord>;

// The length of the UTF-8 sequence `bytes` begins with; 0 when it begins with none.
size_t Utf8SequenceLength(std::string_view bytes)
{
    // Reads the first byte unconditionally, so `bytes` must not be empty; AppendLabelValue's loop
    // condition sees to that.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // `smallest` is the lowest code point that needs this many bytes. It exposes overlong forms:
    // C0 AF decodes to 0x2F, below 0x80, and is refused.
    uint32_t smallest = 0, code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, smallest = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, smallest = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, smallest = 0x10000, code = lead & 0x07;
    } else {
        // A continuation byte (80 to BF) or F8 and above cannot begin a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text counts as none, and the loop below may index up to
    // `length` without a further check.
    if (bytes.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: for C3 A9 the code is 3, then 3 * 64 + 0x29 =
        // 0xE9, so the length 2 is returned.
        code = code << 6 | (next & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // The conditional applies to the whole chain of ors, so any one of the three tests gives 0. F4
    // 90 80 80 decodes to 0x110000 and fails the second; ED A0 80 gives 0xD800, a surrogate.
    return code < smallest || code > 0x10FFFF || surrogate ? 0 : length;
}

// to_chars writes the shortest digits that read back as the same double and ignores the locale, so
// the decimal separator is a point everywhere. The longest such form of a double fits in the 32
// bytes, hence no error check.
void AppendNumber(std::string& text, double value)
{
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

// `help` is written as it stands, so it must hold no line feed or backslash, which the format
// would want escaped.
void AppendHeader(std::string& text, std::string_view name, std::string_view type,
                  std::string_view help)
{
    text.append("# HELP ").append(name).append(" ").append(help);
    text.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A sample's name and the device's labels; the sample's own labels may follow.
void BeginSample(std::string& text, std::string_view name, const DeviceRecord& device)
{
    text.append(name).append("{address=\"");
    AppendLabelValue(text, device.address);
    text.append("\",name=\"");
    AppendLabelValue(text, device.name);
    text += '"';
}

// A sample's labels of its own, named as its family declares them, with `values` in that order.
void AppendOwnLabels(std::string& text, const MetricFamily& family,
                     std::initializer_list<std::string_view> values)
{
    // For "model,firmware,host" the first round finds the comma at 5, writes model and drops 6
    // characters. At the last name there is no comma, so the minimum takes the rest and leaves
    // `names` empty. Give exactly one value per declared name, since a further value would get an
    // empty label name.
    std::string_view names = family.labels;
    for (const std::string_view value : values) {
        const size_t comma = std::min(names.find(','), names.size());
        text.append(",").append(names.substr(0, comma)).append("=\"");
        AppendLabelValue(text, value);
        text += '"';
        names.remove_prefix(std::min(comma + 1, names.size()));
    }
}

void EndSample(std::string& text, double value)
{
    text.append("} ");
    AppendNumber(text, value);
    text += '\n';
}

// One metric family: its HELP and TYPE lines, then for each listed device the sample `value`
// gives it (an optional number), if it gives one; `labels` appends the sample's own labels after
// the device's.
template <typename Value, typename Labels>
void AppendFamily(std::string& text, const Devices& devices, ListedFamily family,
                  const Value& value, const Labels& labels)
{
    // The header is written even when no device gives a sample, so the family is still announced.
    AppendHeader(text, family->name, family->type, family->help);
    for (const auto& [address, device] : devices) {
        if (!device.Listed())
            continue;
        // The value is asked for before anything of the sample is written, because a begun sample
        // is not taken back. `labels` may therefore rely on whatever `value` required of the
        // device.
        const std::optional<double> sample = value(device);
        if (!sample)
            continue;
        BeginSample(text, family->name, device);
        labels(device);
        EndSample(text, *sample);
    }
}
template <typename Value>
void AppendFamily(std::string& text, const Devices& devices, ListedFamily family,
                  const Value& value)
{
    AppendFamily(text, devices, family, value, [](const DeviceRecord&) {});
}

// Hyphens are not allowed in metric names, so a key a-b of kind Level becomes kivoip_a_b_db.
std::string MetricName(const device::SettingFacts& facts)
{
    std::string name = std::string("kivoip_") + facts.key;
    std::ranges::replace(name, '-', '_');
    return facts.kind == device::ValueKind::Level ? name + "_db" : name;
}

std::string SettingHelp(const device::SettingFacts& facts)
{
    const std::string setting = std::string("The device's ") + facts.key + " setting";
    switch (facts.kind) {
    case device::ValueKind::Switch: return setting + ", 1 on and 0 off.";
    case device::ValueKind::Level: return setting + ", in dB.";
    // Leaves the switch for the return below, which also serves as the result for a kind without a
    // case.
    case device::ValueKind::Preset: break;
    }
    return setting + ": the preset's index, its name in the preset label.";
}

}  // namespace

void AppendLabelValue(std::string& text, std::string_view value)
{
    while (!value.empty()) {
        const size_t length = Utf8SequenceLength(value);
        if (length == 0) {
            // Only one byte is dropped, and the scan resumes at the next. E2 82 41 thus yields two
            // replacement characters and then A, so a broken sequence never swallows the valid
            // text after it.
            text.append("\xEF\xBF\xBD");  // U+FFFD
            value.remove_prefix(1);
            continue;
        }
        // The three escaped characters are single bytes, and the lead byte of a longer sequence is
        // 0x80 or above, so comparing the first byte is enough.
        const char c = value[0];
        if (c == '\\')
            text.append("\\\\");
        else if (c == '"')
            text.append("\\\"");
        else if (c == '\n')
            text.append("\\n");
        else
            text.append(value.substr(0, length));
        value.remove_prefix(length);
    }
}

void AppendSingleSample(std::string& text, ListedFamily family, double value)
{
    AppendHeader(text, family->name, family->type, family->help);
    text.append(family->name).append(" ");
    AppendNumber(text, value);
    text += '\n';
}

ExpositionWriter::ExpositionWriter()
{
    for (const device::SettingFacts& facts : device::Settings()) {
        // Keeps a pointer to the element of device::Settings(), which must therefore outlive the
        // writer.
        SettingFamily family{&facts, MetricName(facts), {}};
        AppendHeader(family.header, family.name, "gauge", SettingHelp(facts));
        settings_.push_back(std::move(family));
    }
}

void ExpositionWriter::Write(std::string& text, const Devices& devices, bool daemonConnected) const
{
    // Room for the whole text at once: grown by doubling, the text would be copied on the way
    // and twice its size touched. Room never written costs no memory.
    constexpr size_t kRoomPerDevice = 2048, kRoomOfItsOwn = 4096;
    // Ten devices reserve 10 * 2048 + 4096 = 24576 bytes beyond what the text already holds. The
    // figures are estimates only: a longer text still grows as needed.
    text.reserve(text.size() + devices.size() * kRoomPerDevice + kRoomOfItsOwn);
    WriteDevices(text, devices);
    // Uses the same Listed() test as the families, so this gauge equals the number of
    // kivoip_device_up samples.
    const auto listed =
        std::ranges::count_if(devices, [](const auto& entry) { return entry.second.Listed(); });
    AppendSingleSample(text, kExporterDevices, double(listed));
    AppendSingleSample(text, kExporterDnssdConnected, daemonConnected ? 1 : 0);
}

void ExpositionWriter::WriteDevices(std::string& text, const Devices& devices,
                                    bool failedPolls) const
{
    AppendFamily(text, devices, kDeviceUp, [](const DeviceRecord& device) {
        return std::optional(device.state == DeviceRecord::State::Up ? 1.0 : 0.0);
    });
    AppendFamily(
        text, devices, kDeviceInfo,
        [](const DeviceRecord& device) {
            return device.status ? std::optional(1.0) : std::nullopt;
        },
        [&text](const DeviceRecord& device) {
            // The values must stand in the order of kDeviceInfo's labels. The status can be read
            // here because the function above gave a sample only when there is one.
            AppendOwnLabels(text, kDeviceInfo,
                            {cli::ModelText(device.status->modelCode),
                             device.status->firmwareVersion, device.host});
        });
    for (const SettingFamily& family : settings_) {
        text.append(family.header);
        const device::SettingFacts& facts = *family.facts;
        for (const auto& [address, device] : devices) {
            // The status is tested before its model code is read; a device that has none, or whose
            // model lacks the setting, gets no sample in this family.
            if (!device.Listed() || !device.status ||
                !device::ModelHas(device::ModelFromCode(device.status->modelCode), facts.id))
                continue;
            const int value = device::ValueIn(*device.status, facts.id);
            BeginSample(text, family.name, device);
            if (facts.kind == device::ValueKind::Preset) {
                const char* presetName = device::PresetName(facts.id, value);
                text.append(",preset=\"");
                // PresetName may return null for the value; the label is then written empty, as a
                // string_view must not be made from null.
                AppendLabelValue(text, presetName ? presetName : "");
                text += '"';
            }
            EndSample(text, value);
        }
    }
    AppendFamily(
        text, devices, kDeviceLastAnswer, [](const DeviceRecord& device) -> std::optional<double> {
            if (!device.lastAnswer)
                return std::nullopt;
            // Converting to a double count of seconds keeps the fraction of a second.
            return std::chrono::duration<double>(device.lastAnswer->time_since_epoch()).count();
        });
    AppendFamily(text, devices, kDevicePollDuration,
                 [](const DeviceRecord& device) { return std::optional(device.lastPollSeconds); });
    if (!failedPolls)
        return;
    AppendFamily(text, devices, kDeviceFailedPolls, [](const DeviceRecord& device) {
        return std::optional(double(device.failedPolls));
    });
}

}  // namespace exporter
