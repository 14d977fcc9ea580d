/*
 * Sets the process-wide SIGPIPE disposition and descriptor limit; the signal comes first, so it
 * stays ignored even when a limit call fails.
 */
#include "service_process.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>

namespace exporter {

control::Result<void> PrepareServiceProcess()
{
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return control::Failure{control::FailureKind::FileLimitUnread, errno};
    if (files.rlim_cur == files.rlim_max)
        return {};
    // A process may raise its soft limit this far without privileges.
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        return control::Failure{control::FailureKind::FileLimitNotRaised, errno};
    return {};
}

}  // namespace exporter
