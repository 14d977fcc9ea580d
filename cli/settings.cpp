/*
 * Turns the words and JSON values given for device settings into SettingValue pairs, and turns
 * values back into text, JSON and command frames. The table kSettings is behind all of it: a row
 * joins a setting's name, kind, models, protocol id and DeviceStatus member, and the functions
 * choose their path by the row's kind. A SettingValue points to its row and holds 0 or 1, a level
 * in dB or a preset's index. Input comes in through ParseAssignment or SettingFromJson and leaves
 * through SettingFrame; a status goes through ReportedSettings to the text and JSON functions. Bad
 * input is thrown as UsageError.
 */
#include "settings.h"

#include "arguments.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace cli {

namespace {

using control::DeviceStatus;

// Sets the flag pointer and leaves the number pointer null. ReportedSettings tells the two apart
// by that, so a row must have exactly one of them.
constexpr SettingInfo SwitchSetting(const char* name, control::Switch id, ReportedBy reportedBy,
                                    bool DeviceStatus::*flag)
{
    return {name, SettingKind::Switch, reportedBy, id, {}, {}, flag, nullptr};
}

constexpr SettingInfo LevelSetting(const char* name, control::Level level, ReportedBy reportedBy,
                                   int DeviceStatus::*number)
{
    return {name, SettingKind::Level, reportedBy, {}, level, {}, nullptr, number};
}

// The number is an index into control::PresetEntries, where a level's is in dB. Both are int
// members of the status, so the kind alone tells them apart.
constexpr SettingInfo PresetSetting(const char* name, control::Preset preset, ReportedBy reportedBy,
                                    int DeviceStatus::*number)
{
    return {name, SettingKind::Preset, reportedBy, {}, {}, preset, nullptr, number};
}

// The order of the rows is the order in which ReportedSettings lists the values and the error for
// an unknown name lists the names. SettingValue keeps pointers to these rows, which live as long
// as the program.
constexpr std::array kSettings{
    SwitchSetting("echo-cancellation", control::Switch::EchoCancellation, ReportedBy::EveryModel,
                  &DeviceStatus::echoCancellation),
    SwitchSetting("noise-cancellation", control::Switch::NoiseCancellation, ReportedBy::EveryModel,
                  &DeviceStatus::noiseCancellation),
    SwitchSetting("agc", control::Switch::AutomaticGainControl, ReportedBy::EveryModel,
                  &DeviceStatus::automaticGainControl),
    SwitchSetting("mic-mute", control::Switch::MicMute, ReportedBy::EveryModel,
                  &DeviceStatus::micMute),
    SwitchSetting("mic-boost", control::Switch::MicBoost, ReportedBy::EveryModel,
                  &DeviceStatus::micBoost),
    LevelSetting("mic-level", control::Level::Mic, ReportedBy::EveryModel,
                 &DeviceStatus::micLevelDb),
    PresetSetting("mic-preset", control::Preset::Mic, ReportedBy::EveryModel,
                  &DeviceStatus::micPresetIndex),
    LevelSetting("speaker-level", control::Level::Speaker, ReportedBy::OvervoxAmp,
                 &DeviceStatus::speakerLevelDb),
    PresetSetting("speaker-preset", control::Preset::Speaker, ReportedBy::OvervoxAmp,
                  &DeviceStatus::speakerEqIndex),
    SwitchSetting("surface-mute", control::Switch::SurfaceMute, ReportedBy::Flatvox,
                  &DeviceStatus::surfaceMute),
    SwitchSetting("db-meter", control::Switch::DbMeter, ReportedBy::Flatvox,
                  &DeviceStatus::dbMeter),
};

std::string Lowercase(std::string_view text)
{
    std::string lower(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter: a UTF-8 byte may be negative as a plain char.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Case does not matter, and '-' or '_' may stand for a space so that names need no quotes.
std::string PresetKey(std::string_view name)
{
    // 'Reverberant_Room' and 'reverberant-room' both become 'reverberant room'.
    std::string key = Lowercase(name);
    std::ranges::replace(key, '-', ' ');
    std::ranges::replace(key, '_', ' ');
    return key;
}

// Puts the separator before each name but the first; no names give an empty string.
std::string JoinedNames(auto names)
{
    std::string joined;
    for (const auto& name : names)
        joined += (joined.empty() ? "" : ", ") + std::string(name);
    return joined;
}

std::string PresetNames(control::Preset which)
{
    std::vector<std::string> names;
    for (const control::PresetEntry& entry : control::PresetEntries(which))
        names.emplace_back(entry.name);
    return JoinedNames(names);
}

// The match is exact, unlike that of preset names and switch words: 'agc' is found, 'AGC' is not.
// The returned reference points into kSettings and so stays valid.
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

// Compares whole words without regard to case: 'ON' gives 1 and 'no' gives 0, while '2' or an
// empty text is refused.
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

// Both limits are themselves allowed. The caller passes `shown`, the value as it was given, for
// the message to repeat.
SettingValue LevelValue(const SettingInfo& info, int level, const std::string& shown)
{
    if (level < control::kLevelSliderMin || level > control::kLevelSliderMax)
        throw UsageError(std::string(info.name) + ": " + shown + " is outside " +
                         std::to_string(control::kLevelSliderMin) + ".." +
                         std::to_string(control::kLevelSliderMax) + " dB");
    return {&info, level};
}

// '+3 dB' is lowered to '+3 db', then cut to '+3 ', '+3' and '3', which parses as 3.
SettingValue ParseLevel(const SettingInfo& info, std::string_view text)
{
    std::string number = Lowercase(text);
    if (number.ends_with("db"))
        number.resize(number.size() - 2);
    while (!number.empty() && number.back() == ' ')
        number.pop_back();
    // std::from_chars accepts a minus sign but no plus sign.
    if (number.starts_with('+'))
        number.erase(0, 1);
    int level = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), level);
    // Parsing must have used the whole text, or '-20x' would pass as -20 and '2.5' as 2. A number
    // too large for int arrives here as an error code.
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        throw UsageError(std::string(info.name) + ": '" + std::string(text) +
                         "' is not a level in dB");
    return LevelValue(info, level, std::string("'").append(text).append("'"));
}

// The value is the entry's index, the same number that a status reports and PresetFrame takes.
SettingValue ParsePreset(const SettingInfo& info, std::string_view text)
{
    const auto entries = control::PresetEntries(info.preset);
    for (size_t i = 0; i < entries.size(); ++i)
        if (PresetKey(entries[i].name) == PresetKey(text))
            return {&info, static_cast<int>(i)};
    throw UsageError(std::string(info.name) + ": '" + std::string(text) + "' is not a preset (" +
                     PresetNames(info.preset) + ")");
}

SettingValue ParseValue(const SettingInfo& info, std::string_view text)
{
    // Without a default case a compiler can warn when a new kind is not listed; the preset is
    // handled after the switch so that each path returns.
    switch (info.kind) {
    case SettingKind::Switch: return ParseSwitch(info, text);
    case SettingKind::Level: return ParseLevel(info, text);
    case SettingKind::Preset: break;
    }
    return ParsePreset(info, text);
}

// To be checked before indexing the entries: a reported index comes from the device and may have
// no entry here.
bool KnownPreset(const SettingValue& setting)
{
    return setting.value >= 0 &&
           static_cast<size_t>(setting.value) < control::PresetEntries(setting.info->preset).size();
}

}  // namespace

bool ModelHas(int modelCode, const SettingInfo& info)
{
    switch (info.reportedBy) {
    case ReportedBy::OvervoxAmp:
        return control::ModelFromCode(modelCode) == control::Model::OvervoxAmp;
    case ReportedBy::Flatvox: return control::ModelFromCode(modelCode) == control::Model::Flatvox;
    case ReportedBy::EveryModel: break;
    }
    // Such settings are accepted whatever the code, so a device with an unknown model code still
    // shows them.
    return true;
}

// Meant for a setting that ModelHas has just denied. It does not check again: anything not marked
// OvervoxAmp gets the Flatvox wording.
std::string LackingReason(int modelCode, const SettingInfo& info)
{
    const std::string model = ModelText(modelCode);
    if (info.reportedBy == ReportedBy::OvervoxAmp)
        return "the " + model + " has no speaker";
    return "the " + model + " has no such setting (the Flatvox's alone)";
}

QJsonValue SettingJson(const SettingValue& setting)
{
    switch (setting.info->kind) {
    case SettingKind::Switch: return setting.value != 0;
    case SettingKind::Level: return setting.value;
    case SettingKind::Preset: break;
    }
    // A bare index would mean nothing to a reader of the file. Null comes back through
    // SettingFromJson as a value not known.
    if (!KnownPreset(setting))
        return QJsonValue::Null;
    return QString::fromLatin1(control::PresetEntries(setting.info->preset)[setting.value].name);
}

std::span<const SettingInfo> Settings() { return kSettings; }

SettingValue ParseAssignment(std::string_view assignment)
{
    // Splits at the first '=', so further ones belong to the value. 'agc=' passes an empty text to
    // ParseSwitch, which refuses it.
    const size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        throw UsageError("'" + std::string(assignment) + "' is not SETTING=VALUE");
    return ParseValue(FindSetting(assignment.substr(0, equals)), assignment.substr(equals + 1));
}

// Returns false for null alone and then leaves `value` untouched. Otherwise the JSON type must fit
// the kind: a switch written as 1 or "on" is refused here, though the command line takes both.
bool SettingFromJson(const SettingInfo& info, const QJsonValue& json, SettingValue& value)
{
    const std::string name = info.name;
    switch (json.type()) {
    case QJsonValue::Null: return false;
    case QJsonValue::Bool:
        if (info.kind != SettingKind::Switch)
            break;
        value = {&info, json.toBool() ? 1 : 0};
        return true;
    case QJsonValue::Double:
        // QJsonValue::toInt gives 0 for a number that is not whole or does not fit an int: 2.5 is
        // compared with 0 and refused, -20 with -20 and accepted.
        if (info.kind != SettingKind::Level || json.toDouble() != json.toInt())
            break;
        value = LevelValue(info, json.toInt(), QString::number(json.toDouble()).toStdString());
        return true;
    case QJsonValue::String:
        if (info.kind != SettingKind::Preset)
            break;
        value = ParsePreset(info, json.toString().toStdString());
        return true;
    default: break;
    }
    const char* expected = info.kind == SettingKind::Switch  ? "true or false"
                           : info.kind == SettingKind::Level ? "a whole number of dB"
                                                             : "a preset name";
    throw UsageError(name + ": the value must be " + expected);
}

// Does no range check of its own; the value is expected to have passed ParseAssignment or
// SettingFromJson.
control::Bytes SettingFrame(const SettingValue& setting)
{
    switch (setting.info->kind) {
    case SettingKind::Switch: return control::SwitchFrame(setting.info->switchId, setting.value);
    case SettingKind::Level: return control::LevelFrame(setting.info->level, setting.value);
    case SettingKind::Preset: break;
    }
    return control::PresetFrame(setting.info->preset, setting.value);
}

std::string ValueText(const SettingValue& setting)
{
    switch (setting.info->kind) {
    case SettingKind::Switch: return setting.value ? "on" : "off";
    case SettingKind::Level: return control::LevelText(setting.value);
    case SettingKind::Preset: break;
    }
    if (!KnownPreset(setting))
        return "unknown (" + std::to_string(setting.value) + ")";
    return control::PresetEntries(setting.info->preset)[setting.value].name;
}

std::string AssignmentText(const SettingValue& setting)
{
    // A level is written as the bare number, such as mic-level=-20, the form ParseAssignment
    // reads.
    if (setting.info->kind == SettingKind::Level)
        return std::string(setting.info->name) + "=" + std::to_string(setting.value);
    return std::string(setting.info->name) + "=" + ValueText(setting);
}

// Values are passed on as the device reported them, without a check against the level limits or
// the preset table.
std::vector<SettingValue> ReportedSettings(const control::DeviceStatus& status)
{
    std::vector<SettingValue> settings;
    for (const SettingInfo& info : kSettings) {
        if (!ModelHas(status.modelCode, info))
            continue;
        const int value =
            info.reportedFlag ? (status.*info.reportedFlag ? 1 : 0) : status.*info.reportedNumber;
        settings.push_back({&info, value});
    }
    return settings;
}

std::string ModelText(int modelCode)
{
    if (const auto model = control::KnownModel(modelCode))
        return control::ModelName(*model);
    return "unknown model (code " + std::to_string(modelCode) + ")";
}

// Has the keys of StatusJson except the address, so that a device without an answer gives an
// object of the same shape.
QJsonObject UnknownStatusJson()
{
    const QJsonValue unknown(QJsonValue::Null);
    return {
        {"model", unknown}, {"modelCode", unknown}, {"firmware", unknown}, {"settings", unknown}};
}

// Needs no Printable, since the JSON writer escapes control characters itself.
QString FirmwareJson(const std::string& version) { return QString::fromStdString(version); }

QJsonObject ModelJson(int modelCode)
{
    const auto model = control::KnownModel(modelCode);
    return QJsonObject{
        {"model", model ? QJsonValue(control::ModelName(*model)) : QJsonValue(QJsonValue::Null)},
        {"modelCode", modelCode},
    };
}

QJsonObject StatusJson(const std::string& address, const control::DeviceStatus& status)
{
    // QJsonObject sorts its keys, so the table's order is lost here.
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
