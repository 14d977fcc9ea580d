// Why a device (or the command as a whole) failed: a stable code for scripts and a reason for
// people, printed as "kivoip: ADDRESS: reason" and given in JSON as {code, message}.
#pragma once

#include "control/failure_value.h"
#include "device/device_client.h"

#include <string>

namespace cli {

// The codes a script may test; they never change meaning.
namespace code {
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kRefused = "refused";
inline constexpr const char* kUnreachable = "unreachable";
inline constexpr const char* kSocket = "socket";
inline constexpr const char* kNoStatusReply = "no-status-reply";
inline constexpr const char* kNotConfirmed = "not-confirmed";
inline constexpr const char* kModelMismatch = "model-mismatch";
inline constexpr const char* kUnknownModel = "unknown-model";
inline constexpr const char* kUnsupportedSetting = "unsupported-setting";
inline constexpr const char* kBadAddress = "bad-address";
inline constexpr const char* kDuplicate = "duplicate";
inline constexpr const char* kFile = "file";
inline constexpr const char* kUpdateFailed = "update-failed";
inline constexpr const char* kNotVerified = "not-verified";
inline constexpr const char* kOutOfRange = "out-of-range";
inline constexpr const char* kNoProfile = "no-profile";
}  // namespace code

struct Failure {
    std::string code;
    std::string reason;
};

// A device's failure in the command line's words: what the socket said, not its number.
Failure ClientFailure(const control::Failure& failure);
// A firmware file that could not be loaded: "PATH: why", in the system's words where it has them.
Failure FileFailure(const control::Failure& failure);
// A firmware update that failed at a step.
Failure UpdateFailure(firmware::LoaderStep step);
// strerror's text with a lower-case first letter, to follow "ADDRESS: ".
std::string ErrorNumberText(int errorNumber);
// Why a command that asks many devices over one socket could not start.
std::string SocketOpenFailureText(const control::Failure& failure);

// Why a program that keeps a fleet in view could not start: its socket (SocketOpen) or its DNS-SD
// thread (DnssdThread).
std::string StartFailureText(const control::Failure& failure);
// A DNS-SD call's failure in avahi-daemon's words ("Timeout reached", "Daemon not running"), or
// its code where the daemon has none.
std::string DnssdErrorText(const control::Failure& failure);
// The daemon gone away under a client ("Daemon connection failed").
std::string DaemonDisconnectedText();
// Why a pass over the DNS-SD daemon could not start: the daemon's own words when it could not be
// reached.
std::string CannotBrowseText(const control::Failure& failure);
// The daemon lost by a program that keeps a fleet in view: gone, or its error's code.
std::string DaemonLostText(const control::Failure& failure);

}  // namespace cli
