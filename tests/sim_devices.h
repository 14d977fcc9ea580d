// The configuration of a simulated device as the tests make it: its address and model, and only
// what a test names besides; the rest is the simulator's own default (firmware 1.07, no host or
// instance name, no fault rules).
//   SimDevice("127.0.4.1", sim::Model::Flatvox).Version("2.13").Faults({...})
#pragma once

#include "sim/simulator.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testrig {

class SimDevice {
public:
    explicit SimDevice(std::string address, kivoip::sim::Model model = kivoip::sim::Model::Overvox)
    {
        config_.address = std::move(address);
        config_.state.model = model;
    }

    SimDevice& Version(std::string version)
    {
        config_.state.version = std::move(version);
        return *this;
    }
    // The DNS-SD host, e.g. "kivo-020" (".local" is added).
    SimDevice& HostName(std::string hostName)
    {
        config_.hostName = std::move(hostName);
        return *this;
    }
    // The DNS-SD instance name; any UTF-8.
    SimDevice& InstanceName(std::string instanceName)
    {
        config_.instanceName = std::move(instanceName);
        return *this;
    }
    SimDevice& Faults(std::vector<kivoip::sim::Fault> faults)
    {
        config_.faults = std::move(faults);
        return *this;
    }

    operator kivoip::sim::DeviceConfig() const { return config_; }

private:
    kivoip::sim::DeviceConfig config_;
};

// Waits until the device has sent every reply a fault held back (a delay, a late copy); false
// when it has not within `timeout`.
inline bool HeldRepliesSent(const kivoip::sim::Device& device,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (device.HeldReplies() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return device.HeldReplies() == 0;
}

}  // namespace testrig
