// What a long-running network service sets up for itself before it serves.
#pragma once

#include "control/failure_value.h"

namespace exporter {

// Raises the soft limit of open descriptors to the hard one (as Go programs do: a connection
// is a descriptor) and ignores SIGPIPE (a reader of standard error or a client gone is a failed
// write, never the end of the program). FileLimitUnread or FileLimitNotRaised when the limit
// could not be raised.
control::Result<void> PrepareServiceProcess();

}  // namespace exporter
