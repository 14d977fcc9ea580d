#include "service_process.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace exporter {

std::optional<std::string> PrepareServiceProcess()
{
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return std::string("cannot read the limit of open files: ") + std::strerror(errno);
    if (files.rlim_cur == files.rlim_max)
        return std::nullopt;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        return std::string("cannot raise the limit of open files: ") + std::strerror(errno);
    return std::nullopt;
}

}  // namespace exporter
