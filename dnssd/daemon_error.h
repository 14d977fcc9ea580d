// The back end's own words for what went wrong with its daemon, so that the programs above show
// the daemon library's texts (over avahi-daemon, Avahi's) without knowing which library it is.
#pragma once

#include "dnssd.h"

#include <string>

namespace dnssd {

// Why the latest attempt to connect to the daemon failed; empty when that attempt succeeded or
// none was made yet.
std::string DaemonConnectProblem();

// The daemon library's words for a reply's time-out (kDNSServiceErr_Timeout), a name with no such
// record (kDNSServiceErr_NoSuchRecord) and a connection to the daemon lost
// (kDNSServiceErr_ServiceNotRunning); empty for any other error.
std::string DaemonErrorText(DNSServiceErrorType error);

}  // namespace dnssd
