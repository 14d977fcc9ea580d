/*
 * Maps DNS-SD error codes to failure values and tells the kinds that mean the daemon is gone from
 * those of a single failed request.
 */
#include "dnssd_failure.h"

#include "dnssd/daemon_error.h"

namespace discovery {

control::Failure DnssdFailure(DNSServiceErrorType error)
{
    using control::FailureKind;
    switch (error) {
    case kDNSServiceErr_Timeout:
        return {FailureKind::TimedOut, error, dnssd::DaemonErrorText(error)};
    case kDNSServiceErr_NoSuchRecord:
        return {FailureKind::NoSuchRecord, error, dnssd::DaemonErrorText(error)};
    case kDNSServiceErr_ServiceNotRunning:
        // The code alone cannot say which kind applies, so the state of the connection decides.
        if (std::string problem = dnssd::DaemonConnectProblem(); !problem.empty())
            return {FailureKind::DaemonUnreachable, error, std::move(problem)};
        return {FailureKind::DaemonDisconnected, error, dnssd::DaemonErrorText(error)};
    default: break;
    }
    // Other codes keep only their number, as the library has no words for them.
    return {FailureKind::DnssdFailed, error};
}

bool DaemonGone(const control::Failure& failure)
{
    return failure.kind == control::FailureKind::DaemonUnreachable ||
           failure.kind == control::FailureKind::DaemonDisconnected;
}

}  // namespace discovery
