// One device's client: the control channel to it, every exchange the programs make with it
// (settings commands, the status query, the firmware update), their waits, and what went wrong,
// as a value. The window and the command-line companion both talk to devices through it, so
// they wait, drain and report in the same way; each words the failures its own way. Each call
// blocks on one device session (device_session.h) until its exchange is done.
#pragma once

#include "address_ranges.h"
#include "device_session.h"

#include "control/control_channel.h"
#include "control/control_frame.h"
#include "control/failure_value.h"
#include "firmware/firmware_update.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace device {

using control::ControlChannel;
using control::DeviceStatus;

struct DeviceAddress {
    std::string text;  // dotted IPv4
    Ipv4 address;
};

// How long each exchange waits for its reply. Tests shorten them; the programs keep these.
struct Timeouts {
    int commandMs = 3000;  // every settings command, the status query and Identify
    firmware::LoaderTimeouts loader;
};

// A program whose event loop serves its own sources while the client waits (the window during a
// firmware update) watches the channel's socket, so that what the device sends unasked is
// dropped as it arrives rather than taken for the next reply.
class SocketWatcher {
public:
    virtual ~SocketWatcher() = default;
    virtual void WatchChannel(control::SocketHandle socket, std::function<void()> onReadable) = 0;
    virtual void StopWatchingChannel() = 0;
};

class DeviceClient {
public:
    explicit DeviceClient(Timeouts timeouts = {}) : timeouts_(timeouts) {}
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;
    ~DeviceClient();

    void SetTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
    const Timeouts& GetTimeouts() const { return timeouts_; }
    // Every failure as it happens, for a program that shows each one (the window's status
    // line); each call returns its own as well.
    void SetFailureReporter(std::function<void(const control::Failure&)> report)
    {
        report_ = std::move(report);
    }
    void SetSocketWatcher(SocketWatcher* watcher) { watcher_ = watcher; }

    // Opens the channel to the device, closing one to an earlier device first. The failure,
    // reported, when the socket cannot be made.
    control::Result<void> Connect(const DeviceAddress& address);
    void Disconnect();
    bool IsConnected() const { return channel_.IsOpen(); }
    const std::string& Address() const { return address_.text; }

    // Sends, waits for a reply and takes it whatever it holds. Done when a reply came; a
    // time-out, a failed receive and a client without a channel are failures.
    control::Result<void> Exchange(std::span<const uint8_t> frame);
    // For a command whose answer confirms it (Identify from the command line): as Exchange, but
    // a status reply (status_reply.h) answers a status query, never this command, so it is
    // taken for a late reply to an earlier request and the wait goes on.
    control::Result<void> ExchangeCommand(std::span<const uint8_t> frame);
    // The window's status query: any reply of 11 bytes or more is decoded; a shorter one is a
    // failure.
    control::Result<DeviceStatus> QueryStatus();

    // The status query of every other program: only a status reply by the one rule
    // (status_reply.h) answers it. Any other datagram is no answer (a late reply to an earlier
    // request, or a peer that is no device) and the wait goes on; when only such datagrams
    // came, the failure is NoStatusReply.
    control::Result<DeviceStatus> AskStatus();
    void SendStatusQuery();
    // After a firmware update's DSP reset the device restarts: a status query a second until one
    // is answered by a status reply of the model seen before the update, or `timeout` is up.
    // Anything else (a late copy of the reset's acknowledgement, a reply of another model) is no
    // answer. The firmware version that reply reports, or the last query's failure.
    control::Result<std::string> VersionAfterRestart(int modelCode, std::chrono::seconds timeout);
    // Waits until `deadline` for a status reply to a query already sent, of the model
    // `modelCode` when one is given.
    control::Result<DeviceStatus> AwaitStatus(std::chrono::steady_clock::time_point deadline,
                                              std::optional<int> modelCode = std::nullopt);

    // Flash setup to DSP reset with this client's waits. Expects the progress already stepped
    // once. A time-out, and a client without a channel, have been reported when it returns.
    firmware::UpdateResult UpdateFirmware(const firmware::FirmwareImage& image,
                                          firmware::UpdateHooks& hooks);

private:
    class LoaderHost;

    enum class AfterFailedWait { Receive, End };

    // Done when the channel is open; else why it is not, reported.
    control::Result<void> HasChannel();
    // The blocking form of the session's exchange: polls its socket until it is done. A failed
    // wait is reported as it happens; after one, the window's exchanges still take what the
    // socket holds, the others end.
    const ExchangeOutcome& RunSession(AfterFailedWait afterFailedWait);
    // The session's exchange, with every failure reported; the reply when one came.
    const ExchangeOutcome& Finish(AfterFailedWait afterFailedWait = AfterFailedWait::End);
    // A firmware step's exchange: only a time-out or a failed wait is reported.
    control::Result<void> FinishStep();
    // Reports the failure to the program that shows each one, and returns it.
    control::Failure Report(const control::Failure& failure);
    std::chrono::steady_clock::time_point CommandDeadline() const;

    Timeouts timeouts_;
    std::function<void(const control::Failure&)> report_;
    SocketWatcher* watcher_ = nullptr;
    DeviceAddress address_{};
    ControlChannel channel_;
    DeviceSession session_{channel_};
    // Why the latest Connect made no channel.
    control::Failure connectFailure_{control::FailureKind::Connect};
};

}  // namespace device
