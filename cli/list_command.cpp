// list: one pass of the service watch over the DNS-SD layer, each instance resolved as its
// answer comes, ended when the browse's answers are all in and followed; every device it found.
#include "commands.h"
#include "fleet.h"
#include "console/settings.h"

#include "console/failure.h"
#include "device/address_ranges.h"
#include "discovery/dnssd_failure.h"
#include "discovery/service_type.h"
#include "discovery/service_watch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <poll.h>
#include <vector>

namespace cli {

namespace {

constexpr int kDefaultTimeoutSeconds = 10;
constexpr size_t kStatusQueriesAtOnce = 16;

// DNS-SD reports host names with the trailing dot of a fully qualified name.
QString WithoutTrailingDot(QString name)
{
    if (name.endsWith(u'.'))
        name.chop(1);
    return name;
}

// What the pass finds: each instance followed to its IPv4 address, one host per address (the
// first host name staying) and the instances beside their host; and whether the daemon could be
// reached, or went away.
class ListPass final : public discovery::ServiceWatchHost {
public:
    void WatchSocket(int socket) override { sockets_.insert(socket); }
    void StopWatchingSocket(int socket) override { sockets_.erase(socket); }
    void ServiceArrived(const discovery::ServiceKey& key, const std::string& hostName,
                        uint32_t address) override
    {
        const QString host = WithoutTrailingDot(QString::fromUtf8(hostName));
        hostByAddress.try_emplace(address, host);
        QStringList& names = instancesByHost[host];
        if (const QString name = QString::fromUtf8(key.name); !names.contains(name))
            names << name;
    }
    // A device found stays listed: the pass reports what it saw.
    void ServiceLeft(const discovery::ServiceKey&) override {}
    void DaemonLost(const control::Failure& failure) override { lost = failure; }

    // Waits until an operation has a reply waiting, or the wait is over, and has the watch take
    // one reply of each operation that has.
    void TakeReplies(discovery::ServiceWatch& watch, std::chrono::milliseconds longest) const
    {
        std::vector<pollfd> sockets;
        for (int socket : sockets_)
            sockets.push_back(pollfd{socket, POLLIN, 0});
        if (::poll(sockets.data(), sockets.size(), int(longest.count())) <= 0)
            return;
        // A reply may end other operations; the watch ignores a socket it no longer has.
        for (const pollfd& socket : sockets)
            if (socket.revents != 0)
                watch.Process(socket.fd);
    }

    // The browse could not start, or a reply said why it ended.
    std::optional<control::Failure> lost;
    std::map<device::Ipv4, QString> hostByAddress;  // in address order
    std::map<QString, QStringList> instancesByHost;

private:
    std::set<int> sockets_;
};

struct Found {
    device::Ipv4 ipv4;
    QString address, host, instance;
};

// One device of the pass, with its status beside it when asked for.
void ReportFound(const Found& device, bool withStatus, Report& report)
{
    report.Set("host", device.host);
    report.Set("instance", device.instance);
    std::string line = device.address.toStdString() + '\t' + Printable(device.host.toStdString()) +
                       '\t' + Printable(device.instance.toStdString());
    if (withStatus) {
        device::DeviceClient link;
        // A failed connect is said again by the status query.
        (void)link.Connect(DeviceAddress{device.address.toStdString(), device.ipv4});
        const auto status = link.AskStatus();
        if (!status) {
            report.Fail(ClientFailure(status.error()));
            line += "\t-\t-";
        } else {
            report.Merge(ModelJson(status->modelCode));
            report.Set("firmware", FirmwareJson(status->firmwareVersion));
            line += '\t' + ModelText(status->modelCode) + '\t' + Printable(status->firmwareVersion);
        }
    }
    report.Out(line);
}

int RunList(const Arguments& arguments)
{
    if (!arguments.positional.empty())
        throw UsageError("list takes no addresses");
    const int timeoutSeconds =
        WholeNumberOption(arguments, "--timeout", kDefaultTimeoutSeconds, 1, 3600);
    // A failed pass lists nothing: with --json, an empty array.
    const auto failed = [](const std::string& reason) {
        PrintFailure(reason);
        if (Mode().json)
            PrintJson(QJsonArray());
        return kExitDeviceFailed;
    };

    ListPass pass;
    discovery::ServiceWatch watch(pass, discovery::kServiceType);
    if (!watch.Restart())
        return failed(CannotBrowseText(*pass.lost));
    // Every instance is resolved as its answer comes; the pass ends when the browse has said
    // "all for now" and every instance has been followed to its end.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!pass.lost && !watch.Settled() && Clock::now() < deadline)
        pass.TakeReplies(watch,
                         std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    const size_t count = pass.hostByAddress.size();
    const std::string foundSoFar =
        std::to_string(count) + " device" + (count == 1 ? "" : "s") + " found so far";
    if (pass.lost && discovery::DaemonGone(*pass.lost))
        return failed("avahi-daemon stopped during discovery (" + DaemonDisconnectedText() + "); " +
                      foundSoFar);
    // The browse failing for another reason ends the pass with what it found, as it ends the
    // window's.
    if (!pass.lost && !watch.Settled())
        return failed("discovery not finished after " + std::to_string(timeoutSeconds) + " s; " +
                      foundSoFar);

    // One entry per instance, in address order: a host that announces several is listed once for
    // each, since instance names may themselves hold any separator.
    std::vector<Found> found;
    for (const auto& [address, hostName] : pass.hostByAddress) {
        QStringList instances = pass.instancesByHost[hostName];
        if (instances.isEmpty())
            instances << QString();
        for (const QString& instance : instances)
            found.push_back({address, QString::fromStdString(device::DottedAddress(address)),
                             hostName, instance});
    }

    std::vector<Target> targets;
    for (const Found& device : found)
        targets.push_back({device.address.toStdString(),
                           DeviceAddress{device.address.toStdString(), device.ipv4},
                           std::nullopt,
                           {}});
    const bool withStatus = arguments.Has("--status");
    Targets listed(std::move(targets));
    const QJsonValue unknown(QJsonValue::Null);
    const QJsonObject fields =
        withStatus ? QJsonObject{{"model", unknown}, {"modelCode", unknown}, {"firmware", unknown}}
                   : QJsonObject();
    // Without --status a line is only written, which one thread does sooner than many start.
    const size_t jobs = withStatus ? kStatusQueriesAtOnce : 1;
    const FleetOutcome outcome =
        ForEachTarget(listed, fields, jobs, [&](size_t i, const Target&, Report& report) {
            ReportFound(found[i], withStatus, report);
        });
    if (found.empty() && TextResults())
        PrintFailure("no devices found");
    return outcome.ExitCode();
}

constexpr OptionSpec kListOptions[] = {{"--timeout", true}, {"--status", false}};

}  // namespace

const Command kListCommand{
    "list", "find the devices on the local network (DNS-SD)",
    "Usage: kivoip list [--timeout SECONDS] [--status] [--json] [--quiet]\n"
    "\n"
    "Browses for _KivoIP-Mic._udp services as the window does (browse, resolve, IPv4 address\n"
    "lookup through the local avahi-daemon) and prints one device a line: address, host name\n"
    "and instance name, separated by tabs, in address order; a host announcing several\n"
    "instances has a line for each. Control characters in names are shown escaped (\\t).\n"
    "\n"
    "  --timeout SECONDS  give up when the pass is not done after SECONDS (default 10): an\n"
    "                     error, nothing is listed\n"
    "  --status           ask each device found for its status and add its model and\n"
    "                     firmware version to its line (a device that does not answer has\n"
    "                     '-' there and an error)\n"
    "  --json             a JSON array of {address, host, instance}, with --status also\n"
    "                     model, modelCode and firmware, or error; empty when discovery could\n"
    "                     not start or finish\n"
    "  --quiet            print errors only\n"
    "\n"
    "Where multicast is blocked, reach a device by its address with the other commands.\n"
    "\n"
    "The pass ends as soon as every answer is in: about a second, less when another program\n"
    "on the host (the window, kivoip watch, the exporter) is browsing already.\n"
    "\n"
    "Exit status: 0 when the pass finished (even if it found nothing), 1 when discovery could not\n"
    "start or finish (no avahi-daemon, the daemon stopped, the time-out) or, with --status, a\n"
    "device did not answer, 2 for bad arguments.\n",
    kListOptions, RunList};

}  // namespace cli
