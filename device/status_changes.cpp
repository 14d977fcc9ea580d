/*
 * Compares two decoded statuses through the settings table, so a new table row is covered without
 * a change here.
 */
#include "status_changes.h"

namespace device {

std::vector<SettingChange> SettingChanges(const DeviceStatus& before, const DeviceStatus& after)
{
    const Model modelBefore = device::ModelFromCode(before.modelCode);
    const Model modelAfter = device::ModelFromCode(after.modelCode);
    std::vector<SettingChange> changes;
    for (const SettingFacts& facts : Settings()) {
        // If the code goes from 10 to 8, the speaker settings are skipped, not reported as
        // changed.
        if (!ModelHas(modelBefore, facts.id) || !ModelHas(modelAfter, facts.id))
            continue;
        const int from = ValueIn(before, facts.id);
        const int to = ValueIn(after, facts.id);
        if (from != to)
            changes.push_back({facts.id, from, to});
    }
    return changes;
}

}  // namespace device
