#include "device_controls.h"

#include <algorithm>

namespace ostrel {

namespace {

constexpr SwitchControl kSwitchControls[] = {
    {control::Switch::EchoCancellation, kEchoCancellationCheck,
     "Processing: Echo Cancellation state change: "},
    {control::Switch::MicMute, kMicMuteCheck, "Gain Adjust: Mute state change: "},
    {control::Switch::AutomaticGainControl, kAutomaticGainControlCheck,
     "Processing: Automatic Gain Control state change: "},
    {control::Switch::NoiseCancellation, kNoiseCancellationCheck,
     "Processing: Noise Cancellation state change: "},
    {control::Switch::MicBoost, kMicBoostCheck, "Gain Adjust: MIC Boost state change: "},
    {control::Switch::SurfaceMute, kSurfaceMuteCheck,
     "Processing: Flatvox Mute control state change: "},
    {control::Switch::DbMeter, kDbMeterCheck, "Processing: Flatvox dB Level meter state change: "},
};

constexpr LevelControl kLevelControls[] = {
    {control::Level::Mic, kMicLevelSlider, "Gain Adjust: Volume state change"},
    {control::Level::Speaker, kSpeakerLevelSlider, "Gain Adjust: Speaker state change"},
};

constexpr PresetControl kPresetControls[] = {
    {control::Preset::Mic, kMicPresetCombo, "Filters: PEQ state change: "},
    {control::Preset::Speaker, kSpeakerPresetCombo, "Filters: Speaker EQ state change: "},
};

}  // namespace

std::span<const SwitchControl> SwitchControls() { return kSwitchControls; }

const LevelControl& LevelControlOf(control::Level which)
{
    return *std::ranges::find(kLevelControls, which, &LevelControl::which);
}

const PresetControl& PresetControlOf(control::Preset which)
{
    return *std::ranges::find(kPresetControls, which, &PresetControl::which);
}

std::string PresetStatusText(control::Preset which, int index)
{
    const auto entries = control::PresetEntries(which);
    if (index < 0 || static_cast<size_t>(index) >= entries.size())
        return {};
    return std::string(PresetControlOf(which).statusPrefix) + "(" +
           entries[static_cast<size_t>(index)].name + ")";
}

}  // namespace ostrel
