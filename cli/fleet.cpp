/*
 * Runs a callback once per target on a ParallelRun and gathers the results in one Report per
 * target. Each task awaits its lookup, records the outcome and runs the callback, using only the
 * report at its own index, while the calling thread prints reports and counts successes. The
 * device variant is the same run with a DeviceClient that lives inside each task.
 */
#include "fleet.h"

#include "console/parallel.h"

#include <QJsonArray>

#include <chrono>

namespace cli {

namespace {
constexpr size_t kDevicesAtOnce = 16;
constexpr std::chrono::milliseconds kRedrawPeriod{200};
}  // namespace

// A run with no targets compares 0 with 0 and so exits with 0.
int FleetOutcome::ExitCode() const { return succeeded == total ? 0 : 1; }

void ReportTarget(const Targets& targets, const Target& target, Report& report)
{
    report.SetAddress(target.shown);
    if (targets.Named())
        report.Set("name", target.name.empty() ? QJsonValue(QJsonValue::Null)
                                               : QString::fromStdString(target.name));
    if (target.failure)
        report.Fail(*target.failure);
}

FleetOutcome ForEachTarget(Targets& targets, const QJsonObject& fields, size_t jobs,
                           const DeviceWork& work, const std::function<void()>& whileRunning)
{
    // Filled completely before the run starts: tasks hold references to elements, which a later
    // growth of the vector would invalidate.
    std::vector<Report> reports;
    for (size_t i = 0; i < targets.Count(); ++i) {
        reports.emplace_back(targets.Argument(i));
        reports.back().Merge(fields);
    }
    FleetOutcome outcome{0, targets.Count()};
    const auto printReport = [&](Report& report) {
        report.PrintHeld();
        outcome.succeeded += report.Failed() ? 0 : 1;
    };
    {
        ParallelRun run(targets.Count(), jobs, [&](size_t i) {
            const Target target = targets.Await(i);
            ReportTarget(targets, target, reports[i]);
            work(i, target, reports[i]);
        });
        if (whileRunning) {
            while (!run.WaitAllFor(kRedrawPeriod))
                whileRunning();
            // The loop ends without a call once all are done, so this one shows the final state.
            whileRunning();
        } else {
            for (size_t i = 0; i < targets.Count(); ++i) {
                // Waits by index: if target 2 finishes first, its report is held until 0 and 1 are
                // printed.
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

FleetOutcome ForEachDevice(Targets& targets, const QJsonObject& fields, const ClientWork& work)
{
    return ForEachTarget(targets, fields, kDevicesAtOnce,
                         [&](size_t i, const Target& target, Report& report) {
                             // The lookup failure already in the report makes this target count as
                             // failed.
                             if (!target.address)
                                 return;
                             device::DeviceClient link;
                             // A failed connect is said again by the link's first exchange.
                             (void)link.Connect(*target.address);
                             work(i, link, report);
                         });
}

}  // namespace cli
