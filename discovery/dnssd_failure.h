// A DNS-SD code as the failure value the layers above take, with the daemon's own words.
#pragma once

#include "control/failure_value.h"
#include "dnssd/dnssd.h"

namespace discovery {

// The kind for `error` (not kDNSServiceErr_NoError), the code as its error number and, where the
// daemon library has words for it, those words as its detail. A daemon that cannot be reached is
// told apart from one that went away by the back end's latest attempt to connect.
control::Failure DnssdFailure(DNSServiceErrorType error);

// The daemon could not be reached or went away, as against one request failing.
bool DaemonGone(const control::Failure& failure);

}  // namespace discovery
