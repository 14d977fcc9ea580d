// What kivoip asks of avahi-daemon directly, over the Avahi client library: the daemon's own
// words for why it cannot be reached.
#pragma once

#include <string>

namespace cli {

// Avahi's text for why no client can be made ("Daemon not running"); empty when one can.
std::string AvahiClientProblem();
// Avahi's text for a daemon that went away under a client.
std::string AvahiDisconnectedText();

}  // namespace cli
