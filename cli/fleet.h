// A command's work on every device named: each reachable one on one of up to `jobs` threads,
// each target that could not be looked up failed as it stands, and every report printed in
// command-line order, as text or as the command's one JSON array.
#pragma once

#include "addresses.h"
#include "output.h"

#include <functional>
#include <vector>

namespace cli {

struct FleetOutcome {
    size_t succeeded = 0;
    size_t total = 0;
    int ExitCode() const;  // 0 when every device succeeded, 1 otherwise
};

using DeviceWork = std::function<void(size_t index, const DeviceAddress& address, Report& report)>;

// When `whileRunning` is given (a progress display), it is called every `period` until all are
// done and the reports are printed after it; otherwise each device's report is printed as soon
// as it and every device before it are done.
FleetOutcome ForEachTarget(const std::vector<Target>& targets, size_t jobs, const DeviceWork& work,
                           const std::function<void()>& whileRunning = {});

// ForEachTarget with a client connected to each device; a failed connection is the first
// exchange's failure.
using ClientWork = std::function<void(size_t index, device::DeviceClient& link, Report& report)>;
FleetOutcome ForEachDevice(const std::vector<Target>& targets, const ClientWork& work);

}  // namespace cli
