// The command line's words for a setting of the table of device facts: its name, value texts and
// JSON, found by where the status holds the value, so that no second list of settings exists.
#pragma once

#include "settings.h"

#include "device/device_facts.h"

namespace cli {

const SettingInfo& SettingInfoOf(device::SettingId id);

}  // namespace cli
