/*
 * Builds the text for a failure from its kind, detail and errorNumber. The kind decides how the
 * other two are read: errorNumber goes to strerror or to gnutls_strerror, and detail may be an
 * address, a log text or the refused input. ServeFailureText hands the kinds it does not list to
 * TlsLoadFailureText, and ProbeRefusalText hands its own to cli::RangeErrorText, so a new kind
 * gets those words until it has a case.
 */
#include "failure_texts.h"

#include "console/address_range.h"

#include <gnutls/gnutls.h>

#include <cstring>

namespace exporter {

using control::FailureKind;

std::string WebConfigFailureText(const std::string& path, const control::Failure& failure)
{
    std::string text = "web configuration " + path + ": ";
    if (failure.kind != FailureKind::ConfigRefused)
        return text + "cannot be read: " + std::strerror(failure.errorNumber);
    text += failure.detail;
    // Zero means that there is no system error to add to the detail.
    if (failure.errorNumber != 0)
        text.append(": ").append(std::strerror(failure.errorNumber));
    return text;
}

std::string TlsLoadFailureText(const control::Failure& failure)
{
    // Used by the three TLS kinds alone; after the switch the same number is read as an errno
    // value.
    const std::string gnutlsWords = gnutls_strerror(failure.errorNumber);
    switch (failure.kind) {
    case FailureKind::TlsCredentials: return gnutlsWords;
    case FailureKind::TlsPriorities:
        return "GnuTLS does not take the TLS settings (" + gnutlsWords + ") at '" + failure.detail +
               "'";
    case FailureKind::TlsAuthorities:
        return "the client certificate authorities do not load: " + gnutlsWords;
    default: break;
    }
    return "cannot read " + failure.detail + ": " + std::strerror(failure.errorNumber);
}

std::string ListenAddressFailureText(const std::string& text, const control::Failure& failure)
{
    // Kept unless a test below replaces it. ParseListenAddress leaves the brackets in detail, so
    // "[::g]:9490" gives "'[::g]' is not an IPv6 address".
    std::string reason = "no port";
    if (failure.kind == FailureKind::PortOutOfRange)
        reason = "no port from 1 to 65535";
    else if (failure.kind == FailureKind::NotAnIpAddress)
        reason = "'" + failure.detail + "' is not an " +
                 (failure.detail.starts_with('[') ? "IPv6" : "IP") + " address";
    return "'" + text + "': " + reason + " (HOST:PORT, as 127.0.0.1:9490)";
}

std::string ServeFailureText(const control::Failure& failure)
{
    switch (failure.kind) {
    case FailureKind::FileLimitUnread:
        return std::string("cannot read the limit of open files: ") +
               std::strerror(failure.errorNumber);
    case FailureKind::FileLimitNotRaised:
        return std::string("cannot raise the limit of open files: ") +
               std::strerror(failure.errorNumber);
    case FailureKind::TlsStart: return "TLS does not start: " + failure.detail;
    // HttpServer::Listen gives this kind no errorNumber, so the text names likely causes instead.
    case FailureKind::ListenFailed:
        return "cannot listen on " + failure.detail + " (taken, or not an address of this host)";
    default: break;
    }
    // What ServerTls::Load refuses ends here, as Listen passes its error on unchanged.
    return "the TLS certificate and key do not load: " + TlsLoadFailureText(failure);
}

std::string ProbeRefusalText(const control::Failure& failure)
{
    const std::string quoted = "'" + failure.detail + "'";
    switch (failure.kind) {
    case FailureKind::NoTarget:
        return "No target: ask /probe?target=ADDRESS or /probe?target=HOSTNAME.";
    case FailureKind::NoPrefixLength:
    case FailureKind::EndsBeforeStart:
        // The words of RangeErrorText are continued here and closed with a full stop at the end,
        // so they must not bring their own.
        return cli::RangeErrorText(failure) + "; a probe asks one device.";
    case FailureKind::TargetIsRange: return quoted + " is a range; a probe asks one device.";
    case FailureKind::NotATarget: return quoted + " is neither an IPv4 address nor a host name.";
    case FailureKind::ThisNetwork:
        return quoted + " is in 0.0.0.0/8 (this host on this network), where no device can answer.";
    case FailureKind::BadScrapeTimeout:
        return "X-Prometheus-Scrape-Timeout-Seconds " + quoted +
               " is no number of seconds above 0.";
    default: break;
    }
    return cli::RangeErrorText(failure) + ".";
}

}  // namespace exporter
