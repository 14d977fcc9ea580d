// Why the DNS-SD daemon could not be reached: a call that fails with
// kDNSServiceErr_ServiceNotRunning says that it could not, this says why, as the daemon
// library's own error number (over avahi-daemon, Avahi's AVAHI_ERR_*). The programs word it.
#pragma once

namespace dnssd {

// The error of the back end's latest attempt to connect to the daemon; 0 when that attempt
// succeeded or none was made yet.
int DaemonConnectError();

}  // namespace dnssd
