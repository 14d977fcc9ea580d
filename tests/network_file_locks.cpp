// Linked into a test program, or preloaded into a program it runs, this plays a network file
// system's locking while OSTREL_TEST_LOCKS says so, and is the system's own otherwise:
//   nfs   flock is emulated by POSIX locks: an exclusive lock on a descriptor open only for
//         reading fails with EBADF, a shared one works and meets other processes' locks; leases
//         are refused with EINVAL.
//   none  the file system takes no locks (ENOLCK) and no leases (EINVAL).
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

namespace {

bool Mode(const char* name)
{
    const char* mode = std::getenv("OSTREL_TEST_LOCKS");
    return mode && std::strcmp(mode, name) == 0;
}

using FcntlCall = int (*)(int, int, ...);
FcntlCall RealFcntl() { return reinterpret_cast<FcntlCall>(::dlsym(RTLD_NEXT, "fcntl")); }

}  // namespace

extern "C" int flock(int fd, int operation)
{
    static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
    if (Mode("none")) {
        errno = ENOLCK;
        return -1;
    }
    if (Mode("nfs") && (operation & LOCK_EX) &&
        (RealFcntl()(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    return real(fd, operation);
}

extern "C" int fcntl(int fd, int command, ...)
{
    va_list rest;
    va_start(rest, command);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (command == F_SETLEASE && (Mode("nfs") || Mode("none"))) {
        errno = EINVAL;
        return -1;
    }
    static const FcntlCall real = RealFcntl();
    return real(fd, command, argument);
}
