// The devices of address ranges: the status query to every address, many in flight at a bounded
// rate, each address given the status query's wait, and only a well-shaped status reply from the
// control port taken as a device. For devices that no DNS-SD announcement reaches.
#pragma once

#include "address_ranges.h"
#include "device_client.h"

#include "control/control_frame.h"
#include "control/failure_value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace device {

struct FoundDevice {
    uint32_t address;  // host byte order
    control::DeviceStatus status;
};

struct ScanProgress {
    uint64_t asked, total;
    size_t found;
};

class Scanner {
public:
    // The ranges in address order, none overlapping another: each address is asked once. They
    // are walked as they are asked, so memory holds the queries in flight and the devices found,
    // whatever the size of the ranges.
    Scanner(std::vector<AddressRange> ranges, int queriesPerSecond, Timeouts timeouts = {});

    // Called at most once a `period` while the scan runs, and once more at its end (`last`).
    void SetProgressReporter(std::chrono::milliseconds period,
                             std::function<void(const ScanProgress&, bool last)> report);

    // The devices found, in address order; SocketOpen when the socket would not open, and
    // none was asked.
    control::Result<std::vector<FoundDevice>> Run();

private:
    const std::vector<AddressRange> ranges_;
    const int queriesPerSecond_;
    const Timeouts timeouts_;
    std::chrono::milliseconds progressPeriod_{};
    std::function<void(const ScanProgress&, bool)> reportProgress_;
};

}  // namespace device
