#include "settings.h"

#include "arguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cli {

namespace {

using control::DeviceStatus;

using device::SettingId;
using device::ValueKind;

// clang-format off
constexpr SettingInfo kSettings[] = {
    {SettingId::EchoCancellation,     "echo-cancellation"},
    {SettingId::NoiseCancellation,    "noise-cancellation"},
    {SettingId::AutomaticGainControl, "agc"},
    {SettingId::MicMute,              "mic-mute"},
    {SettingId::MicBoost,             "mic-boost"},
    {SettingId::MicLevel,             "mic-level"},
    {SettingId::MicPreset,            "mic-preset"},
    {SettingId::SpeakerLevel,         "speaker-level"},
    {SettingId::SpeakerPreset,        "speaker-preset"},
    {SettingId::SurfaceMute,          "surface-mute"},
    {SettingId::DbMeter,              "db-meter"},
};
// clang-format on

std::string Lowercase(std::string_view text)
{
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Case does not matter, and '-' or '_' may stand for a space so that names need no quotes.
std::string PresetKey(std::string_view name)
{
    std::string key = Lowercase(name);
    std::ranges::replace(key, '-', ' ');
    std::ranges::replace(key, '_', ' ');
    return key;
}

std::string JoinedNames(auto names)
{
    std::string joined;
    for (const auto& name : names)
        joined += (joined.empty() ? "" : ", ") + std::string(name);
    return joined;
}

std::string PresetNames(SettingId id)
{
    std::vector<std::string> names;
    for (int i = 0; i <= device::MaxValue(id); ++i)
        names.emplace_back(device::PresetName(id, i));
    return JoinedNames(names);
}

const SettingInfo& FindSetting(std::string_view name)
{
    for (const SettingInfo& info : kSettings)
        if (name == info.name)
            return info;
    std::vector<std::string> names;
    for (const SettingInfo& info : kSettings)
        names.emplace_back(info.name);
    throw UsageError("unknown setting '" + std::string(name) +
                     "' (settings: " + JoinedNames(names) + ")");
}

SettingValue ParseSwitch(const SettingInfo& info, std::string_view text)
{
    const std::string word = Lowercase(text);
    for (const char* on : {"on", "true", "yes", "1", "enabled"})
        if (word == on)
            return {&info, 1};
    for (const char* off : {"off", "false", "no", "0", "disabled"})
        if (word == off)
            return {&info, 0};
    throw UsageError(std::string(info.name) + ": '" + std::string(text) + "' is not on or off");
}

SettingValue LevelValue(const SettingInfo& info, int level, const std::string& shown)
{
    const int lowest = device::MinValue(info.id), highest = device::MaxValue(info.id);
    if (level < lowest || level > highest)
        throw UsageError(std::string(info.name) + ": " + shown + " is outside " +
                         std::to_string(lowest) + ".." + std::to_string(highest) + " dB");
    return {&info, level};
}

SettingValue ParseLevel(const SettingInfo& info, std::string_view text)
{
    std::string number = Lowercase(text);
    if (number.ends_with("db"))
        number.resize(number.size() - 2);
    while (!number.empty() && number.back() == ' ')
        number.pop_back();
    if (number.starts_with('+'))
        number.erase(0, 1);
    int level = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), level);
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        throw UsageError(std::string(info.name) + ": '" + std::string(text) +
                         "' is not a level in dB");
    return LevelValue(info, level, std::string("'").append(text).append("'"));
}

SettingValue ParsePreset(const SettingInfo& info, std::string_view text)
{
    for (int i = 0; i <= device::MaxValue(info.id); ++i)
        if (PresetKey(device::PresetName(info.id, i)) == PresetKey(text))
            return {&info, i};
    throw UsageError(std::string(info.name) + ": '" + std::string(text) + "' is not a preset (" +
                     PresetNames(info.id) + ")");
}

SettingValue ParseValue(const SettingInfo& info, std::string_view text)
{
    switch (Facts(info).kind) {
    case ValueKind::Switch: return ParseSwitch(info, text);
    case ValueKind::Level: return ParseLevel(info, text);
    case ValueKind::Preset: break;
    }
    return ParsePreset(info, text);
}

}  // namespace

bool ModelHas(int modelCode, const SettingInfo& info)
{
    return device::ModelHas(device::ModelFromCode(modelCode), info.id);
}

std::string LackingReason(int modelCode, const SettingInfo& info)
{
    const std::string model = ModelText(modelCode);
    if (Facts(info).models == device::SettingModels::OvervoxAmpOnly)
        return "the " + model + " has no speaker";
    return "the " + model + " has no such setting (the Flatvox's alone)";
}

QJsonValue SettingJson(const SettingValue& setting)
{
    switch (Facts(*setting.info).kind) {
    case ValueKind::Switch: return setting.value != 0;
    case ValueKind::Level: return setting.value;
    case ValueKind::Preset: break;
    }
    const char* name = device::PresetName(setting.info->id, setting.value);
    if (!name)
        return QJsonValue::Null;
    return QString::fromLatin1(name);
}

std::span<const SettingInfo> Settings() { return kSettings; }

const SettingInfo& SettingInfoOf(device::SettingId id)
{
    return *std::ranges::find(kSettings, id, &SettingInfo::id);
}

const device::SettingFacts& Facts(const SettingInfo& info) { return device::FactsOf(info.id); }

SettingValue ParseAssignment(std::string_view assignment)
{
    const size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        throw UsageError("'" + std::string(assignment) + "' is not SETTING=VALUE");
    return ParseValue(FindSetting(assignment.substr(0, equals)), assignment.substr(equals + 1));
}

bool SettingFromJson(const SettingInfo& info, const QJsonValue& json, SettingValue& value)
{
    const std::string name = info.name;
    switch (json.type()) {
    case QJsonValue::Null: return false;
    case QJsonValue::Bool:
        if (Facts(info).kind != ValueKind::Switch)
            break;
        value = {&info, json.toBool() ? 1 : 0};
        return true;
    case QJsonValue::Double:
        if (Facts(info).kind != ValueKind::Level || json.toDouble() != json.toInt())
            break;
        value = LevelValue(info, json.toInt(), QString::number(json.toDouble()).toStdString());
        return true;
    case QJsonValue::String:
        if (Facts(info).kind != ValueKind::Preset)
            break;
        value = ParsePreset(info, json.toString().toStdString());
        return true;
    default: break;
    }
    const char* expected = Facts(info).kind == ValueKind::Switch  ? "true or false"
                           : Facts(info).kind == ValueKind::Level ? "a whole number of dB"
                                                                  : "a preset name";
    throw UsageError(name + ": the value must be " + expected);
}

control::Bytes SettingFrame(const SettingValue& setting)
{
    return device::SettingFrame(setting.info->id, setting.value);
}

std::string ValueText(const SettingValue& setting)
{
    switch (Facts(*setting.info).kind) {
    case ValueKind::Switch: return setting.value ? "on" : "off";
    case ValueKind::Level: return device::LevelText(setting.value);
    case ValueKind::Preset: break;
    }
    const char* name = device::PresetName(setting.info->id, setting.value);
    if (!name)
        return "unknown (" + std::to_string(setting.value) + ")";
    return name;
}

std::string AssignmentText(const SettingValue& setting)
{
    if (Facts(*setting.info).kind == ValueKind::Level)
        return std::string(setting.info->name) + "=" + std::to_string(setting.value);
    return std::string(setting.info->name) + "=" + ValueText(setting);
}

std::vector<SettingValue> ReportedSettings(const control::DeviceStatus& status)
{
    std::vector<SettingValue> settings;
    for (const SettingInfo& info : kSettings) {
        if (!ModelHas(status.modelCode, info))
            continue;
        settings.push_back({&info, device::ValueIn(status, info.id)});
    }
    return settings;
}

std::string ModelText(int modelCode)
{
    if (const auto model = device::KnownModel(modelCode))
        return device::ModelName(*model);
    return "unknown model (code " + std::to_string(modelCode) + ")";
}

QJsonObject UnknownStatusJson()
{
    const QJsonValue unknown(QJsonValue::Null);
    return {
        {"model", unknown}, {"modelCode", unknown}, {"firmware", unknown}, {"settings", unknown}};
}

QString FirmwareJson(const std::string& version) { return QString::fromStdString(version); }

QJsonObject ModelJson(int modelCode)
{
    const auto model = device::KnownModel(modelCode);
    return QJsonObject{
        {"model", model ? QJsonValue(device::ModelName(*model)) : QJsonValue(QJsonValue::Null)},
        {"modelCode", modelCode},
    };
}

QJsonObject StatusJson(const std::string& address, const control::DeviceStatus& status)
{
    QJsonObject settings;
    for (const SettingValue& setting : ReportedSettings(status))
        settings.insert(QLatin1String(setting.info->name), SettingJson(setting));
    QJsonObject object = ModelJson(status.modelCode);
    object.insert("address", QString::fromStdString(address));
    object.insert("firmware", FirmwareJson(status.firmwareVersion));
    object.insert("settings", settings);
    return object;
}

}  // namespace cli
