// Whether the DNS-SD daemon answers at all: a daemon that is stopped or hung keeps its socket or
// bus name and leaves every call waiting, which no error of the standard calls tells. Like
// daemon_error.h, beyond those calls; both back ends provide it.
#pragma once

namespace dnssd {

// Asks the daemon something that changes nothing, and waits for its answer as long as the
// daemon library waits for any (over avahi-daemon, D-Bus's 25 s): false when it gave none, or
// could not be asked (no operation has connected to it yet, or it went away).
bool DaemonAnswers();

}  // namespace dnssd
