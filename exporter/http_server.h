// The exporter's HTTP server, on GNU libmicrohttpd, run from the caller's Qt event loop (one
// thread: a page is written from the caller's own state without a lock). Every limit a network
// service on a shared LAN needs is set: connections capped, and per client address the
// connections that wait for a request (a request in, a probe waiting on its device, counts not:
// a scraper asks many at once from one address),
// a time-out for idle and slow connections (shortened for all while the cap is near), a request's
// header given a time to arrive in whole, however it trickles, and the connection that has waited
// longest for a request closed when a new one takes the last slot (so that a scrape is answered
// at once while the cap is held); request headers bounded by the memory a connection may use (431
// or a close), request bodies refused (413), methods other than GET and HEAD refused (405 with
// Allow).
// A page's bytes are shared by every answer that sends them and are compressed once for clients
// that accept gzip. TLS, the headers added to every answer and basic authentication come from a
// web configuration: a request without credentials is refused at once, and one whose password
// must be checked waits (suspended) while a worker checks it, as a deferred page's request waits
// for its reply.
#pragma once

#include "password_checks.h"
#include "web_config.h"

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;
class QSocketNotifier;
class QTimer;

namespace exporter {

class ServerTls;

// Where to listen, as Prometheus exporters write it: "HOST:PORT" with HOST an IPv4 address,
// "[IPv6]" or "localhost", or ":PORT" for every address of the host.
struct ListenAddress {
    sockaddr_storage address{};
    std::string text;  // as given
};
// The address `text` is, or why it is none: NoPort, PortOutOfRange, NotAnIpAddress.
control::Result<ListenAddress> ParseListenAddress(std::string_view text);

struct HttpLimits {
    unsigned connections = 1024;
    // Of those waiting for their request (idle, or reading its header); beyond it, the one of
    // that address that has waited longest is closed.
    unsigned connectionsPerAddress = 32;
    unsigned timeoutSeconds = 10;  // of silence, in a request or between requests
    // From a connection's start, or the end of its previous answer, to its request's whole header.
    std::chrono::seconds headerSeconds{10};
    // Every connection's time-out once three quarters of `connections` are open.
    unsigned crowdedTimeoutSeconds = 1;
    // What one connection may hold: the request's header and the answer's own headers.
    size_t connectionMemory = 16 * 1024;
};

// A page served at one path; `write` appends its content to an empty buffer. While `version`
// (when given) says the same, the content written last is served again without writing it.
struct Page {
    std::string path;
    std::string contentType;
    std::function<void(std::string& content)> write;
    std::function<uint64_t()> version = {};
};

// An answer made for one request.
struct Reply {
    unsigned status = 200;
    std::string contentType;
    std::string content;
};

// What a deferred page's handler reads of its request while it starts.
class Request {
public:
    explicit Request(MHD_Connection* connection) : connection_(connection) {}
    // A query argument's value, a header's; null when the request has none.
    const char* Argument(const char* name) const;
    const char* Header(const char* name) const;

private:
    MHD_Connection* connection_;
};

// A page answered per request, perhaps later: `start` reads the request and calls `reply` once,
// from the server's thread, at once or when the answer is ready. The connection waits
// (suspended) meanwhile; the server serves every other one.
struct DeferredPage {
    std::string path;
    std::function<void(const Request& request, std::function<void(Reply)> reply)> start;
};

// The bytes of one version of a page, as plain and (once asked for) gzipped answers; shared by
// every connection that sends them, and freed when the last of those is done.
class Body {
public:
    Body(std::unique_ptr<std::string> content, const std::string& contentType);
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    std::string_view Content() const { return content_; }
    MHD_Response* Answer(bool gzip) const;

private:
    std::string_view content_;  // held by plain_
    const std::string contentType_;
    MHD_Response* plain_;
    mutable MHD_Response* gzipped_ = nullptr;
};

class HttpServer {
public:
    explicit HttpServer(std::vector<Page> pages, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts serving from the current thread's event loop, with TLS, headers and basic
    // authentication as `security` says; why it cannot: the address taken (ListenFailed), a
    // certificate that does not load (ServerTls::Load's failures), TLS that does not start
    // (TlsStart).
    control::Result<void> Listen(const ListenAddress& where, WebConfig security = {});
    // Before Listen().
    void AddDeferredPage(DeferredPage page) { deferred_.push_back(std::move(page)); }

    // For libmicrohttpd's callbacks only.
    int Answer(MHD_Connection* connection, const char* path, const char* method, size_t* uploadSize,
               void** requestState);
    void ConnectionStarted(MHD_Connection* connection);
    void ConnectionClosed(MHD_Connection* connection);
    void RequestCompleted(MHD_Connection* connection);
    void Log(std::string_view line)
    {
        startLog_.append(startLog_.empty() ? "" : "; ").append(line);
    }
    ServerTls* Tls() const { return tls_.get(); }
    void AddConfiguredHeaders(MHD_Response* response) const;

private:
    struct Served {
        Page page;
        std::shared_ptr<const Body> latest;
        uint64_t latestVersion = 0;
    };
    const Body& CurrentBody(Served& served);
    // Granted, Refused or Busy now, or Waiting (the request suspended) for a worker's check.
    PasswordChecks::Verdict Authorize(MHD_Connection* connection);
    void CheckDone(MHD_Connection* connection, uint64_t request, bool granted);
    // A suspended request goes on, its answer ready.
    void Resume(MHD_Connection* connection);
    // `resumed`: a connection was resumed just before.
    void Run(bool resumed = false);
    void ScheduleRun();
    int AnswerDeferred(MHD_Connection* connection, const DeferredPage& page);
    void ReplyReady(MHD_Connection* connection, Reply reply);
    void CloseLateHeaders();
    void CloseLongestWaiting();
    void KeepWaitingWithinCap(MHD_Connection* connection);

    // An open connection: when it began to wait for its request, unless its header is in.
    struct Open {
        std::chrono::steady_clock::time_point waitingSince;
        bool headerIn = false;
        std::string peer;  // the client's address, its bytes
        bool closing = false;  // shut down by the cap, not yet closed
    };

    const HttpLimits limits_;
    std::vector<Served> served_;
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<QSocketNotifier> ready_;
    std::unique_ptr<QTimer> timeouts_;
    std::map<MHD_Connection*, Open> open_;
    std::unique_ptr<QTimer> lateHeaders_;
    bool crowded_ = false;
    bool connectionClosed_ = false;  // in the latest run
    bool running_ = false;  // within MHD_run
    WebConfig security_;
    std::unique_ptr<ServerTls> tls_;
    std::unique_ptr<PasswordChecks> passwords_;  // with basic authentication
    // The requests whose credentials are being checked, or were: the verdict holds for the
    // request until it is done (a deferred page's request comes back here once resumed).
    struct Checked {
        uint64_t request;
        std::optional<bool> granted;
        bool suspended = false;
    };
    std::map<MHD_Connection*, Checked> checked_;
    uint64_t lastRequest_ = 0;
    std::string startLog_;  // what libmicrohttpd said while starting
    std::vector<DeferredPage> deferred_;
    // The deferred requests under way, with their reply once it came.
    struct Deferred {
        std::optional<Reply> reply;
        bool suspended = false;
    };
    std::map<MHD_Connection*, Deferred> underWay_;
    // Held while the server lives: a reply that comes after it is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace exporter
