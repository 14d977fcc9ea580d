/*
 * Turns failures from the control, discovery and firmware layers into the text, and often the
 * code, that a user sees. ClientFailure is the main entry: it picks a code by kind and hands
 * system error numbers to SocketFailure and file problems to FileFailure. The other text functions
 * each serve one situation, such as starting up, browsing or losing the daemon, and share wording
 * by calling one another. Nothing here keeps state or throws for an unexpected kind; each function
 * falls back to a general text.
 */
#include "failure.h"

#include "discovery/dnssd_failure.h"
#include "dnssd/daemon_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace cli {

// Lowercases the first letter so that the text reads on after a colon or inside a sentence. The
// cast to unsigned char is needed because tolower is undefined for negative char values.
std::string ErrorNumberText(int errorNumber)
{
    std::string text = std::strerror(errorNumber);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string SocketOpenFailureText(const control::Failure& failure)
{
    return std::string("cannot open a UDP socket: ") + std::strerror(failure.errorNumber);
}

// Any kind but DnssdThread is worded as a socket that could not be opened, so this suits failures
// of starting up and no others.
std::string StartFailureText(const control::Failure& failure)
{
    if (failure.kind != control::FailureKind::DnssdThread)
        return SocketOpenFailureText(failure);
    // Zero means no system reason is known; strerror(0) would add a misleading word of success.
    if (failure.errorNumber == 0)
        return "cannot start the DNS-SD thread";
    return std::string("cannot start the DNS-SD thread: ") + std::strerror(failure.errorNumber);
}

// Uses the wording for the "service not running" code, so a lost connection reads the same as the
// daemon error of that name.
std::string DaemonDisconnectedText()
{
    return dnssd::DaemonErrorText(kDNSServiceErr_ServiceNotRunning);
}

// DnssdFailed is told by its number, while other kinds must bring their words in detail, or the
// text comes out empty.
std::string DnssdErrorText(const control::Failure& failure)
{
    if (failure.kind == control::FailureKind::DnssdFailed)
        return "DNS-SD error " + std::to_string(failure.errorNumber);
    return failure.detail;
}

// An unreachable daemon is named before its detail; the other kinds go through DnssdErrorText,
// which adds no such name.
std::string CannotBrowseText(const control::Failure& failure)
{
    if (failure.kind == control::FailureKind::DaemonUnreachable)
        return "cannot browse for devices: avahi-daemon: " + failure.detail;
    return "cannot browse for devices: " + DnssdErrorText(failure);
}

std::string DaemonLostText(const control::Failure& failure)
{
    if (discovery::DaemonGone(failure))
        return "avahi-daemon not running";
    return "avahi-daemon error " + std::to_string(failure.errorNumber);
}

namespace {
// Sorts by error number: a refusal means the host answered, the unreachable group means no way to
// it was found, and the rest are put down to the local socket.
Failure SocketFailure(int errorNumber)
{
    switch (errorNumber) {
    // Over UDP a refusal is the ICMP answer of a host where nothing listens on the port.
    case ECONNREFUSED:
        return {code::kRefused, ErrorNumberText(errorNumber) + " (port unreachable)"};
    // These four share one code, but the system's text still tells them apart.
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN: return {code::kUnreachable, ErrorNumberText(errorNumber)};
    default: return {code::kSocket, ErrorNumberText(errorNumber)};
    }
}
}  // namespace

Failure ClientFailure(const control::Failure& failure)
{
    using control::FailureKind;
    // There is no default case, so a compiler that checks switches over enums can point out a kind
    // added later and not handled here.
    switch (failure.kind) {
    case FailureKind::TimedOut: return {code::kTimeout, "no reply (timed out)"};
    case FailureKind::WaitFailed:
        // A failed wait is put down to the socket whatever its error number, without the sorting
        // SocketFailure does.
        return {code::kSocket,
                "waiting for a reply failed: " + ErrorNumberText(failure.errorNumber)};
    case FailureKind::SocketOpen:
    case FailureKind::Connect:
    // An ICMP error for a datagram already sent can surface at a later receive on a connected UDP
    // socket, so receiving needs the same sorting as opening and connecting.
    case FailureKind::Receive: return SocketFailure(failure.errorNumber);
    // Only the window's status query tells a short reply apart; to kivoip it is no status reply.
    case FailureKind::IncompleteStatus:
    case FailureKind::NoStatusReply:
        return {code::kNoStatusReply, "no status reply (the device answered with something else)"};
    case FailureKind::FileOpen:
    case FailureKind::FileNotRegular:
    case FailureKind::FileInUse:
    case FailureKind::FileRead:
    case FailureKind::FileTooLarge: return FileFailure(failure);
    case FailureKind::DnssdThread: return {code::kSocket, StartFailureText(failure)};
    case FailureKind::NameNotFound:
        // The detail is the resolver's reason, which LookUpTarget extends with avahi-daemon's for
        // a ".local" name.
        return {code::kBadAddress,
                "neither an IPv4 address nor a known host name (" + failure.detail + ")"};
    // The DNS-SD daemon's: said where a host name is looked up or a pass browses.
    case FailureKind::DaemonUnreachable:
    case FailureKind::DaemonDisconnected:
    case FailureKind::NoSuchRecord:
    case FailureKind::DnssdFailed: break;
    // The exporter's own: it words them itself.
    case FailureKind::FileLimitUnread:
    case FailureKind::FileLimitNotRaised:
    case FailureKind::ConfigRefused:
    case FailureKind::TlsCredentials:
    case FailureKind::TlsPriorities:
    case FailureKind::TlsAuthorities:
    case FailureKind::TlsStart:
    case FailureKind::ListenFailed:
    case FailureKind::NoPort:
    case FailureKind::PortOutOfRange:
    case FailureKind::NotAnIpAddress:
    case FailureKind::ThisNetwork:
    case FailureKind::NoTarget:
    case FailureKind::TargetIsRange:
    case FailureKind::NotATarget:
    case FailureKind::BadScrapeTimeout: break;
    // Addresses written wrongly are refused with the command line (RangeErrorText).
    case FailureKind::NoPrefixLength:
    case FailureKind::EndsBeforeStart:
    case FailureKind::EveryAddress:
    case FailureKind::BeyondUnicast:
    case FailureKind::TooManyAddresses: break;
    }
    // Kinds that break out of the switch end here with a fixed text that drops their detail and
    // error number. Their own words come from elsewhere, such as DnssdErrorText or RangeErrorText,
    // which have to be used before a failure gets this far.
    return {code::kSocket, "no failure"};
}

Failure FileFailure(const control::Failure& failure)
{
    using control::FailureKind;
    // Puts the failure's detail in front of each problem, so the file texts share one form and one
    // code.
    const auto because = [&failure](const std::string& problem) {
        return Failure{code::kFile, failure.detail + ": " + problem};
    };
    switch (failure.kind) {
    case FailureKind::FileTooLarge: return because("larger than the 16 MiB a device can be sent");
    case FailureKind::FileNotRegular:
        // With an error number set, the system's reason says more than "not a regular file", so
        // the case breaks to the last line of the function.
        if (failure.errorNumber == 0)
            return because("not a regular file");
        break;
    // Read whole, yet refused: another program holds it, so it may be half written.
    case FailureKind::FileInUse:
        return because(
            "in use by another program (locked, open for writing or changed while read)");
    case FailureKind::FileRead: return because("read error");
    // FileOpen arrives here, so a missing file reads as its detail followed by "no such file or
    // directory".
    default: break;
    }
    return because(ErrorNumberText(failure.errorNumber));
}

// Each step gives the same code, so only the text tells where the update stopped; Block and Tail,
// both transfers of flash data, read alike.
Failure UpdateFailure(firmware::LoaderStep step)
{
    using firmware::LoaderStep;
    switch (step) {
    case LoaderStep::FlashSetup:
        return {code::kUpdateFailed, "Firmware update: error in flash setup"};
    case LoaderStep::FlashUpload:
        return {code::kUpdateFailed, "Firmware update: error in flash upload"};
    case LoaderStep::Block:
    case LoaderStep::Tail:
        return {code::kUpdateFailed, "Firmware update: error transferring flash data"};
    case LoaderStep::FlashCopy:
        return {code::kUpdateFailed, "Firmware update: error in flash copy"};
    case LoaderStep::DspReset: return {code::kUpdateFailed, "Firmware update: error in DSP reset"};
    }
    // Reached only by a value that is none of the steps named above.
    return {code::kUpdateFailed, "Firmware update failed"};
}

}  // namespace cli
