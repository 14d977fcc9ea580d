// What went wrong, as a value returned with the result it stands for: its kind, the system's
// error number where there is one, and the detail a person needs beside them. Every layer returns
// it; only the front ends put it into words, each its own, keyed by the kind.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace control {

enum class FailureKind {
    SocketOpen,  // the system gave no socket
    Connect,  // the socket could not be connected to its peer
    WaitFailed,  // waiting on a socket failed
    Receive,  // a receive failed, or there was no socket to receive on
    TimedOut,  // the time ran out with no answer
    IncompleteStatus,  // a reply too short to decode as a status
    NoStatusReply,  // datagrams came, none of them a status reply
    FileOpen,  // a file could not be opened
    FileNotRegular,  // a folder, a pipe, a device (EISDIR for a folder)
    FileInUse,  // another process holds a lock on it or has it open for writing, or it changed
    // while it was read
    FileRead,  // a read failed, or gave less than the size
    FileTooLarge,  // larger than can be sent
    DnssdThread,  // the thread that talks to the DNS-SD daemon could not be started
    NameNotFound,  // a host name has no IPv4 address: the detail holds what the resolvers said
    // The DNS-SD daemon's answers: the error number is the DNS-SD code, the detail the daemon's
    // own words (a time-out of a lookup is TimedOut, with the same).
    DaemonUnreachable,  // it could not be reached: the detail says why
    DaemonDisconnected,  // the connection to it is gone
    NoSuchRecord,  // the name has no such record
    DnssdFailed,  // any other DNS-SD error: no words but its code
    // A service's own set-up (the exporter's):
    FileLimitUnread,  // the limit of open files could not be read
    FileLimitNotRaised,  // the limit of open files could not be raised to its hard limit
    // A configuration file read whole yet not taken: the detail says which setting and why, as
    // its format's reader found it; the error number where it is a file the configuration names
    // that could not be read (the detail then ends with that file's path).
    ConfigRefused,
    // GnuTLS refused what a server's TLS is made of; the error number is GnuTLS's own.
    TlsCredentials,  // the certificate and key make no credentials (or none could be made)
    TlsPriorities,  // the versions, suites and curves: the detail is where GnuTLS stopped reading
    TlsAuthorities,  // the client certificate authorities
    TlsStart,  // the server's TLS did not start: the detail is what the HTTP server logged
    ListenFailed,  // no socket listens on the address: the detail is the address as given
    // A HOST:PORT to listen on, written wrongly:
    NoPort,  // no ':'
    PortOutOfRange,  // a port that is no number from 1 to 65535
    NotAnIpAddress,  // a host that is none: the detail is the host as written, "[...]" for IPv6
    // Addresses as written, refused: the detail is the text as written.
    NoPrefixLength,  // "10.0.0.0/33", "10.0.0.0/"
    EndsBeforeStart,  // "10.0.0.9-10.0.0.1"
    EveryAddress,  // "0.0.0.0/0"
    BeyondUnicast,  // reaches multicast, reserved or broadcast addresses: no device answers
    TooManyAddresses,  // more addresses than a request may hold: the detail is how many, in digits
    ThisNetwork,  // in 0.0.0.0/8, "this host on this network": a query would reach the sender
    // A probe the exporter is asked for, refused: the detail is what was given.
    NoTarget,  // none given
    TargetIsRange,  // more than one device
    NotATarget,  // neither an IPv4 address nor a host name
    BadScrapeTimeout,  // the scraper's time-out is no number of seconds above 0
};

struct Failure {
    FailureKind kind;
    // The system's error number where it said why (errno, or Winsock's on Windows), worded by
    // SystemErrorText (platform.h), or the library's where the kind says so; 0 where none said.
    int errorNumber = 0;
    std::string detail = {};  // what a person needs beside the kind; empty where nothing
    bool operator==(const Failure&) const = default;
};

// A T or the failure that stands in its place, shaped as std::expected<T, Failure> (which the
// clang that builds the fuzzers cannot compile with this standard library yet): has_value(),
// *, ->, value() and error().
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value()
    {
        assert(has_value());
        return *std::get_if<0>(&state_);
    }
    const T& value() const
    {
        assert(has_value());
        return *std::get_if<0>(&state_);
    }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T value_or(T otherwise) const { return has_value() ? value() : std::move(otherwise); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Failure& error() const
    {
        assert(!has_value());
        return *std::get_if<1>(&state_);
    }

private:
    std::variant<T, Failure> state_;
};

// Done, or the failure that stopped it.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool has_value() const { return !failure_; }
    explicit operator bool() const { return has_value(); }
    const Failure& error() const
    {
        assert(failure_);
        return *failure_;
    }

private:
    std::optional<Failure> failure_;
};

}  // namespace control
