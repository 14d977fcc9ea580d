/*
 * Converts settings between their written forms (SETTING=VALUE, JSON, display text) and
 * SettingValue, a pointer to a row of the device table with an int. ParseAssignment finds the row
 * and parses by its kind; SettingFromJson starts from a typed JSON value but shares the level
 * range check and the preset lookup. In the other direction, StatusJson takes the settings
 * ReportedSettings keeps for the model and renders each with SettingJson. Since SettingValue holds
 * only a pointer, the table row must outlive it.
 */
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

std::string Lowercase(std::string_view text)
{
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative char values, which
    // bytes from 0x80 up can be.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Case does not matter, and '-' or '_' may stand for a space so that names need no quotes.
std::string PresetKey(std::string_view name)
{
    // "Reverberant-Room" and "reverberant_room" both become "reverberant room".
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
    // The indexes run from 0 to MaxValue inclusive, and each must have a name, since a string
    // cannot be built from null.
    for (int i = 0; i <= device::MaxValue(id); ++i)
        names.emplace_back(device::PresetName(id, i));
    return JoinedNames(names);
}

const device::SettingFacts& FindSetting(std::string_view name)
{
    // The device:: qualifier matters: without it this function would call itself.
    if (const device::SettingFacts* facts = device::FindSetting(name))
        return *facts;
    std::vector<std::string> names;
    for (const device::SettingFacts& facts : device::Settings())
        names.emplace_back(facts.key);
    throw UsageError("unknown setting '" + std::string(name) +
                     "' (settings: " + JoinedNames(names) + ")");
}

SettingValue ParseSwitch(const device::SettingFacts& facts, std::string_view text)
{
    const std::string word = Lowercase(text);
    for (const char* on : {"on", "true", "yes", "1", "enabled"})
        if (word == on)
            return {&facts, 1};
    for (const char* off : {"off", "false", "no", "0", "disabled"})
        if (word == off)
            return {&facts, 0};
    throw UsageError(std::string(facts.key) + ": '" + std::string(text) + "' is not on or off");
}

// Takes the value both as a number and as the user wrote it, so that the error can quote the
// input. Both limits are inclusive.
SettingValue LevelValue(const device::SettingFacts& facts, int level, const std::string& shown)
{
    const int lowest = device::MinValue(facts.id), highest = device::MaxValue(facts.id);
    if (level < lowest || level > highest)
        throw UsageError(std::string(facts.key) + ": " + shown + " is outside " +
                         std::to_string(lowest) + ".." + std::to_string(highest) + " dB");
    return {&facts, level};
}

SettingValue ParseLevel(const device::SettingFacts& facts, std::string_view text)
{
    // Strips in a fixed order: "+3 dB" becomes "+3 db", "+3 ", "+3" and then "3". The unit goes
    // first because the space before it only then becomes trailing, and the plus goes because
    // from_chars does not accept one.
    std::string number = Lowercase(text);
    if (number.ends_with("db"))
        number.resize(number.size() - 2);
    while (!number.empty() && number.back() == ' ')
        number.pop_back();
    if (number.starts_with('+'))
        number.erase(0, 1);
    int level = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), level);
    // Parsing must reach the last character, so "-20x" is refused; a number too large for int is
    // refused through the error code.
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        throw UsageError(std::string(facts.key) + ": '" + std::string(text) +
                         "' is not a level in dB");
    return LevelValue(facts, level, std::string("'").append(text).append("'"));
}

SettingValue ParsePreset(const device::SettingFacts& facts, std::string_view text)
{
    // Both sides go through PresetKey, and the index of the first match becomes the stored value.
    for (int i = 0; i <= device::MaxValue(facts.id); ++i)
        if (PresetKey(device::PresetName(facts.id, i)) == PresetKey(text))
            return {&facts, i};
    throw UsageError(std::string(facts.key) + ": '" + std::string(text) + "' is not a preset (" +
                     PresetNames(facts.id) + ")");
}

SettingValue ParseValue(const device::SettingFacts& facts, std::string_view text)
{
    switch (facts.kind) {
    case ValueKind::Switch: return ParseSwitch(facts, text);
    case ValueKind::Level: return ParseLevel(facts, text);
    case ValueKind::Preset: break;
    }
    return ParsePreset(facts, text);
}

}  // namespace

bool ModelHas(int modelCode, const device::SettingFacts& facts)
{
    return device::ModelHas(device::ModelFromCode(modelCode), facts.id);
}

// Assumes ModelHas has already said no; it only words the reason and does not check the model
// again.
std::string LackingReason(int modelCode, const device::SettingFacts& facts)
{
    const std::string model = ModelText(modelCode);
    if (facts.models == device::SettingModels::OvervoxAmpOnly)
        return "the " + model + " has no speaker";
    return "the " + model + " has no such setting (the Flatvox's alone)";
}

QJsonValue SettingJson(const SettingValue& setting)
{
    switch (setting.facts->kind) {
    // Any nonzero value counts as on.
    case ValueKind::Switch: return setting.value != 0;
    case ValueKind::Level: return setting.value;
    case ValueKind::Preset: break;
    }
    const char* name = device::PresetName(setting.facts->id, setting.value);
    // An index without a name becomes null, which SettingFromJson reads back as not known.
    if (!name)
        return QJsonValue::Null;
    return QString::fromLatin1(name);
}

SettingValue ParseAssignment(std::string_view assignment)
{
    // Only the first equals sign splits, so later ones stay in the value: "mic-level=-20" gives
    // "mic-level" and "-20".
    const size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        throw UsageError("'" + std::string(assignment) + "' is not SETTING=VALUE");
    return ParseValue(FindSetting(assignment.substr(0, equals)), assignment.substr(equals + 1));
}

bool SettingFromJson(const device::SettingFacts& facts, const QJsonValue& json, SettingValue& value)
{
    const std::string name = facts.key;
    switch (json.type()) {
    // Returns before value is written, so the caller's variable keeps what it held.
    case QJsonValue::Null: return false;
    case QJsonValue::Bool:
        if (facts.kind != ValueKind::Switch)
            break;
        value = {&facts, json.toBool() ? 1 : 0};
        return true;
    case QJsonValue::Double:
        // toInt gives 0 for a number that is not whole or does not fit an int, so -20.5 compares
        // unequal to 0 and is refused.
        if (facts.kind != ValueKind::Level || json.toDouble() != json.toInt())
            break;
        value = LevelValue(facts, json.toInt(), QString::number(json.toDouble()).toStdString());
        return true;
    case QJsonValue::String:
        if (facts.kind != ValueKind::Preset)
            break;
        value = ParsePreset(facts, json.toString().toStdString());
        return true;
    default: break;
    }
    // Reached when the JSON type does not fit the setting's kind, arrays and objects included. A
    // level out of range or an unknown preset name has already thrown its own error.
    const char* expected = facts.kind == ValueKind::Switch  ? "true or false"
                           : facts.kind == ValueKind::Level ? "a whole number of dB"
                                                            : "a preset name";
    throw UsageError(name + ": the value must be " + expected);
}

control::Bytes SettingFrame(const SettingValue& setting)
{
    return device::SettingFrame(setting.facts->id, setting.value);
}

std::string ValueText(const SettingValue& setting)
{
    switch (setting.facts->kind) {
    case ValueKind::Switch: return setting.value ? "on" : "off";
    case ValueKind::Level: return device::LevelText(setting.value);
    case ValueKind::Preset: break;
    }
    const char* name = device::PresetName(setting.facts->id, setting.value);
    // Text keeps the number of an unnamed preset, where SettingJson gives only null.
    if (!name)
        return "unknown (" + std::to_string(setting.value) + ")";
    return name;
}

std::string AssignmentText(const SettingValue& setting)
{
    // A level is written as a bare number, without the unit that ValueText adds.
    if (setting.facts->kind == ValueKind::Level)
        return std::string(setting.facts->key) + "=" + std::to_string(setting.value);
    return std::string(setting.facts->key) + "=" + ValueText(setting);
}

std::vector<SettingValue> ReportedSettings(const control::DeviceStatus& status)
{
    std::vector<SettingValue> settings;
    for (const device::SettingFacts& facts : device::Settings()) {
        if (!ModelHas(status.modelCode, facts))
            continue;
        // The loop variable is a reference, so this address is that of the table row; with a copy
        // the pointer would dangle after the iteration.
        settings.push_back({&facts, device::ValueIn(status, facts.id)});
    }
    return settings;
}

std::string ModelText(int modelCode)
{
    // An unknown code yields no model here, whereas ModelHas maps it to one through ModelFromCode.
    if (const auto model = device::KnownModel(modelCode))
        return device::ModelName(*model);
    return "unknown model (code " + std::to_string(modelCode) + ")";
}

QJsonObject UnknownStatusJson()
{
    const QJsonValue unknown(QJsonValue::Null);
    // Settings is null rather than an empty object, which keeps "did not answer" apart from
    // "reported nothing".
    return {
        {"model", unknown}, {"modelCode", unknown}, {"firmware", unknown}, {"settings", unknown}};
}

QString FirmwareJson(const std::string& version) { return QString::fromStdString(version); }

QJsonObject ModelJson(int modelCode)
{
    const auto model = device::KnownModel(modelCode);
    // The code is kept even when the name is null, so an unknown model can still be identified.
    return QJsonObject{
        {"model", model ? QJsonValue(device::ModelName(*model)) : QJsonValue(QJsonValue::Null)},
        {"modelCode", modelCode},
    };
}

QJsonObject StatusJson(const std::string& address, const control::DeviceStatus& status)
{
    QJsonObject settings;
    // Settings the model lacks are left out altogether, while a preset index without a name
    // appears as null.
    for (const SettingValue& setting : ReportedSettings(status))
        settings.insert(QLatin1String(setting.facts->key), SettingJson(setting));
    QJsonObject object = ModelJson(status.modelCode);
    object.insert("address", QString::fromStdString(address));
    object.insert("firmware", FirmwareJson(status.firmwareVersion));
    object.insert("settings", settings);
    return object;
}

}  // namespace cli
