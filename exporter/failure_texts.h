// The exporter's words for what went wrong, keyed by the failure's kind: what it prints when it
// cannot start or a renewed certificate does not load, and why it refuses a probe.
#pragma once

#include "control/failure_value.h"

#include <string>

namespace exporter {

// Why the web configuration at `path` cannot be used: it cannot be read, or what it sets is not
// taken.
std::string WebConfigFailureText(const std::string& path, const control::Failure& failure);
// Why a TLS certificate and key do not load: a file not read, or what GnuTLS refused.
std::string TlsLoadFailureText(const control::Failure& failure);
// Why `text` is no address to listen on.
std::string ListenAddressFailureText(const std::string& text, const control::Failure& failure);
// Why the exporter does not serve: the limit of open files, its address, its TLS.
std::string ServeFailureText(const control::Failure& failure);
// Why a probe is refused (ReadProbeRequest's failures, and an address its host name gave that no
// probe may ask), a sentence.
std::string ProbeRefusalText(const control::Failure& failure);

}  // namespace exporter
