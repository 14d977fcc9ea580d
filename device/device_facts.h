// What the tool knows of the devices, in one table: every setting a device has, which models
// have it, where the status reply holds it, how it is sent and what values it takes. The window
// and kivoip key their own words and widgets by the setting ids.
#pragma once

#include "control/control_frame.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace device {

using control::DeviceStatus;

// The models, and the codes they report in status reply byte 2.
enum class Model { Overvox, OvervoxAmp, Flatvox };
struct ModelFacts {
    Model model;
    int code;
    const char* name;
    const char* loaderFilePattern;  // the names of the model's firmware files
};
std::span<const ModelFacts> Models();
const ModelFacts& FactsOf(Model model);
// Only the code one of the models reports; empty for any other.
std::optional<Model> KnownModel(int code);
// The window's rule: any code but the Flatvox's and the Overvox_AMP's shows the Overvox.
Model ModelFromCode(int code);
const char* ModelName(Model model);
int ModelCode(Model model);
// Whether a file's name (without its folder) is the model's firmware file name: its
// loaderFilePattern, where '*' stands for any characters, matched whole and case by case. The
// window's file dialog and kivoip's flash both ask it.
bool IsFirmwareFileOf(Model model, std::string_view fileName);

enum class ValueKind {
    Switch,  // 0 off, 1 on
    Level,  // dB
    Preset,  // an index into the preset list
};

// The models that have a setting.
enum class SettingModels : uint8_t {
    Every,
    OvervoxAmpOnly,  // the speaker
    FlatvoxOnly,  // the touch surface
};

enum class SettingId;

struct SettingFacts {
    SettingId id;
    // The setting's name outside the program, which users' scripts, backups and dashboards hold:
    // kivoip's name for it, its JSON key and, with '_' for '-', its metric name. Never changed.
    const char* key;
    ValueKind kind;
    SettingModels models;
    // Where the decoded status holds the value: a bit for a switch, a number otherwise. A
    // switch's bit and its item code (below) are unrelated numberings, both the device's own.
    control::StatusBit statusBit;
    int DeviceStatus::*number;
    // What the value is sent as: one of these, by kind.
    uint8_t switchItem;
    control::Level level;
    control::Preset preset;
};

// Every setting, in the order the device reports them and the tools list them. A setting is its
// id here and its row in the table below, at the same place in the order; what the programs do
// with it follows from the row.
enum class SettingId {
    EchoCancellation,
    NoiseCancellation,
    AutomaticGainControl,
    MicMute,
    MicBoost,
    MicLevel,
    MicPreset,
    SpeakerLevel,
    SpeakerPreset,
    SurfaceMute,
    DbMeter,
};

namespace setting_rows {
using S = SettingId;
using K = ValueKind;
using M = SettingModels;
using control::Level;
using control::Preset;
// clang-format off
inline constexpr SettingFacts kSettings[] = {
    // id                     key                   kind       models            status  number                           item  level           preset
    {S::EchoCancellation,     "echo-cancellation",  K::Switch, M::Every,          {8, 1}, nullptr,                         0x05, {},             {}},
    {S::NoiseCancellation,    "noise-cancellation", K::Switch, M::Every,          {8, 2}, nullptr,                         0x02, {},             {}},
    {S::AutomaticGainControl, "agc",                K::Switch, M::Every,          {8, 0}, nullptr,                         0x01, {},             {}},
    {S::MicMute,              "mic-mute",           K::Switch, M::Every,          {8, 4}, nullptr,                         0x00, {},             {}},
    {S::MicBoost,             "mic-boost",          K::Switch, M::Every,          {8, 3}, nullptr,                         0x04, {},             {}},
    {S::MicLevel,             "mic-level",          K::Level,  M::Every,          {},     &DeviceStatus::micLevelDb,       {},   Level::Mic,     {}},
    {S::MicPreset,            "mic-preset",         K::Preset, M::Every,          {},     &DeviceStatus::micPresetIndex,   {},   {},             Preset::Mic},
    {S::SpeakerLevel,         "speaker-level",      K::Level,  M::OvervoxAmpOnly, {},     &DeviceStatus::speakerLevelDb,   {},   Level::Speaker, {}},
    {S::SpeakerPreset,        "speaker-preset",     K::Preset, M::OvervoxAmpOnly, {},     &DeviceStatus::speakerEqIndex,   {},   {},             Preset::Speaker},
    {S::SurfaceMute,          "surface-mute",       K::Switch, M::FlatvoxOnly,    {7, 0}, nullptr,                         0x0A, {},             {}},
    {S::DbMeter,              "db-meter",           K::Switch, M::FlatvoxOnly,    {7, 1}, nullptr,                         0x0B, {},             {}},
};
// clang-format on
}  // namespace setting_rows

// How many settings there are; a setting's id is its place in the table, from 0.
inline constexpr size_t kSettingCount = std::size(setting_rows::kSettings);

constexpr std::span<const SettingFacts> Settings() { return setting_rows::kSettings; }
constexpr const SettingFacts& FactsOf(SettingId id) { return setting_rows::kSettings[size_t(id)]; }
// The setting with the key; null for none.
const SettingFacts* FindSetting(std::string_view key);

bool ModelHas(Model model, SettingId id);
// The value as the status holds it: 0 or 1, dB, or the preset index.
int ValueIn(const DeviceStatus& status, SettingId id);
// The lowest and highest value the setting takes: a level from -96 to +6 dB.
int MinValue(SettingId id);
int MaxValue(SettingId id);
// A level as the tools show it: "-20 dB".
std::string LevelText(int levelDb);
// The name of a preset setting's value in the device's preset list; null for an index outside
// the list, and for a setting of another kind.
const char* PresetName(SettingId id, int index);
// The frame that sets the value; empty when the value is out of the setting's range.
control::Bytes SettingFrame(SettingId id, int value);

}  // namespace device
