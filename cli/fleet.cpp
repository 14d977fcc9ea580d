#include "fleet.h"

#include "parallel.h"

#include <QJsonArray>

#include <chrono>

namespace cli {

namespace {
constexpr size_t kDevicesAtOnce = 16;
constexpr std::chrono::milliseconds kRedrawPeriod{200};
}  // namespace

int FleetOutcome::ExitCode() const { return succeeded == total ? 0 : 1; }

FleetOutcome ForEachTarget(const std::vector<Target>& targets, size_t jobs, const DeviceWork& work,
                           const std::function<void()>& whileRunning)
{
    std::vector<Report> reports;
    for (const Target& target : targets) {
        reports.emplace_back(target.shown);
        if (target.failure)
            reports.back().Fail(*target.failure);
    }
    FleetOutcome outcome{0, targets.size()};
    const auto printReport = [&](Report& report) {
        report.PrintHeld();
        outcome.succeeded += report.Failed() ? 0 : 1;
    };
    {
        ParallelRun run(targets.size(), jobs, [&](size_t i) {
            if (targets[i].address)
                work(i, *targets[i].address, reports[i]);
        });
        if (whileRunning) {
            while (!run.WaitAllFor(kRedrawPeriod))
                whileRunning();
            whileRunning();
        } else {
            for (size_t i = 0; i < targets.size(); ++i) {
                run.WaitFor(i);
                printReport(reports[i]);
            }
        }
    }
    if (whileRunning)
        for (Report& report : reports)
            printReport(report);
    if (Mode().json) {
        QJsonArray devices;
        for (const Report& report : reports)
            devices.append(report.Json());
        PrintJson(devices);
    }
    return outcome;
}

FleetOutcome ForEachDevice(const std::vector<Target>& targets, const ClientWork& work)
{
    return ForEachTarget(targets, kDevicesAtOnce,
                         [&](size_t i, const DeviceAddress& address, Report& report) {
                             device::DeviceClient link;
                             link.Connect(address);
                             work(i, link, report);
                         });
}

}  // namespace cli
