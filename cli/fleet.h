// A command's work on every device named: each on one of up to `jobs` threads as soon as it is
// looked up, a target that could not be failed as it stands, and every report printed in
// command-line order, as text or as the command's one JSON array.
#pragma once

#include "console/addresses.h"
#include "console/output.h"

#include <functional>
#include <vector>

namespace cli {

struct FleetOutcome {
    size_t succeeded = 0;
    size_t total = 0;
    int ExitCode() const;  // 0 when every device succeeded, 1 otherwise
};

// A target's report, looked up: its address, the name given, its failure to be looked up.
void ReportTarget(const Targets& targets, const Target& target, Report& report);

// Called for every target once it is looked up, with its report; a target that failed its lookup
// (no address) has its failure in the report already.
using DeviceWork = std::function<void(size_t index, const Target& target, Report& report)>;

// When `whileRunning` is given (a progress display), it is called every `period` until all are
// done and the reports are printed after it; otherwise each device's report is printed as soon
// as it and every device before it are done.
// `fields` are the command's JSON fields as a device that failed before any of them was known has
// them, so that every object of the array holds the same keys; targets named on the command line
// add "name", the host name given (null for an address).
FleetOutcome ForEachTarget(Targets& targets, const QJsonObject& fields, size_t jobs,
                           const DeviceWork& work, const std::function<void()>& whileRunning = {});

// ForEachTarget with a client connected to each device that has an address; a failed connection
// is the first exchange's failure.
using ClientWork = std::function<void(size_t index, device::DeviceClient& link, Report& report)>;
FleetOutcome ForEachDevice(Targets& targets, const QJsonObject& fields, const ClientWork& work);

}  // namespace cli
