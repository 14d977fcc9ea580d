// The platform seam over POSIX (Linux): BSD sockets, poll, an eventfd, and a firmware file kept
// from writers by flock and a lease probe.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace control {

std::string SystemErrorText(int errorNumber) { return std::strerror(errorNumber); }

bool IsWouldBlock(int errorNumber) { return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK; }

bool IsInterrupted(int errorNumber) { return errorNumber == EINTR; }

int NoSocketError() { return EBADF; }

uint32_t ToNetworkOrder(uint32_t hostOrder) { return htonl(hostOrder); }

std::optional<uint32_t> ParseDottedQuad(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

std::string DottedQuad(uint32_t hostOrder)
{
    in_addr raw{};
    raw.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

Result<OwnedSocket> OwnedSocket::OpenUdp()
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket < 0)
        return Failure{FailureKind::SocketOpen, errno};
    return OwnedSocket(socket);
}

void OwnedSocket::Reset()
{
    if (socket_ != kNoSocket)
        ::close(socket_);
    socket_ = kNoSocket;
}

namespace {

sockaddr_in SocketAddress(Endpoint endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address);
    return address;
}

}  // namespace

Result<void> Connect(SocketHandle socket, Endpoint peer)
{
    const sockaddr_in address = SocketAddress(peer);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Failure{FailureKind::Connect, errno};
    return {};
}

void SetReceiveBuffer(SocketHandle socket, int bytes)
{
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int Send(SocketHandle socket, std::span<const uint8_t> datagram)
{
    return ::send(socket, datagram.data(), datagram.size(), MSG_DONTWAIT) < 0 ? errno : 0;
}

int SendTo(SocketHandle socket, std::span<const uint8_t> datagram, Endpoint peer)
{
    const sockaddr_in address = SocketAddress(peer);
    const ssize_t sent = ::sendto(socket, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent < 0 ? errno : 0;
}

Result<Datagram> Receive(SocketHandle socket, std::span<uint8_t> buffer)
{
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC tells the datagram's whole length, however little of it the buffer keeps.
    const ssize_t length =
        ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length < 0)
        return Failure{FailureKind::Receive, errno};
    const Endpoint sender = from.sin_family == AF_INET
                                ? Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}
                                : Endpoint{};
    return Datagram{size_t(length), sender};
}

Result<int> WaitReadable(std::span<Watched> sockets,
                         std::optional<std::chrono::milliseconds> timeout)
{
    std::vector<pollfd> polled;
    polled.reserve(sockets.size());
    for (const Watched& watched : sockets)
        polled.push_back({watched.socket, POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(),
                             timeout ? int(std::clamp<int64_t>(timeout->count(), 0, INT_MAX)) : -1);
    if (ready < 0)
        return Failure{FailureKind::WaitFailed, errno};
    for (size_t i = 0; i < sockets.size(); ++i)
        sockets[i].ready = polled[i].revents != 0;
    return ready;
}

ThreadSignal::ThreadSignal() : handle_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}

ThreadSignal::~ThreadSignal()
{
    if (handle_ != kNoSocket)
        ::close(handle_);
}

void ThreadSignal::Raise()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(handle_, &one, sizeof one);
}

void ThreadSignal::Lower()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(handle_, &count, sizeof count);
}

namespace {

class OwnedFile {
public:
    explicit OwnedFile(int fd) : fd_(fd) {}
    ~OwnedFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

private:
    const int fd_;
};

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

Result<std::vector<uint8_t>> ReadUnchangingFile(const std::string& path, uint64_t largest)
{
    const auto failure = [&path](FailureKind kind, int errorNumber = 0) {
        return Failure{kind, errorNumber, path};
    };
    // Non-blocking open, so that a FIFO given as the file cannot hang the caller.
    const OwnedFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0)
        return failure(FailureKind::FileOpen, errno);
    if (!S_ISREG(info.st_mode))
        return failure(FailureKind::FileNotRegular, S_ISDIR(info.st_mode) ? EISDIR : 0);
    if (LockedElsewhere(file.Get()) || OpenForWritingElsewhere(file.Get()))
        return failure(FailureKind::FileInUse);
    if (static_cast<uint64_t>(info.st_size) > largest)
        return failure(FailureKind::FileTooLarge);

    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.Get(), bytes.data() + done, bytes.size() - done);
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
    return bytes;
}

}  // namespace control
