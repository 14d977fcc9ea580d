#include "firmware_image.h"

#include "control/owned_descriptor.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace firmware {

std::span<const uint8_t> FirmwareImage::Block(size_t i) const
{
    return std::span(bytes).subspan(i * kBlockSize, kBlockSize);
}

std::span<const uint8_t> FirmwareImage::Tail() const
{
    return std::span(bytes).subspan(WholeBlocks() * kBlockSize);
}

std::array<uint8_t, 4> FirmwareImage::AnnouncedSize() const
{
    const uint32_t size = Size();
    return {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size >> 16), 0x00};
}

namespace {

// The kernel refuses a read lease while any process has the file open for writing, whether or
// not that writer takes locks. The lease is only this probe and is let go at once; its break
// signal is set to one that is ignored by default, so that a writer opening the file in between
// cannot end this process. A lease the file system or the file's owner does not allow tells
// nothing; the file is then judged by the check after reading alone.
bool OpenForWritingElsewhere(int fd)
{
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return errno == EAGAIN;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
}

// Network file systems (NFS, CIFS) emulate flock with POSIX locks, which refuse an exclusive lock
// on a file open only for reading, or take no locks at all.
bool FileSystemRefusesLocks(int error)
{
    return error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

// Locks the file for as long as it is read. Where the file system refuses an exclusive lock, a
// shared one still meets another process's lock; where it takes none, the checks after reading
// alone keep a half-written file from a device.
bool LockedElsewhere(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return false;
    if (!FileSystemRefusesLocks(errno))
        return true;
    return ::flock(fd, LOCK_SH | LOCK_NB) != 0 && !FileSystemRefusesLocks(errno);
}

bool SameFileState(const struct stat& before, const struct stat& after)
{
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

}  // namespace

control::Result<FirmwareImage> LoadFirmwareImage(const std::string& path)
{
    using control::FailureKind;
    const auto failure = [&path](FailureKind kind, int errorNumber = 0) {
        return control::Failure{kind, errorNumber, path};
    };
    // Non-blocking open, so that a FIFO given as the file cannot hang the window.
    control::OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0)
        return failure(FailureKind::FileOpen, errno);
    if (!S_ISREG(info.st_mode))
        return failure(FailureKind::FileNotRegular, S_ISDIR(info.st_mode) ? EISDIR : 0);
    if (LockedElsewhere(file.Get()) || OpenForWritingElsewhere(file.Get()))
        return failure(FailureKind::FileInUse);
    if (static_cast<uint64_t>(info.st_size) > kMaxImageSize)
        return failure(FailureKind::FileTooLarge);

    FirmwareImage image;
    image.bytes.assign(static_cast<size_t>(info.st_size), 0);
    size_t done = 0;
    while (done < image.bytes.size()) {
        const ssize_t n = ::read(file.Get(), image.bytes.data() + done, image.bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failure(FailureKind::FileRead, n < 0 ? errno : 0);
        done += static_cast<size_t>(n);
    }
    // A writer that came while the file was read: it grew past the size read, or its size or
    // modification time moved. Half a file must never reach a device.
    uint8_t beyond = 0;
    struct stat after {};
    if (::read(file.Get(), &beyond, 1) != 0 || ::fstat(file.Get(), &after) != 0 ||
        !SameFileState(info, after))
        return failure(FailureKind::FileInUse);
    return image;
}

}  // namespace firmware
