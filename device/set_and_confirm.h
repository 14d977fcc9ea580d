// Settings sent to one device and confirmed by the status it reports afterwards: the procedure
// behind kivoip's set and restore. What became of each setting is a value; the program words it.
#pragma once

#include "device_client.h"
#include "device_facts.h"

#include <optional>
#include <span>
#include <vector>

namespace device {

struct SettingToSet {
    SettingId id;
    int value;
};

struct SettingOutcome {
    enum class Kind {
        Confirmed,  // the status read back shows the value
        Differs,  // it shows another value: `reported`
        NotReported,  // the device's model reports no such setting
        NotReadBack,  // no status came back to confirm it
        NotAnswered,  // its own exchange failed, which ended the sending
        NotSent,  // a setting before it was not answered
    };
    Kind kind;
    int reported = 0;
};

struct SetAndConfirmResult {
    std::vector<SettingOutcome> outcomes;  // one per setting, in the order given
    std::optional<control::Failure> exchangeFailure;  // why the NotAnswered setting was not
    // Why no status came back, when that is not the exchange's failure again.
    std::optional<control::Failure> readBackFailure;
};

// One exchange per setting, in the order given; the first one not answered ends the sending, so
// that no later setting lands on a device in an unknown state. A reply says nothing of what the
// device did with a setting: each counts as applied only when the status read back afterwards
// shows its value.
SetAndConfirmResult SetAndConfirm(DeviceClient& client, std::span<const SettingToSet> settings);

}  // namespace device
