// watch: the fleet kept in view, one line per event, until stopped.
#include "commands.h"
#include "monitor/fleet_monitor.h"
#include "console/output.h"

#include <QCoreApplication>

#include <poll.h>
#include <unistd.h>

namespace cli {

namespace {

// Whether the reader of standard output has gone (a pipe whose other end closed).
bool OutputClosed()
{
    // No events are asked for because poll reports POLLERR and POLLHUP regardless, and the zero
    // timeout makes it return at once instead of holding up the event loop.
    pollfd output{STDOUT_FILENO, 0, 0};
    // The count is 1 when something is reported, 0 when nothing is and -1 when poll itself fails,
    // so a failed poll counts as an output that is still open.
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

int RunWatch(const Arguments& arguments)
{
    const MonitorOptions options = MonitorOptionsFrom(arguments);
    const bool json = arguments.Has("--json");
    EndQuietlyWhenOutputCloses();
    // QCoreApplication keeps references to argc and argv, so these locals must outlive it;
    // declared first, they are destroyed after it. Qt sees the program name alone, not the options
    // of the command.
    int argc = 1;
    char name[] = "kivoip";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // The monitor is declared after the application, so it is destroyed first, and its callback
    // never holds a reference to an application already gone.
    FleetMonitor monitor(options, [json, &application](const WatchEvent& event) {
        PrintOut(json ? EventJson(event) : EventText(event));
        // Queued, so that a write failing before the event loop runs still ends it.
        if (OutputError() != 0)
            QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    // The event callback notices a failed write only when there is an event to print. This hook
    // tests the pipe itself, so a fleet in which nothing changes doesn't keep the command running
    // after its reader has left.
    monitor.SetRoundHook([] {
        if (OutputClosed())
            QCoreApplication::quit();
    });
    // Both callbacks are in place before the start. A failed start returns 1 without entering the
    // event loop, which is the status the usage text promises.
    if (const auto started = monitor.Start(); !started) {
        PrintFailure(StartFailureText(started.error()));
        return kExitDeviceFailed;
    }
    return RunUntilStopped();
}

// RunWatch also reads --json, which is absent here because it is one of the kOutputOptions that
// commands share.
constexpr OptionSpec kWatchOptions[] = {{"--interval", true}};

}  // namespace

// The intervals, limits and exit statuses in this text are written out by hand, so a change to the
// values the code uses has to be repeated here.
const Command kWatchCommand{
    "watch", "follow the devices: found, lost, back, changed settings",
    "Usage: kivoip watch [ADDRESS|RANGE...] [--interval SECONDS] [--json]\n"
    "\n"
    "Keeps a DNS-SD browse open in every browse domain and asks every device it announces, and\n"
    "every ADDRESS or RANGE given, for its status every interval, with one socket and at most\n"
    "1,000 queries a second. Prints one line per event until SIGINT or SIGTERM:\n"
    "\n"
    "  found     a device answered for the first time: model, firmware, host\n"
    "  lost      a device said goodbye, or did not answer 3 polls in a row: reason\n"
    "  back      a lost device answers again\n"
    "  changed   a setting differs from the last answer: setting, from, to\n"
    "  firmware  the firmware version differs: from, to\n"
    "  error     avahi-daemon gone, not answering, or back; a device sending datagrams that\n"
    "            are no status reply: message\n"
    "\n"
    "A line is the time (UTC), address, name and event, then KEY=VALUE fields, separated by\n"
    "tabs; '-' stands for no address or name.\n"
    "\n"
    "RANGE is a network (10.20.0.0/22), a span (192.0.2.20-192.0.2.40) or one address, as for\n"
    "scan: at most 65,536 addresses in all, none from 224.0.0.0 on; ADDRESS may be a host name.\n"
    "A device that said goodbye is asked again once it is announced again;\n"
    "one given on the command line is asked whatever DNS-SD says.\n"
    "\n"
    "  --interval SECONDS  time between two polls of a device (default 10); a device has 3 s\n"
    "                      to answer a poll, or the interval when that is shorter\n"
    "  --json              one JSON object per line: time, address, name, event and the fields\n"
    "\n"
    "When avahi-daemon goes away, watch says so once, goes on polling the devices it knows and\n"
    "browses again as soon as the daemon is back. A closed standard output ends it quietly.\n"
    "\n"
    "Exit status: 0 when stopped by a signal or a closed output, 1 when it could not start, 2 for\n"
    "bad arguments.\n",
    kWatchOptions, RunWatch};

}  // namespace cli
