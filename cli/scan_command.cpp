// scan: a status query to every address of one or more ranges, many in flight at a bounded
// rate, for devices that no DNS-SD announcement reaches (another subnet, a site without
// unicast DNS-SD records).
#include "console/address_range.h"
#include "commands.h"
#include "console/failure.h"
#include "console/output.h"
#include "console/settings.h"

#include "device/scanner.h"
#include "device/status_poller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace cli {

namespace {

using namespace std::chrono_literals;

// Asks the scanner for about five progress updates a second.
constexpr auto kProgressPeriod = 200ms;

// Draws over the same terminal line: the carriage return goes back to its start, and the line feed
// comes with the last call, so that what is printed next begins on a line of its own.
void ShowProgress(const device::ScanProgress& progress, bool last)
{
    std::fprintf(stderr, "\rscanned %llu of %llu addresses, %zu device%s found",
                 static_cast<unsigned long long>(progress.asked),
                 static_cast<unsigned long long>(progress.total), progress.found,
                 progress.found == 1 ? "" : "s");
    if (last)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Reads options and ranges, runs the scan to its end and then prints what was found. Bad arguments
// leave as UsageError before the scanner exists.
int RunScan(const Arguments& arguments)
{
    if (arguments.positional.empty())
        throw UsageError("scan needs at least one range, such as 192.0.2.0/24");
    const int rate =
        WholeNumberOption(arguments, "--rate", device::kDefaultQueriesPerSecond, 1, 100000);
    const bool forced = arguments.Has("--force");
    // Host names are refused, as scan takes addresses and ranges. With --force the limit becomes
    // the largest uint64_t, which is no limit in practice.
    const RequestedAddresses requested =
        ReadAddresses(arguments.positional, HostNames::Refused,
                      forced ? std::numeric_limits<uint64_t>::max() : device::kLargestRequest,
                      "; give --force to scan them");

    device::Scanner scanner(requested.ranges.Joined(), rate);
    // A redirected standard error or a dumb terminal gets no reporter, so no carriage returns end
    // up in a log.
    if (ProgressOnTerminal())
        scanner.SetProgressReporter(kProgressPeriod, ShowProgress);
    const auto scanned = scanner.Run();
    if (!scanned) {
        PrintFailure(SocketOpenFailureText(scanned.error()));
        // A JSON reader still gets a valid document; the exit status tells this empty array from a
        // scan that found nothing.
        if (Mode().json)
            PrintJson(QJsonArray());
        return kExitDeviceFailed;
    }
    const std::vector<device::FoundDevice>& found = *scanned;

    if (arguments.Has("--json")) {
        QJsonArray devices;
        for (const device::FoundDevice& device : found) {
            // Supplies model and modelCode; for a code without a known model, model is null and
            // the number is kept.
            QJsonObject entry = ModelJson(device.status.modelCode);
            entry.insert("address", QString::fromStdString(DottedAddress(device.address)));
            entry.insert("firmware", FirmwareJson(device.status.firmwareVersion));
            devices.append(entry);
        }
        PrintJson(devices);
    } else if (TextResults()) {
        // The firmware text comes from the device: Printable turns a tab in it into \t, so the
        // line keeps its three columns.
        for (const device::FoundDevice& device : found)
            PrintOut(DottedAddress(device.address) + '\t' + ModelText(device.status.modelCode) +
                     '\t' + Printable(device.status.firmwareVersion));
    }
    return kExitSuccess;
}

// The flag says whether the option takes a value: --rate does, --force does not.
constexpr OptionSpec kScanOptions[] = {{"--rate", true}, {"--force", false}};

}  // namespace

// The default rate and the address limit are written out in this help, while RunScan takes them
// from device::kDefaultQueriesPerSecond and device::kLargestRequest; a change there has to be
// repeated here.
const Command kScanCommand{
    "scan", "find devices by asking every address of a range",
    "Usage: kivoip scan RANGE... [--rate PER_SECOND] [--force] [--json] [--quiet]\n"
    "\n"
    "Sends the status query to every address of the ranges and lists each device that answers\n"
    "with a status reply: address, model and firmware version, separated by tabs, in address\n"
    "order; a model code none of the models reports is shown as 'unknown model (code N)'. For\n"
    "devices that DNS-SD does not reach, such as those on another subnet.\n"
    "\n"
    "RANGE is a network (10.20.0.0/22), a span (192.0.2.20-192.0.2.40) or one address, below\n"
    "224.0.0.0 (multicast, reserved and broadcast addresses are refused); an address in\n"
    "several ranges is asked once.\n"
    "Many queries are in flight at once; each address is given 3 s to answer.\n"
    "\n"
    "  --rate PER_SECOND  queries sent a second (default 1000)\n"
    "  --force            scan more than 65,536 addresses (a /16), all ranges together\n"
    "  --json             a JSON array of {address, model, modelCode, firmware}; model is null\n"
    "                     for a code none of the models reports\n"
    "  --quiet            print errors only\n"
    "\n"
    "Progress goes to standard error when it is a terminal, unless --json or --quiet.\n"
    "\n"
    "Exit status: 0 when the scan ran (even if no device answered), 1 when it could not run,\n"
    "2 for bad arguments.\n",
    kScanOptions, RunScan};

}  // namespace cli
