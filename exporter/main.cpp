// prometheus-kivoip-exporter: the fleet's latest polls for Prometheus, over HTTP.
#include "exporter/failure_texts.h"
#include "exporter/http_server.h"
#include "exporter/metrics.h"
#include "exporter/probe.h"
#include "exporter/service_discovery.h"
#include "exporter/service_process.h"
#include "exporter/web_config.h"

#include "console/arguments.h"
#include "console/output.h"
#include "monitor/fleet_monitor.h"

#include <ostrel/version.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <span>
#include <string_view>

namespace {

using namespace cli;

// Given to SetProgramName() in main() before anything else runs, since the log lines in Serve()
// begin with ProgramName(). Serve() spells the name out once more because Qt takes it as writable
// characters, which this constant is not.
constexpr const char* kProgramName = "prometheus-kivoip-exporter";
constexpr const char* kDefaultListen = "127.0.0.1:9490";
constexpr const char* kDefaultTelemetryPath = "/metrics";
// The pages the metrics may not hide.
constexpr std::string_view kOwnPaths[] = {"/", "/probe", "/sd"};

// The help, its metric families named by %{metric:...} markers (exporter/metric_families.h).
constexpr const char* kHelpTemplate =
    "Usage: prometheus-kivoip-exporter [ADDRESS|RANGE...] [--web.listen-address=HOST:PORT]\n"
    "         [--web.telemetry-path=PATH] [--web.config.file=FILE] [--interval=SECONDS]\n"
    "\n"
    "Keeps a DNS-SD browse open for the conference microphones, asks every device it announces\n"
    "and every ADDRESS or RANGE given (10.20.0.0/22, 192.0.2.20-192.0.2.40, a host name) for its\n"
    "status every interval, and answers GET on the telemetry path with what the latest polls\n"
    "found, in the Prometheus text format; a scrape never waits on a device or on avahi-daemon.\n"
    "Runs until SIGINT or SIGTERM.\n"
    "\n"
    "Per device (labels address and name): %{metric:device_up} (0 once lost),\n"
    "%{metric-labels:device_info} 1, a gauge per setting its model has (levels in dB,\n"
    "switches 0 or 1, presets as their index with the name in a preset label, e.g.\n"
    "kivoip_mic_level_db, kivoip_mic_mute, kivoip_mic_preset),\n"
    "%{metric:device_last_answer_timestamp_seconds}, %{metric:device_poll_duration_seconds} and\n"
    "%{metric:device_failed_polls_total}. The exporter's own: %{metric:exporter_devices},\n"
    "%{metric:exporter_dnssd_connected}, and %{metric:exporter_probes_total},\n"
    "%{metric:exporter_probe_failures_total} and %{metric:exporter_probe_duration_seconds_total}.\n"
    "The devices listed are those that answered, were announced or were named alone; silent\n"
    "addresses of a range are not.\n"
    "\n"
    "GET /probe?target=ADDRESS|HOSTNAME asks that one device for its status at scrape time\n"
    "(one status query) and answers its metrics as above, its failed polls aside, with\n"
    "%{metric:probe_success} and %{metric:probe_duration_seconds}. It waits no longer than the\n"
    "scraper's X-Prometheus-Scrape-Timeout-Seconds less 0.5 s (at most a quarter of it) nor 3 s;\n"
    "a silent device or a name not found is %{metric:probe_success} 0. A missing or bad target,\n"
    "and a multicast, reserved, broadcast or 0.0.0.0/8 address, get 400; beyond 512 probes at\n"
    "once, 503.\n"
    "GET /sd lists the devices DNS-SD announced, as Prometheus HTTP service discovery JSON\n"
    "(labels __meta_kivoip_instance, _host, _domain and _address).\n"
    "\n"
    "  --web.listen-address=HOST:PORT  where to serve (default 127.0.0.1:9490, this host only;\n"
    "                                  :9490 for every address of the host)\n"
    "  --web.telemetry-path=PATH       the metrics' path (default /metrics; not /, /probe or\n"
    "                                  /sd, and no query)\n"
    "  --web.config.file=FILE          TLS, response headers and basic authentication, in the\n"
    "                                  Prometheus web configuration format (tls_server_config,\n"
    "                                  http_server_config, basic_auth_users), as promtool\n"
    "                                  check web-config takes it; a file it refuses, or that\n"
    "                                  cannot be read, stops the exporter at start; the\n"
    "                                  certificate is read again when its files change\n"
    "  --interval=SECONDS              time between two polls of a device (default 10); a\n"
    "                                  device has 3 s to answer a poll, or the interval when\n"
    "                                  that is shorter\n"
    "  --version                       the version, and nothing else\n"
    "\n"
    "'/' answers a short page, other paths 404; HEAD as GET, other methods 405. An idle or slow\n"
    "connection is closed after 10 s (1 s while most of the 1,024 connections are taken), and\n"
    "so is one whose request header is not in whole 10 s after it began to wait for it; of one\n"
    "address's connections waiting for a request, beyond 32 the one that has waited longest is\n"
    "closed (a request in, a probe waiting, does not count); when the last connection is taken,\n"
    "the one that has waited longest for a request is closed. A request header beyond about\n"
    "16 KiB gets 431, a request body 413. Answers are gzipped for clients that ask for it. The\n"
    "daemon going or hanging (no answer within a few seconds) and coming back, and devices\n"
    "sending datagrams that are no status reply, are logged on standard error.\n"
    "\n"
    "Exit status: 0 when stopped by a signal, 1 when it could not start (the address taken,\n"
    "the web configuration unusable), 2 for bad arguments.\n";

// The flag says whether an option takes a value: true for the four settings, false for the bare
// --version. Serve() looks up the --web options itself and hands the whole set to
// MonitorOptionsFrom(). Help has no entry here, as ParseArguments() reports it through
// Arguments::help.
constexpr OptionSpec kOptions[] = {{"--web.listen-address", true},
                                   {"--web.telemetry-path", true},
                                   {"--web.config.file", true},
                                   {"--interval", true},
                                   {"--version", false}};

// The fallback stands in only for an option that is absent. One that is present with an empty
// value comes back empty, so the checks in Serve() see what was given and not the default.
std::string OptionOr(const Arguments& arguments, const std::string& option, const char* fallback)
{
    return arguments.Has(option) ? arguments.options.at(option) : fallback;
}

// The text depends on the telemetry path alone, which is fixed for the life of the process, so
// Serve() builds it once and the "/" page appends that one string.
std::string FrontPage(const std::string& telemetryPath)
{
    return "<!DOCTYPE html>\n<html><head><title>KivoIP exporter</title></head><body>\n"
           "<h1>KivoIP exporter</h1>\n<p>The conference microphones' state for Prometheus: "
           "<a href=\"" +
           telemetryPath + "\">" + telemetryPath + "</a>.</p>\n</body></html>\n";
}

// Checks the arguments first, then builds the monitor, the probes and the server, and stays in the
// event loop until stopped. A bad argument is thrown as UsageError for Run() to report with a
// usage hint; a configuration, address or monitor that cannot be used is printed here and returned
// as kExitDeviceFailed. The order of the locals matters: the server's pages refer to the monitor,
// the probes and the front page, so it is declared last and destroyed first.
int Serve(const Arguments& arguments)
{
    const std::string listenText = OptionOr(arguments, "--web.listen-address", kDefaultListen);
    const auto listen = exporter::ParseListenAddress(listenText);
    if (!listen)
        throw UsageError("--web.listen-address " +
                         exporter::ListenAddressFailureText(listenText, listen.error()));
    const std::string telemetryPath =
        OptionOr(arguments, "--web.telemetry-path", kDefaultTelemetryPath);
    // An empty path fails here too, as does "metrics" without its slash.
    if (!telemetryPath.starts_with('/'))
        throw UsageError("--web.telemetry-path needs a path beginning with '/', not '" +
                         telemetryPath + "'");
    // A query is never part of the path a request is matched by: such a page could not be asked.
    if (telemetryPath.find_first_of("?#") != std::string::npos)
        throw UsageError("--web.telemetry-path '" + telemetryPath +
                         "': a path without a query (as /metrics)");
    // The comparison is of whole paths: "/sd" is refused, while "/sd/metrics" passes.
    if (std::ranges::find(kOwnPaths, telemetryPath) != std::end(kOwnPaths))
        throw UsageError("--web.telemetry-path '" + telemetryPath +
                         "': a page of the exporter's own (/, /probe and /sd are taken)");
    exporter::WebConfig security;
    // Without the option `security` keeps its defaults, and Listen() gets those. A file that
    // cannot be used returns instead of throwing, so it ends with the status for a failed start
    // and without the usage hint.
    if (arguments.Has("--web.config.file")) {
        const std::string& path = arguments.options.at("--web.config.file");
        auto read = exporter::ReadWebConfig(path);
        if (!read) {
            PrintFailure(exporter::WebConfigFailureText(path, read.error()));
            return kExitDeviceFailed;
        }
        security = std::move(*read);
    }
    const MonitorOptions options = MonitorOptionsFrom(arguments);
    // A failure here is only reported: the exporter goes on to serve without that preparation.
    if (const auto prepared = exporter::PrepareServiceProcess(); !prepared)
        PrintFailure(exporter::ServeFailureText(prepared.error()));
    // QCoreApplication keeps references to argc and argv, so both must outlive it and are declared
    // ahead of it. It gets the program's name alone, which keeps Qt from reading the exporter's
    // own arguments.
    int argc = 1;
    char name[] = "prometheus-kivoip-exporter";
    char* argv[] = {name, nullptr};
    // The loop watches sockets and timers alone, and a probe takes two turns of it: Qt's own
    // dispatcher costs less a turn than glib's.
    qputenv("QT_NO_GLIB", "1");
    // QT_NO_GLIB has to be set before this line, because the event dispatcher is chosen as the
    // application is constructed. The monitor and the server come after it, as they work from its
    // event loop.
    QCoreApplication application(argc, argv);
    // The daemon's comings and goings and hostile replies go to the log; changes are metrics.
    FleetMonitor monitor(options, [](const WatchEvent& event) {
        if (event.kind == WatchEvent::Kind::Error)
            PrintError(ProgramName() + ": " + EventText(event));
    });

    // A scrape reads what the latest polls left; it never waits on a device.
    exporter::ExpositionWriter exposition;
    // The probe service reaches the devices only through this function. It holds the monitor by
    // reference, so the monitor must outlive the service.
    exporter::ProbeService probes([&monitor](uint32_t address,
                                             device::PollClock::time_point deadline,
                                             std::function<void(const device::PollResult&)> done) {
        monitor.AskOnce(address, deadline, std::move(done));
    });
    const std::string frontPage = FrontPage(telemetryPath);
    exporter::HttpServer server(
        {{telemetryPath, exporter::kExpositionContentType,
          [&](std::string& content) {
              // Both calls append to the same buffer, so the page's version has to cover both
              // sources. With the monitor at 40 and the probes at 2 the page is kept as version
              // 42; when either goes up by one the sum is 43, and the next scrape writes the page
              // anew.
              exposition.Write(content, monitor.Devices(), monitor.DaemonConnected());
              probes.WriteFigures(content);
          },
          // Both only ever count up: their sum changes whenever either does.
          [&monitor, &probes] { return monitor.Version() + probes.Version(); }},
         {"/sd", exporter::kServiceDiscoveryContentType,
          [&monitor](std::string& content) {
              // This list is drawn from the monitor alone, so its version leaves the probes out: a
              // probe does not cause it to be written again.
              exporter::WriteServiceDiscovery(content, monitor.Devices());
          },
          [&monitor] { return monitor.Version(); }},
         {"/", "text/html; charset=utf-8",
          [&frontPage](std::string& content) { content += frontPage; }}});
    // Deferred pages must be added before Listen().
    server.AddDeferredPage(exporter::ProbePage(probes, exposition));
    // Listening comes before the monitor starts, so an address already taken ends the program
    // before a device is polled. `security` is moved from here and must not be read afterwards.
    if (const auto listening = server.Listen(*listen, std::move(security)); !listening) {
        PrintFailure(exporter::ServeFailureText(listening.error()));
        return kExitDeviceFailed;
    }
    // The server is already listening when this fails; returning destroys it along with the other
    // locals.
    if (const auto started = monitor.Start(); !started) {
        PrintFailure(StartFailureText(started.error()));
        return kExitDeviceFailed;
    }
    // Blocks while the exporter serves, so the locals that the page functions refer to stay alive
    // until it returns with the exit status.
    return RunUntilStopped();
}

// Turns the arguments, without the program's name, into an exit status. Help is looked at before
// the version, and both before Serve(), so "--help --web.telemetry-path=metrics" prints the help
// and the bad path is not reported. Only UsageError is caught; another exception passes through to
// main().
int Run(std::span<char* const> args)
{
    try {
        const Arguments arguments = ParseArguments(args, kOptions);
        if (arguments.help) {
            // The template's %{...} markers are replaced before printing. The temporary string
            // lives until the end of the statement, so its c_str() holds for the call.
            std::fputs(exporter::WithMetricNames(kHelpTemplate).c_str(), stdout);
            return kExitSuccess;
        }
        if (arguments.Has("--version")) {
            PrintOut(std::string(kProgramName) + ' ' + ostrel::kVersion);
            return kExitSuccess;
        }
        return Serve(arguments);
    } catch (const UsageError& error) {
        PrintFailure(error.what());
        PrintFailure("run 'prometheus-kivoip-exporter --help' for usage");
        return kExitUsage;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    SetProgramName(kProgramName);
    // Skips the program's name: with argc 3 the span holds the two arguments after it.
    const int exitCode = Run(std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)));
    // Output that could not be finished must not end as success, yet must not hide a higher
    // status: after --help a 0 becomes 1, while the 2 of a usage error stays 2.
    if (!FinishOutput())
        return std::max(exitCode, kExitDeviceFailed);
    return exitCode;
}
