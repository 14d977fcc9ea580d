/*
 * Answers questions about device models and their settings from constant tables: the model and
 * preset lists here, the settings table in the header. A setting's row decides how its value is
 * read from a status, which range it has and which control frame sends it. The range functions
 * also guard the preset lists, which are indexed without a check of their own. Two compile-time
 * checks hold the settings table to its id order and to unique keys. No state is kept, so the
 * functions may be called in any order.
 */
#include "device_facts.h"

#include <algorithm>

namespace device {

namespace {

// clang-format off
constexpr ModelFacts kModels[] = {
    {Model::Overvox,    8,  "Overvox",     "KivoIP Overvox D*.ldr"},
    {Model::Flatvox,    9,  "Flatvox",     "KivoIP Flatvox D*.ldr"},
    {Model::OvervoxAmp, 10, "Overvox_AMP", "KivoIP Overvox_AMP D*.ldr"},
};
// clang-format on

// Each preset list in the device's order (a status reports the index), with the code that
// selects the preset.
struct PresetChoice {
    const char* name;
    uint8_t code;
};
// clang-format off
constexpr PresetChoice kMicPresets[] = {
    {"Normal", 0x01},
    {"Reverberant Room", 0x19},
    {"Ambient Noise", 0x21},
    {"Speech Enhancement", 0xC1},
};
constexpr PresetChoice kSpeakerPresets[] = {
    {"Flat", 0x00},
    {"Bass Shelf", 0x01},
    {"Treble Shelf", 0x02},
    {"Bass/Treble Shelf", 0x03},
    {"Speech Enhance", 0x04},
};
// clang-format on

std::span<const PresetChoice> PresetChoices(control::Preset which)
{
    if (which == control::Preset::Mic)
        return kMicPresets;
    return kSpeakerPresets;
}

constexpr int kLowestLevelDb = -96;
constexpr int kHighestLevelDb = 6;

using setting_rows::kSettings;

// A setting's id is its place in the table.
constexpr bool IdsFollowTheTable()
{
    // FactsOf() indexes the table by id instead of searching it: MicLevel is id 5 and must be the
    // sixth row. A row out of place would hand out another setting's facts.
    for (size_t i = 0; i < kSettingCount; ++i)
        if (kSettings[i].id != SettingId(i))
            return false;
    return true;
}
static_assert(IdsFollowTheTable(), "the table lists the settings in the order of their ids");

constexpr bool KeysAreUnique()
{
    // Rows are told apart by address, so that a row is not compared with itself; the string_view
    // makes the key comparison one of text, not of pointers.
    for (const SettingFacts& one : kSettings)
        for (const SettingFacts& other : kSettings)
            if (&one != &other && std::string_view(one.key) == other.key)
                return false;
    return true;
}
static_assert(KeysAreUnique(), "a key names one setting");

}  // namespace

std::span<const ModelFacts> Models() { return kModels; }

const ModelFacts& FactsOf(Model model)
{
    // There is no check for the end: every Model enumerator must have a row in kModels, or this
    // dereferences past the table.
    return *std::ranges::find(kModels, model, &ModelFacts::model);
}

std::optional<Model> KnownModel(int code)
{
    const auto found = std::ranges::find(kModels, code, &ModelFacts::code);
    if (found == std::end(kModels))
        return std::nullopt;
    return found->model;
}

Model ModelFromCode(int code) { return KnownModel(code).value_or(Model::Overvox); }

const char* ModelName(Model model) { return FactsOf(model).name; }

bool IsFirmwareFileOf(Model model, std::string_view fileName)
{
    // Each pattern holds one '*': a fixed start and a fixed end.
    const std::string_view pattern = FactsOf(model).loaderFilePattern;
    // For "KivoIP Flatvox D*.ldr" the star is at 16, which leaves a start of 16 characters and an
    // end of 4.
    const size_t star = pattern.find('*');
    const std::string_view start = pattern.substr(0, star);
    const std::string_view end = pattern.substr(star + 1);
    // The length test keeps start and end from sharing characters; the star may still stand for
    // nothing. An Overvox_AMP file does not pass as an Overvox one, since the Overvox start has a
    // space where that name has '_'.
    return fileName.size() >= start.size() + end.size() && fileName.starts_with(start) &&
           fileName.ends_with(end);
}

int ModelCode(Model model) { return FactsOf(model).code; }

const SettingFacts* FindSetting(std::string_view key)
{
    const auto found = std::ranges::find_if(
        kSettings, [key](const SettingFacts& facts) { return key == facts.key; });
    // The table is a plain array, so the iterator found is itself a pointer to the row, valid for
    // the whole run.
    return found == std::end(kSettings) ? nullptr : found;
}

bool ModelHas(Model model, SettingId id)
{
    switch (FactsOf(id).models) {
    case SettingModels::OvervoxAmpOnly: return model == Model::OvervoxAmp;
    case SettingModels::FlatvoxOnly: return model == Model::Flatvox;
    case SettingModels::Every: break;
    }
    return true;
}

int ValueIn(const DeviceStatus& status, SettingId id)
{
    const SettingFacts& facts = FactsOf(id);
    // The kind has to be tested first: switch rows hold a null member pointer in `number`, which
    // must not be applied to the status.
    return facts.kind == ValueKind::Switch ? (control::IsSet(status, facts.statusBit) ? 1 : 0)
                                           : status.*facts.number;
}

std::string LevelText(int levelDb) { return std::to_string(levelDb) + " dB"; }

int MinValue(SettingId id)
{
    switch (FactsOf(id).kind) {
    case ValueKind::Level: return kLowestLevelDb;
    case ValueKind::Switch:
    case ValueKind::Preset: break;
    }
    return 0;
}

int MaxValue(SettingId id)
{
    const SettingFacts& facts = FactsOf(id);
    switch (facts.kind) {
    case ValueKind::Level: return kHighestLevelDb;
    // The last index, not the count: 3 for the four microphone presets, 4 for the five speaker
    // presets.
    case ValueKind::Preset: return int(PresetChoices(facts.preset).size()) - 1;
    case ValueKind::Switch: break;
    }
    return 1;
}

const char* PresetName(SettingId id, int index)
{
    const SettingFacts& facts = FactsOf(id);
    // Refuses a negative index before the cast to size_t below could turn it into a huge one.
    if (facts.kind != ValueKind::Preset || index < MinValue(id) || index > MaxValue(id))
        return nullptr;
    return PresetChoices(facts.preset)[size_t(index)].name;
}

control::Bytes SettingFrame(SettingId id, int value)
{
    // The range check comes before the preset lookup, which relies on it: mic-preset 4 or a level
    // of 7 dB ends here with an empty frame.
    if (value < MinValue(id) || value > MaxValue(id))
        return {};
    const SettingFacts& facts = FactsOf(id);
    // A preset is sent as its code although the status reports its index: mic-preset 3 goes out as
    // 0xC1.
    switch (facts.kind) {
    case ValueKind::Switch: return control::SwitchFrame(facts.switchItem, value != 0);
    case ValueKind::Level: return control::LevelFrame(facts.level, value);
    case ValueKind::Preset:
        return control::PresetFrame(facts.preset, PresetChoices(facts.preset)[size_t(value)].code);
    }
    return {};
}

}  // namespace device
