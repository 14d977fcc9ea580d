/*
 * Keeps one record per IPv4 address and turns DNS-SD findings and poll results into events for the
 * onEvent_ callback. Timers and socket notifiers drive it from the event loop: DNS-SD callbacks
 * add and remove announcements in devices_, poll rounds ask the records that are due, and the
 * answers come back through OnPollResult, which moves a record between its states. Work given to
 * the poller is followed by SchedulePoller, so that the single-shot timer matches the next
 * wake-up. Start() must succeed before any of this runs.
 */
#include "fleet_monitor.h"

#include "console/address_range.h"
#include "console/output.h"
#include "console/settings.h"

#include "device/device_client.h"
#include "device/device_facts.h"
#include "discovery/service_type.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <utility>

namespace cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kBrowseRetry = 2s;  // while the daemon is away
constexpr auto kAnswersCheck = 500ms;  // whether the daemon has left the DNS-SD thread waiting

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The timers are only wired up here; Start() sets them going. The poller is given the smaller of
// the command timeout and the poll interval: for a timeout of 1000 ms and an interval of 400 ms,
// 400 ms. The interval is read from options_, which is declared before poller_ and so already
// holds it, the parameter having been moved from.
FleetMonitor::FleetMonitor(MonitorOptions options, std::function<void(const WatchEvent&)> onEvent)
    : options_(std::move(options)), onEvent_(std::move(onEvent)),
      poller_(device::kDefaultQueriesPerSecond,
              std::min<device::PollClock::duration>(
                  std::chrono::milliseconds(device::Timeouts{}.commandMs), options_.interval),
              [this](const device::PollResult& result) { OnPollResult(result); }),
      watch_(*this, discovery::kServiceType)
{
    for (const NamedDevice& named : options_.devices) {
        // Entries with the same address share one record, and the last of them sets its name and
        // expected flag.
        DeviceRecord& record = devices_[named.address];
        record.address = DottedAddress(named.address);
        record.name = record.host = named.name;
        record.named = true;
        record.expected = named.alone;
    }
    roundTimer_.setInterval(options_.interval);
    QObject::connect(&roundTimer_, &QTimer::timeout, [this] { PollRound(); });
    pollerTimer_.setSingleShot(true);
    QObject::connect(&pollerTimer_, &QTimer::timeout, [this] { ServicePoller(); });
    retryTimer_.setInterval(kBrowseRetry);
    QObject::connect(&retryTimer_, &QTimer::timeout, [this] { watch_.Restart(); });
    answersTimer_.setInterval(kAnswersCheck);
    QObject::connect(&answersTimer_, &QTimer::timeout, [this] { watch_.CheckAnswers(); });
}

// Members are destroyed in reverse order of declaration, so pollerNotifier_ goes before the
// poller_ whose socket it watches.
FleetMonitor::~FleetMonitor() = default;

// Each notifier needs a descriptor, so the poller is opened and the watch checked before theirs is
// taken. A failure returns before any timer is started.
control::Result<void> FleetMonitor::Start()
{
    if (auto opened = poller_.Open(); !opened)
        return opened;
    pollerNotifier_ = std::make_unique<QSocketNotifier>(poller_.Socket(), QSocketNotifier::Read);
    QObject::connect(pollerNotifier_.get(), &QSocketNotifier::activated,
                     [this] { ServicePoller(); });
    if (auto runs = watch_.Runs(); !runs)
        return runs;
    findingsNotifier_ =
        std::make_unique<QSocketNotifier>(watch_.Descriptor(), QSocketNotifier::Read);
    QObject::connect(findingsNotifier_.get(), &QSocketNotifier::activated,
                     [this] { watch_.Deliver(); });
    watch_.Restart();
    answersTimer_.start();
    // Asks the named devices at once; the round timer would first fire a whole interval later.
    PollRound();
    roundTimer_.start();
    return {};
}

void FleetMonitor::ServiceArrived(const discovery::ServiceKey& key, const std::string& hostName,
                                  uint32_t address)
{
    ++version_;
    // An instance that moved to another address leaves the old one first.
    for (auto& [otherAddress, record] : devices_)
        if (otherAddress != address)
            record.announcements.erase(key);
    DeviceRecord& record = devices_[address];
    // Read before the key is inserted, since the insertion itself makes Polled() true.
    const bool wasPolled = record.Polled();
    if (record.address.empty())
        record.address = DottedAddress(address);
    // A name given on the command line is kept; the announced one replaces an empty name or an
    // earlier announced one.
    if (!record.named || record.name.empty()) {
        record.name = key.name;
        // DNS names may end with the root dot: "studio.local." is stored as "studio.local".
        record.host = hostName.ends_with('.') ? hostName.substr(0, hostName.size() - 1) : hostName;
    }
    record.announcements.insert(key);
    // An arrival is asked at once, not at the next round.
    if (!wasPolled || record.state != DeviceRecord::State::Up) {
        // A device already up waits for its round. One that was lost stays Lost until it answers,
        // and OnPollResult then reports it back.
        poller_.Ask(address);
        ServicePoller();
    }
}

void FleetMonitor::ServiceLeft(const discovery::ServiceKey& key)
{
    ++version_;
    for (auto& [address, record] : devices_) {
        // Skips records that did not hold the key, and those still polled because they are named
        // or announced under another instance. A device announced twice is thus lost only when
        // both announcements are gone.
        if (!record.announcements.erase(key) || record.Polled())
            continue;
        // A device that never answered was never reported found, so it leaves without a lost
        // event.
        if (record.state == DeviceRecord::State::Up) {
            record.state = DeviceRecord::State::Lost;
            Emit(WatchEvent::Kind::Lost, &record, {{"reason", QStringLiteral("goodbye")}});
        }
    }
}

void FleetMonitor::DaemonLost(const control::Failure& failure)
{
    ++version_;
    daemonConnected_ = false;
    // A running timer is left alone, so repeated failures do not push the next attempt back.
    if (!retryTimer_.isActive())
        retryTimer_.start();
    // The flag is shared with DaemonSilent(), so an outage that shows itself both ways is reported
    // once.
    if (daemonLossReported_)
        return;
    daemonLossReported_ = true;
    const QString why = QString::fromStdString(DaemonLostText(failure));
    Emit(WatchEvent::Kind::Error, nullptr,
         {{"message", why + QStringLiteral("; polling the devices known, browsing again when it "
                                           "is back")}});
}

void FleetMonitor::Browsing()
{
    ++version_;
    retryTimer_.stop();
    daemonConnected_ = true;
    // Clears the flag and reads its old value in one step. The first browse after Start() finds it
    // false and gives no event.
    if (!std::exchange(daemonLossReported_, false))
        return;
    Emit(WatchEvent::Kind::Error, nullptr,
         {{"message", QStringLiteral("avahi-daemon back; browsing again")}});
}

void FleetMonitor::DaemonSilent()
{
    ++version_;
    daemonSilent_ = true;
    if (std::exchange(daemonLossReported_, true))
        return;
    Emit(WatchEvent::Kind::Error, nullptr,
         {{"message", QStringLiteral("avahi-daemon not answering; polling the devices known, "
                                     "browsing again when it answers")}});
}

void FleetMonitor::DaemonAnswering()
{
    ++version_;
    daemonSilent_ = false;
    // Without a browse it is not back yet: Browsing() tells when it is.
    if (!daemonConnected_ || !std::exchange(daemonLossReported_, false))
        return;
    Emit(WatchEvent::Kind::Error, nullptr,
         {{"message", QStringLiteral("avahi-daemon answering again")}});
}

void FleetMonitor::PollRound()
{
    // Devices that said goodbye keep their record but are passed over here.
    for (const auto& [address, record] : devices_)
        if (record.Polled())
            poller_.Ask(address);
    ServicePoller();
    if (roundHook_)
        roundHook_();
}

void FleetMonitor::AskOnce(uint32_t address, device::PollClock::time_point deadline,
                           std::function<void(const device::PollResult&)> done)
{
    poller_.AskOnce(address, deadline, std::move(done));
    // Sent now when the pace allows, without a turn of the loop; the answer still comes from the
    // loop, never from within the caller's own call.
    poller_.SendDue();
    // The new query and its deadline may come before the wake-up the timer was set for.
    SchedulePoller();
}

// Runs on socket input, on the poller's timer, each round and on arrivals. Servicing can change
// what is due next, so the timer is set anew each time.
void FleetMonitor::ServicePoller()
{
    poller_.Service();
    SchedulePoller();
}

void FleetMonitor::SchedulePoller()
{
    if (const auto next = poller_.NextWakeUp()) {
        // Rounded up, so that the timer does not fire before the work is due: 1.2 ms becomes 2 ms.
        // A wake-up already past gives a negative wait, which is raised to 0 below.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(*next - device::PollClock::now());
        pollerTimer_.start(std::max(wait, 0ms));
    } else {
        pollerTimer_.stop();
    }
}

void FleetMonitor::OnPollResult(const device::PollResult& result)
{
    ++version_;
    // A result for an address without a record, such as a probe of some other host, changes no
    // device.
    const auto found = devices_.find(result.address);
    if (found == devices_.end())
        return;
    DeviceRecord& record = found->second;
    record.lastPollSeconds = std::chrono::duration<double>(result.elapsed).count();
    if (result.outcome != device::PollResult::Outcome::Answered) {
        ++record.failedPolls;
        if (result.outcome == device::PollResult::Outcome::Malformed)
            Emit(WatchEvent::Kind::Error, &record,
                 {{"message", QStringLiteral("%1 datagram(s) that are no status reply (the last "
                                             "%2 bytes) instead of an answer")
                                  .arg(result.strayDatagrams)
                                  .arg(result.strayLength)}});
        // Counted in every state, but equality lets only the third miss in a row report the loss;
        // the fourth and later ones are quiet. A malformed reply counts as a miss too.
        if (++record.missedInARow == kMissedPollsUntilLost &&
            record.state == DeviceRecord::State::Up) {
            record.state = DeviceRecord::State::Lost;
            Emit(WatchEvent::Kind::Lost, &record,
                 {{"reason", QStringLiteral("no answer to %1 polls").arg(kMissedPollsUntilLost)}});
        }
        return;
    }
    record.missedInARow = 0;
    record.lastAnswer = WallClock::now();
    const control::DeviceStatus& now = *result.status;
    // The new status is stored before any event goes out, so a callback that looks at Devices()
    // sees it already.
    const auto before = std::exchange(record.status, now);
    switch (record.state) {
    case DeviceRecord::State::NotYetAnswered:
        record.state = DeviceRecord::State::Up;
        Emit(WatchEvent::Kind::Found, &record,
             {{"model", Text(ModelText(now.modelCode))},
              {"firmware", QString::fromLatin1(now.firmwareVersion)},
              {"host", Text(record.host)}});
        // On the first answer there is no earlier status to compare with, so before is empty and
        // must not reach the loop below.
        return;
    case DeviceRecord::State::Lost:
        record.state = DeviceRecord::State::Up;
        Emit(WatchEvent::Kind::Back, &record);
        // Goes on to the comparison, so settings changed while the device was away follow the back
        // event.
        break;
    case DeviceRecord::State::Up: break;
    }
    // before holds a value here: a record becomes Up only after an answer was stored, and Lost
    // only from Up.
    for (WatchEvent& event : StatusChangeEvents(*before, now))
        Emit(event.kind, &record, std::move(event.fields));
}

// Stamps the time and calls the callback directly, so callers update the record first. A null
// device leaves address and name empty, as for the daemon's events.
void FleetMonitor::Emit(WatchEvent::Kind kind, const DeviceRecord* device,
                        std::vector<std::pair<QString, QJsonValue>> fields)
{
    onEvent_({WallClock::now(), device ? device->address : std::string(),
              device ? device->name : std::string(), kind, std::move(fields)});
}

namespace {

// Carries a signal into the event loop: the handler writes to [1], a notifier watches [0].
int signalPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    // A handler may call only async-signal-safe functions, and write() is one. The pipe does not
    // block, and a failed write to a full pipe loses nothing, since bytes already wait there.
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int RunUntilStopped()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        PrintFailure("cannot wait for signals: " + ErrorNumberText(errno));
        return kExitDeviceFailed;
    }
    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    // Installed after the pipe and its notifier exist, so the handler has a valid descriptor to
    // write to. A signal before exec() leaves its byte in the pipe until the loop runs.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    QCoreApplication::exec();
    return kExitSuccess;
}

}  // namespace cli
