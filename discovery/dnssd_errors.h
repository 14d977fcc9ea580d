// What goes wrong with the DNS-SD daemon, in the back end's own words: the one over avahi-daemon
// words it as Avahi does, the scripted one of the tests plainly.
#pragma once

#include "dnssd.h"

#include <string>

namespace discovery {

// Why no client can reach the daemon now ("Daemon not running"); empty when one can.
std::string DaemonProblem();
// The daemon gone away under a client.
std::string DaemonDisconnectedText();
// A failed lookup or call ("Timeout reached", "Daemon not running").
std::string ErrorText(DNSServiceErrorType error);

}  // namespace discovery
