// The fleet as watch and exporter see it: the devices DNS-SD announces (a browse kept open) and
// those named on the command line, every one's status asked each interval over one socket, and
// what that shows as events: found, lost, back, changed, firmware, error.
#pragma once

#include "console/failure.h"
#include "console/monitor_options.h"
#include "fleet_events.h"

#include "device/status_poller.h"
#include "discovery/service_watch_thread.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli {

class FleetMonitor final : public discovery::ServiceWatchListener {
public:
    FleetMonitor(MonitorOptions options, std::function<void(const WatchEvent&)> onEvent);
    ~FleetMonitor() override;

    // Opens the socket, starts browsing and polling; what failed (SocketOpen, DnssdThread) when it
    // cannot run. A daemon
    // that cannot be reached is an error event, not a reason: browsing resumes when it is back.
    // DNS-SD runs on a thread of its own: a daemon that does not answer delays no poll.
    control::Result<void> Start();
    const std::map<uint32_t, DeviceRecord>& Devices() const { return devices_; }
    // Browsing, with a daemon that answers.
    bool DaemonConnected() const { return daemonConnected_ && !daemonSilent_; }
    // Changes whenever Devices() or DaemonConnected() may have: what is made of them can be
    // kept until it does.
    uint64_t Version() const { return version_; }
    // A one-off status query to the address at the polls' pace, its result (the answer, or what
    // came by `deadline`) to `done` from this thread's event loop: a probe.
    void AskOnce(uint32_t address, device::PollClock::time_point deadline,
                 std::function<void(const device::PollResult&)> done);
    // Called after each poll round has been sent out, for a check of the caller's own.
    void SetRoundHook(std::function<void()> hook) { roundHook_ = std::move(hook); }

private:
    void ServiceArrived(const discovery::ServiceKey& key, const std::string& hostName,
                        uint32_t address) override;
    void ServiceLeft(const discovery::ServiceKey& key) override;
    void DaemonLost(const control::Failure& failure) override;
    void Browsing() override;
    void DaemonSilent() override;
    void DaemonAnswering() override;

    void PollRound();
    void ServicePoller();
    // The poller's timer set for its next wake-up.
    void SchedulePoller();
    void OnPollResult(const device::PollResult& result);
    void Emit(WatchEvent::Kind kind, const DeviceRecord* device,
              std::vector<std::pair<QString, QJsonValue>> fields = {});

    const MonitorOptions options_;
    const std::function<void(const WatchEvent&)> onEvent_;
    std::function<void()> roundHook_;
    std::map<uint32_t, DeviceRecord> devices_;
    device::StatusPoller poller_;
    bool daemonConnected_ = false;
    bool daemonSilent_ = false;
    uint64_t version_ = 0;
    bool daemonLossReported_ = false;
    QTimer roundTimer_, pollerTimer_, retryTimer_, answersTimer_;
    std::unique_ptr<QSocketNotifier> pollerNotifier_, findingsNotifier_;
    discovery::ServiceWatchThread watch_;
};

// Runs the application's event loop until SIGINT or SIGTERM (or quit()); exit code 0.
int RunUntilStopped();

}  // namespace cli
