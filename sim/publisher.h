// DNS-SD publishing of simulated devices through the local avahi-daemon: one client connection
// for any number of devices, one entry group per device.
#pragma once

#include "sim/simulator.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivoip::sim {

class Publisher {
public:
    // report(address, text) is called on avahi's thread for every state change worth logging.
    using Report = std::function<void(const std::string& address, const std::string& text)>;
    explicit Publisher(Report report);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    void Add(const std::string& address, const std::string& hostName,
             const std::string& instanceName, std::uint16_t port);
    std::vector<PublishStatus> Status() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivoip::sim
