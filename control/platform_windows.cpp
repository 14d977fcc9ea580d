// The platform seam over Windows: Winsock 2 (started once, sockets closed with closesocket, their
// errors from WSAGetLastError, WSAPoll), a loopback socket as the thread signal, and a firmware
// file opened with a share mode that refuses writers.
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <type_traits>

namespace control {

static_assert(std::is_same_v<SocketHandle, SOCKET>);
static_assert(kNoSocket == INVALID_SOCKET);

namespace {

// Winsock needs WSAStartup before its first call; the process's exit cleans up.
void StartSockets()
{
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

sockaddr_in SocketAddress(Endpoint endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address);
    return address;
}

}  // namespace

std::string SystemErrorText(int errorNumber)
{
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(errorNumber), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<char*>(&text), 0, nullptr);
    std::string words = length ? std::string(text, length) : "Error " + std::to_string(errorNumber);
    LocalFree(text);
    // The system's messages end with a full stop and a line break.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' ||
                              words.back() == ' '))
        words.pop_back();
    return words;
}

bool IsWouldBlock(int errorNumber) { return errorNumber == WSAEWOULDBLOCK; }

bool IsInterrupted(int errorNumber) { return errorNumber == WSAEINTR; }

int NoSocketError() { return WSAENOTSOCK; }

uint32_t ToNetworkOrder(uint32_t hostOrder) { return htonl(hostOrder); }

std::optional<uint32_t> ParseDottedQuad(const std::string& text)
{
    StartSockets();
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

std::string DottedQuad(uint32_t hostOrder)
{
    StartSockets();
    // in_addr is a union of byte, word and whole views here: only the whole one takes a number.
    in_addr raw{};
    raw.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

Result<OwnedSocket> OwnedSocket::OpenUdp()
{
    StartSockets();
    const SOCKET socket =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        return Failure{FailureKind::SocketOpen, WSAGetLastError()};
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        const int error = WSAGetLastError();
        closesocket(socket);
        return Failure{FailureKind::SocketOpen, error};
    }
    return OwnedSocket(socket);
}

void OwnedSocket::Reset()
{
    if (socket_ != kNoSocket)
        closesocket(socket_);
    socket_ = kNoSocket;
}

Result<void> Connect(SocketHandle socket, Endpoint peer)
{
    const sockaddr_in address = SocketAddress(peer);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Failure{FailureKind::Connect, WSAGetLastError()};
    return {};
}

void SetReceiveBuffer(SocketHandle socket, int bytes)
{
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

int Send(SocketHandle socket, std::span<const uint8_t> datagram)
{
    const int sent =
        send(socket, reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0);
    return sent == SOCKET_ERROR ? WSAGetLastError() : 0;
}

int SendTo(SocketHandle socket, std::span<const uint8_t> datagram, Endpoint peer)
{
    const sockaddr_in address = SocketAddress(peer);
    const int sent =
        sendto(socket, reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent == SOCKET_ERROR ? WSAGetLastError() : 0;
}

Result<Datagram> Receive(SocketHandle socket, std::span<uint8_t> buffer)
{
    // Received into room one byte longer than the longest datagram measured: one that fills it
    // is longer than that, and one cut short (WSAEMSGSIZE) too.
    char scratch[kLongestMeasuredDatagram + 1];
    sockaddr_in from{};
    int fromLength = sizeof from;
    const int length = recvfrom(socket, scratch, sizeof scratch, 0,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
    size_t wholeLength = 0;
    if (length != SOCKET_ERROR) {
        wholeLength = size_t(length);
    } else if (const int error = WSAGetLastError(); error == WSAEMSGSIZE) {
        wholeLength = sizeof scratch;
    } else {
        return Failure{FailureKind::Receive, error};
    }
    std::copy_n(scratch, std::min(wholeLength, buffer.size()), buffer.begin());
    const Endpoint sender = from.sin_family == AF_INET
                                ? Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}
                                : Endpoint{};
    return Datagram{wholeLength, sender};
}

Result<int> WaitReadable(std::span<Watched> sockets,
                         std::optional<std::chrono::milliseconds> timeout)
{
    std::vector<WSAPOLLFD> polled;
    polled.reserve(sockets.size());
    for (const Watched& watched : sockets)
        polled.push_back({watched.socket, POLLRDNORM, 0});
    const int ready =
        WSAPoll(polled.data(), ULONG(polled.size()),
                timeout ? INT(std::clamp<int64_t>(timeout->count(), 0, INT_MAX)) : -1);
    if (ready == SOCKET_ERROR)
        return Failure{FailureKind::WaitFailed, WSAGetLastError()};
    for (size_t i = 0; i < sockets.size(); ++i)
        sockets[i].ready = polled[i].revents != 0;
    return ready;
}

// A UDP socket on loopback connected to itself: each raise is one datagram queued to it, each
// lower takes one, so WSAPoll sees it readable exactly while raises outnumber lowers.
ThreadSignal::ThreadSignal()
{
    auto socket = OwnedSocket::OpenUdp();
    if (!socket)
        return;
    sockaddr_in address = SocketAddress({INADDR_LOOPBACK, 0});
    int length = sizeof address;
    if (bind(socket->Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        getsockname(socket->Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(socket->Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return;
    handle_ = socket->Release();
}

ThreadSignal::~ThreadSignal()
{
    if (handle_ != kNoSocket)
        closesocket(handle_);
}

void ThreadSignal::Raise()
{
    const char one = 1;
    send(handle_, &one, 1, 0);
}

void ThreadSignal::Lower()
{
    char one = 0;
    recv(handle_, &one, 1, 0);
}

namespace {

class OwnedFile {
public:
    explicit OwnedFile(HANDLE file) : file_(file) {}
    ~OwnedFile()
    {
        if (IsOpen())
            CloseHandle(file_);
    }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    HANDLE Get() const { return file_; }
    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }

private:
    const HANDLE file_;
};

std::wstring WidePath(const std::string& utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(std::max(length, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
    return wide;
}

bool SameFileState(const BY_HANDLE_FILE_INFORMATION& before,
                   const BY_HANDLE_FILE_INFORMATION& after)
{
    return before.nFileSizeHigh == after.nFileSizeHigh &&
           before.nFileSizeLow == after.nFileSizeLow &&
           before.ftLastWriteTime.dwLowDateTime == after.ftLastWriteTime.dwLowDateTime &&
           before.ftLastWriteTime.dwHighDateTime == after.ftLastWriteTime.dwHighDateTime;
}

bool HeldElsewhere(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

}  // namespace

Result<std::vector<uint8_t>> ReadUnchangingFile(const std::string& path, uint64_t largest)
{
    const auto failure = [&path](FailureKind kind, int errorNumber = 0) {
        return Failure{kind, errorNumber, path};
    };
    const std::wstring widePath = WidePath(path);
    const DWORD attributes = GetFileAttributesW(widePath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return failure(FailureKind::FileNotRegular, ERROR_DIRECTORY);
    // Sharing for reading alone: the open fails while another process has the file open for
    // writing, and no one can open it for writing while it is held here.
    const OwnedFile file(CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) {
        const DWORD error = GetLastError();
        return HeldElsewhere(error) ? failure(FailureKind::FileInUse)
                                    : failure(FailureKind::FileOpen, int(error));
    }
    if (GetFileType(file.Get()) != FILE_TYPE_DISK)
        return failure(FailureKind::FileNotRegular);
    BY_HANDLE_FILE_INFORMATION before{};
    if (!GetFileInformationByHandle(file.Get(), &before))
        return failure(FailureKind::FileOpen, int(GetLastError()));
    const uint64_t size = (uint64_t(before.nFileSizeHigh) << 32) | before.nFileSizeLow;
    if (size > largest)
        return failure(FailureKind::FileTooLarge);

    std::vector<uint8_t> bytes(size_t(size), 0);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        const DWORD asked = DWORD(std::min<size_t>(bytes.size() - done, 1 << 20));
        if (!ReadFile(file.Get(), bytes.data() + done, asked, &read, nullptr)) {
            const DWORD error = GetLastError();
            // Another process's lock on a range of it.
            return HeldElsewhere(error) ? failure(FailureKind::FileInUse)
                                        : failure(FailureKind::FileRead, int(error));
        }
        if (read == 0)
            return failure(FailureKind::FileRead);
        done += read;
    }
    // Half a file must never reach a device: it grew past the size read, or its size or
    // last-write time moved.
    uint8_t beyond = 0;
    DWORD readBeyond = 0;
    BY_HANDLE_FILE_INFORMATION after{};
    if (!ReadFile(file.Get(), &beyond, 1, &readBeyond, nullptr) || readBeyond != 0 ||
        !GetFileInformationByHandle(file.Get(), &after) || !SameFileState(before, after))
        return failure(FailureKind::FileInUse);
    return bytes;
}

}  // namespace control
