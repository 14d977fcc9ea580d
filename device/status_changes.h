// What changed between two status replies of one device, setting by setting from the table of
// device facts.
#pragma once

#include "device_facts.h"

#include <vector>

namespace device {

struct SettingChange {
    SettingId id;
    int from;  // as ValueIn() gives it: 0 or 1, dB, or the preset index
    int to;
};

// The settings both statuses' models have whose values differ, in table order.
std::vector<SettingChange> SettingChanges(const DeviceStatus& before, const DeviceStatus& after);

}  // namespace device
