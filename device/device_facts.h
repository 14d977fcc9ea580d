// What the tool knows of the devices, in one table: every setting a device has, which models
// have it, where the status reply holds it, how it is sent and what values it takes. The window
// and kivoip key their own words and widgets by the setting ids.
#pragma once

#include "control/control_frame.h"

#include <cstdint>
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

// In the order the device reports them and the tools list them.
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

std::span<const SettingFacts> Settings();
const SettingFacts& FactsOf(SettingId id);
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
