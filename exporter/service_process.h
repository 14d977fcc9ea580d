// What a long-running network service sets up for itself before it serves.
#pragma once

#include <optional>
#include <string>

namespace exporter {

// Raises the soft limit of open descriptors to the hard one (as Go programs do: a connection
// is a descriptor) and ignores SIGPIPE (a reader of standard error or a client gone is a failed
// write, never the end of the program). The reason when the limit could not be raised.
std::optional<std::string> PrepareServiceProcess();

}  // namespace exporter
