// exporter: the fleet's latest polls for Prometheus, over HTTP.
#include "commands.h"
#include "fleet_monitor.h"
#include "metrics.h"
#include "output.h"

#include "exporter/http_server.h"
#include "exporter/service_process.h"

#include <QCoreApplication>

namespace cli {

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:9490";

constexpr const char* kFrontPage =
    "<!DOCTYPE html>\n<html><head><title>kivoip exporter</title></head><body>\n"
    "<h1>kivoip exporter</h1>\n<p>The conference microphones' state for Prometheus: "
    "<a href=\"/metrics\">/metrics</a>.</p>\n</body></html>\n";

// Checks the arguments first, then sets up the process, the monitor and the server, and stays in
// RunUntilStopped until the exporter ends. Bad arguments throw, while a failure to listen or to
// start the monitor returns kExitDeviceFailed.
int RunExporter(const Arguments& arguments)
{
    exporter::ListenAddress listen;
    // The parser fills listen and returns a text only when something is wrong, so the default
    // address passes through the same parsing as a given one.
    if (const auto problem = exporter::ParseListenAddress(
            arguments.Has("--listen") ? arguments.options.at("--listen") : kDefaultListen, listen))
        throw UsageError("--listen " + *problem);
    const MonitorOptions options = MonitorOptionsFrom(arguments);
    // A problem here is reported but does not stop the exporter, unlike the two failures further
    // down.
    if (const auto problem = exporter::PrepareServiceProcess())
        PrintError("kivoip: " + *problem);
    int argc = 1;
    // QCoreApplication keeps referring to argc and argv for as long as it lives, so they are
    // locals of this function, declared ahead of it, and the name is a writable array instead of a
    // string literal.
    char name[] = "kivoip";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // The daemon's comings and goings and hostile replies go to the log; changes are metrics.
    FleetMonitor monitor(options, [](const WatchEvent& event) {
        // Other kinds of event are dropped here, since a scrape reads the monitor's current state
        // instead of a history of changes.
        if (event.kind == WatchEvent::Kind::Error)
            PrintError("kivoip: " + EventText(event));
    });

    // A scrape reads what the latest polls left; it never waits on a device.
    exporter::HttpServer server(
        {{"/metrics", kExpositionContentType,
          [&monitor](std::string& content) {
              // The handler holds the monitor by reference. The monitor is declared before the
              // server and therefore destroyed after it, so the handler does not outlive what it
              // reads.
              content += ExpositionText(monitor.Devices(), monitor.DaemonConnected());
          }},
         {"/", "text/html; charset=utf-8", [](std::string& content) { content += kFrontPage; }}});
    // Listening comes before the monitor starts, so an address that is already taken ends the
    // command before Start is called.
    if (const auto problem = server.Listen(listen)) {
        PrintFailure(*problem);
        return kExitDeviceFailed;
    }
    if (const auto problem = monitor.Start()) {
        PrintFailure(*problem);
        return kExitDeviceFailed;
    }
    return RunUntilStopped();
}

// The flag says whether an option is followed by a value; both of these are. An option read in
// RunExporter or by MonitorOptionsFrom has to be listed here too.
constexpr OptionSpec kExporterOptions[] = {{"--listen", true}, {"--interval", true}};

}  // namespace

const Command kExporterCommand{
    "exporter", "serve the devices' state to Prometheus (HTTP /metrics)",
    "Usage: kivoip exporter [ADDRESS|RANGE...] [--listen ADDRESS:PORT] [--interval SECONDS]\n"
    "\n"
    "Finds and polls devices as 'kivoip watch' does and answers GET /metrics with what the\n"
    "latest polls found, in the Prometheus text format; a scrape never waits on a device. Runs\n"
    "until SIGINT or SIGTERM.\n"
    "\n"
    "Per device (labels address and name): kivoip_device_up (0 once lost),\n"
    "kivoip_device_info{model,firmware,host} 1, a gauge per setting its model has (levels in dB,\n"
    "switches 0 or 1, presets as their index with the name in a preset label, e.g.\n"
    "kivoip_mic_level_db, kivoip_mic_mute, kivoip_mic_preset),\n"
    "kivoip_device_last_answer_timestamp_seconds, kivoip_device_poll_duration_seconds and\n"
    "kivoip_device_failed_polls_total. The exporter's own: kivoip_exporter_devices and\n"
    "kivoip_exporter_dnssd_connected. The devices listed are those that answered, were\n"
    "announced or were named alone; silent addresses of a range are not.\n"
    "\n"
    "  --listen ADDRESS:PORT  where to serve (default 127.0.0.1:9490, this host only);\n"
    "                         0.0.0.0:9490 for every interface\n"
    "  --interval SECONDS     time between two polls of a device (default 10); a device has\n"
    "                         3 s to answer a poll, or the interval when that is shorter\n"
    "\n"
    "Other paths answer 404, '/' a short page; HEAD as GET, other methods 405. An idle or slow\n"
    "connection is closed after 10 s (1 s while most of the 1,024 connections are taken, at\n"
    "most 32 from one address); a request header beyond about 16 KiB gets 431, a request body\n"
    "413. Answers are gzipped for clients that ask for it. The daemon going and coming back, and "
    "devices\n"
    "sending datagrams that are no status reply, are logged on standard error.\n"
    "\n"
    "Exit status: 0 when stopped by a signal, 1 when it could not start (the address taken),\n"
    "2 for bad arguments.\n",
    kExporterOptions, RunExporter};

}  // namespace cli
