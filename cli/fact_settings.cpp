/*
 * Finds a setting's description by matching both its status flag and its status number, and relies
 * on each id having an entry, since the search result is dereferenced directly.
 */
#include "fact_settings.h"

#include <algorithm>

namespace cli {

const SettingInfo& SettingInfoOf(device::SettingId id)
{
    const device::SettingFacts& facts = device::FactsOf(id);
    return *std::ranges::find_if(Settings(), [&facts](const SettingInfo& info) {
        return info.reportedFlag == facts.flag && info.reportedNumber == facts.number;
    });
}

}  // namespace cli
