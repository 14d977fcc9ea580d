// The state of one simulated device and its protocol logic, shared by the fleet's thread and the
// Device handle; always used under the fleet's mutex.
#pragma once

#include "sim/simulator.h"

#include <netinet/in.h>

namespace kivoip::sim {

struct FaultRule {
    Fault fault;
    int seen = 0;  // datagrams matched so far (not used for Block rules, which use indexes)
    bool spent = false;  // an nth rule fires once
};

struct DeviceCore {
    DeviceConfig config;  // config.state is the live state; config.faults is unused
    std::vector<FaultRule> rules;
    sockaddr_in local{};
    int fd = -1;
    // Set by a caller outside the fleet's thread; that thread closes the port between polls.
    bool closeRequested = false;
    int ledBlinks = 0;
    std::vector<std::uint8_t> lastReply;  // the bytes of the latest reply sent, for Repeat
    Counters counters;
    // Firmware loader: between an upload frame and the last image byte every datagram is data.
    bool receivingImage = false;
    bool imageComplete = false;
    std::size_t announcedSize = 0;
    std::size_t blocksReceived = 0;
    std::vector<std::uint8_t> image;
};

// Where a datagram falls, decided before it is processed.
struct Classification {
    Step step = Step::Any;
    std::size_t blockIndex = 0;  // for Block and Tail
    bool completesImage = false;
};
Classification Classify(const DeviceCore& device, std::span<const std::uint8_t> datagram);

struct Outcome {
    std::optional<std::vector<std::uint8_t>> reply;
    std::string note;
    bool imageCompleted = false;
};
// Applies the datagram to the device and builds the reply, without any fault.
Outcome Process(DeviceCore& device, std::span<const std::uint8_t> datagram);

// The byte that makes a frame sum to 0xFF modulo 256.
std::uint8_t CheckByte(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> StatusReply(const DeviceState& state);

}  // namespace kivoip::sim
