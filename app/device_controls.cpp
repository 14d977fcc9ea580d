#include "device_controls.h"

#include <algorithm>

namespace ostrel {

namespace {

using W = MainWindowWidgets;

constexpr SwitchControl kSwitchControls[] = {
    {control::Switch::EchoCancellation, &W::echoCancellationCheck,
     "Processing: Echo Cancellation state change: "},
    {control::Switch::MicMute, &W::micMuteCheck, "Gain Adjust: Mute state change: "},
    {control::Switch::AutomaticGainControl, &W::automaticGainControlCheck,
     "Processing: Automatic Gain Control state change: "},
    {control::Switch::NoiseCancellation, &W::noiseCancellationCheck,
     "Processing: Noise Cancellation state change: "},
    {control::Switch::MicBoost, &W::micBoostCheck, "Gain Adjust: MIC Boost state change: "},
    {control::Switch::SurfaceMute, &W::surfaceMuteCheck,
     "Processing: Flatvox Mute control state change: "},
    {control::Switch::DbMeter, &W::dbMeterCheck,
     "Processing: Flatvox dB Level meter state change: "},
};

constexpr LevelControl kLevelControls[] = {
    {control::Level::Mic, &W::micLevelSlider, "Gain Adjust: Volume state change"},
    {control::Level::Speaker, &W::speakerLevelSlider, "Gain Adjust: Speaker state change"},
};

constexpr PresetControl kPresetControls[] = {
    {control::Preset::Mic, &W::micPresetCombo, "Filters: PEQ state change: "},
    {control::Preset::Speaker, &W::speakerPresetCombo, "Filters: Speaker EQ state change: "},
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
