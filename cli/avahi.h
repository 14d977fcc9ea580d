// avahi-daemon's own words for what goes wrong with it: asked of the Avahi client library
// directly, or given for an error of the DNS-SD layer over it.
#pragma once

#include "discovery/dnssd.h"

#include <string>

namespace cli {

// Avahi's text for why no client can be made ("Daemon not running"); empty when one can.
std::string AvahiClientProblem();
// Avahi's text for a daemon that went away under a client.
std::string AvahiDisconnectedText();
// A failed DNS-SD lookup in Avahi's words ("Timeout reached", "Daemon not running").
std::string LookupFailureText(DNSServiceErrorType error);

}  // namespace cli
