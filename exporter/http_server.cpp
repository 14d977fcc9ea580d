#include "http_server.h"

#include "server_tls.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace exporter {

namespace {

constexpr const char* kAllowedMethods = "GET, HEAD";
constexpr const char* kRealm = "prometheus-kivoip-exporter";
// libmicrohttpd runs in one turn of the event loop while it has work for at once.
constexpr int kRunsAtOnce = 4;

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view Trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether an Accept-Encoding header lists gzip with a weight above zero ("gzip", "gzip;q=0.5").
bool AcceptsGzip(const char* header)
{
    if (!header)
        return false;
    std::string_view rest(header);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto semicolon = item.find(';');
        if (!EqualsIgnoringCase(Trimmed(item.substr(0, semicolon)), "gzip"))
            continue;
        if (semicolon == std::string_view::npos)
            return true;
        const std::string_view weight = Trimmed(item.substr(semicolon + 1));
        return !(weight.starts_with("q=0") &&
                 weight.find_first_not_of("0.", 2) == std::string_view::npos);
    }
    return false;
}

// An answer that sends `bytes` and owns them: libmicrohttpd frees them with the last answer
// that sends them, no copy made.
MHD_Response* ResponseOwning(std::unique_ptr<std::string> bytes, const std::string& contentType)
{
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        bytes->size(), bytes->data(), [](void* owned) { delete static_cast<std::string*>(owned); },
        bytes.get());
    if (!response)
        return nullptr;
    bytes.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    return response;
}

std::unique_ptr<std::string> Gzip(std::string_view content)
{
    z_stream stream{};
    // 31: a gzip wrapper. The fastest level: a scrape is on the clock, the LAN is not short.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = uInt(content.size());
    // Grown as it is written, so that no buffer of the plain text's size is ever touched.
    auto compressed = std::make_unique<std::string>();
    constexpr size_t kStep = 64 * 1024;
    int result = Z_OK;
    while (result == Z_OK) {
        compressed->resize(stream.total_out + kStep);
        stream.next_out = reinterpret_cast<Bytef*>(compressed->data() + stream.total_out);
        stream.avail_out = uInt(kStep);
        result = deflate(&stream, Z_FINISH);
    }
    compressed->resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return nullptr;
    return compressed;
}

// The server a connection belongs to, as its start left it in the connection's context.
HttpServer& ServerOf(MHD_Connection* connection)
{
    return *static_cast<HttpServer*>(
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
}

// libmicrohttpd keeps its connection as the TLS session's pointer.
HttpServer& ServerOf(gnutls_session_t session)
{
    return ServerOf(static_cast<MHD_Connection*>(gnutls_session_get_ptr(session)));
}

int OnCertificate(gnutls_session_t session, const gnutls_cert_retr_st*, gnutls_pcert_st** chain,
                  unsigned* length, gnutls_ocsp_data_st** ocsp, unsigned* ocspLength,
                  gnutls_privkey_t* key, unsigned* flags)
{
    *ocsp = nullptr;
    *ocspLength = 0;
    return ServerOf(session).Tls()->Certificate(chain, length, key, flags);
}

int OnClientCertificate(gnutls_session_t session)
{
    return ServerOf(session).Tls()->ClientAccepted(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response)
{
    ServerOf(connection).AddConfiguredHeaders(response);
    return MHD_queue_response(connection, status, response);
}

// A short answer made for this request alone.
MHD_Result QueueText(MHD_Connection* connection, unsigned status, std::string_view text,
                     const char* allow = nullptr,
                     const char* contentType = "text/plain; charset=utf-8")
{
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = Queue(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

bool HasBody(MHD_Connection* connection)
{
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
           (length && std::string_view(length).find_first_not_of("0 \t") != std::string_view::npos);
}

MHD_Result OnRequest(void* server, MHD_Connection* connection, const char* path, const char* method,
                     const char*, const char*, size_t* uploadSize, void** requestState)
{
    return MHD_Result(static_cast<HttpServer*>(server)->Answer(connection, path, method, uploadSize,
                                                               requestState));
}

void OnLog(void* server, const char* format, va_list arguments)
{
    char message[512];
    std::vsnprintf(message, sizeof message, format, arguments);
    static_cast<HttpServer*>(server)->Log(Trimmed(std::string_view(message)));
}

// The client's address as bytes, which tell one address from another.
std::string ClientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    if (info->client_addr->sa_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
        return std::string(reinterpret_cast<const char*>(&ipv6->sin6_addr), sizeof ipv6->sin6_addr);
    }
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    return std::string(reinterpret_cast<const char*>(&ipv4->sin_addr), sizeof ipv4->sin_addr);
}

void OnConnection(void* server, MHD_Connection* connection, void** context,
                  MHD_ConnectionNotificationCode code)
{
    auto* self = static_cast<HttpServer*>(server);
    if (code != MHD_CONNECTION_NOTIFY_STARTED) {
        self->ConnectionClosed(connection);
        return;
    }
    // Found again from the connection by the callbacks that libmicrohttpd gives no context.
    *context = self;
    // Before its handshake: what the session asks of the client, and its check.
    if (const ServerTls* tls = self->Tls()) {
        const auto session = static_cast<gnutls_session_t>(
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION)->tls_session);
        gnutls_certificate_server_set_request(session, tls->ClientCertificateRequest());
        gnutls_session_set_verify_function(session, &OnClientCertificate);
    }
    self->ConnectionStarted(connection);
}

void OnCompleted(void* server, MHD_Connection* connection, void**, MHD_RequestTerminationCode)
{
    static_cast<HttpServer*>(server)->RequestCompleted(connection);
}

// Ends a connection from outside libmicrohttpd, which offers no call for it: the socket is shut
// down, and its next run reads the end and closes the connection as a client's close.
void ShutDown(MHD_Connection* connection)
{
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        ::shutdown(info->connect_fd, SHUT_RDWR);
}

// The client's address as bytes, its port left out: what the per-address cap counts by.
std::string PeerOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&ipv4), sizeof ipv4);
    }
    if (address->sa_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return std::string(reinterpret_cast<const char*>(&ipv6), sizeof ipv6);
    }
    return {};
}

}  // namespace

control::Result<ListenAddress> ParseListenAddress(std::string_view text)
{
    using control::FailureKind;
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return control::Failure{FailureKind::NoPort};
    std::string host(text.substr(0, colon));
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535)
        return control::Failure{FailureKind::PortOutOfRange};
    ListenAddress parsed{{}, std::string(text)};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&parsed.address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(uint16_t(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &ipv6->sin6_addr) != 1)
            return control::Failure{FailureKind::NotAnIpAddress, 0, host};
        return parsed;
    }
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&parsed.address);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(uint16_t(port));
    if (host.empty())
        ipv4->sin_addr.s_addr = htonl(INADDR_ANY);
    else if (host == "localhost")
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else if (inet_pton(AF_INET, host.c_str(), &ipv4->sin_addr) != 1)
        return control::Failure{FailureKind::NotAnIpAddress, 0, host};
    return parsed;
}

Body::Body(std::unique_ptr<std::string> content, const std::string& contentType)
    : content_(*content), contentType_(contentType),
      plain_(ResponseOwning(std::move(content), contentType))
{
    if (!plain_)
        content_ = {};
}

Body::~Body()
{
    if (plain_)
        MHD_destroy_response(plain_);
    if (gzipped_)
        MHD_destroy_response(gzipped_);
}

MHD_Response* Body::Answer(bool gzip) const
{
    if (!gzip || !plain_)
        return plain_;
    if (!gzipped_) {
        auto compressed = Gzip(content_);
        if (!compressed)
            return plain_;
        gzipped_ = ResponseOwning(std::move(compressed), contentType_);
        if (!gzipped_)
            return plain_;
        MHD_add_response_header(gzipped_, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    }
    return gzipped_;
}

HttpServer::HttpServer(std::vector<Page> pages, HttpLimits limits) : limits_(limits)
{
    for (Page& page : pages)
        served_.push_back({std::move(page), nullptr, 0});
}

HttpServer::~HttpServer()
{
    ready_.reset();
    // libmicrohttpd stops only with every connection resumed.
    for (auto& [connection, deferred] : underWay_)
        if (deferred.suspended)
            MHD_resume_connection(connection);
    for (auto& [connection, checked] : checked_)
        if (checked.suspended)
            MHD_resume_connection(connection);
    if (daemon_)
        MHD_stop_daemon(daemon_);
}

control::Result<void> HttpServer::Listen(const ListenAddress& where, WebConfig security)
{
    security_ = std::move(security);
    if (const auto* tls = std::get_if<TlsSettings>(&security_.tls)) {
        auto loaded = ServerTls::Load(*tls);
        if (!loaded)
            return loaded.error();
        tls_ = std::move(*loaded);
    }
    if (!security_.users.empty())
        passwords_ = std::make_unique<PasswordChecks>(security_.users);
    unsigned flags = MHD_USE_EPOLL | MHD_USE_TURBO | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    if (where.address.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&OnLog), this},
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr_storage*>(&where.address)},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(limits_.connections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(limits_.timeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(limits_.connectionMemory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&OnConnection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&OnCompleted), this},
    };
    if (tls_) {
        flags |= MHD_USE_TLS;
        options.push_back(
            {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls_->Priorities().c_str())});
        // Asked for on every handshake, so that a renewed certificate is served at once.
        options.push_back(
            {MHD_OPTION_HTTPS_CERT_CALLBACK2, 0, reinterpret_cast<void*>(&OnCertificate)});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    startLog_.clear();
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    if (!daemon_ && tls_ && startLog_.find("TLS") != std::string::npos)
        return control::Failure{control::FailureKind::TlsStart, 0, startLog_};
    if (!daemon_)
        return control::Failure{control::FailureKind::ListenFailed, 0, where.text};
    // From here on libmicrohttpd would tell only what clients did, which is no news for the log.
    startLog_.clear();
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    ready_ = std::make_unique<QSocketNotifier>(info->epoll_fd, QSocketNotifier::Read);
    QObject::connect(ready_.get(), &QSocketNotifier::activated, [this] { Run(); });
    timeouts_ = std::make_unique<QTimer>();
    timeouts_->setSingleShot(true);
    QObject::connect(timeouts_.get(), &QTimer::timeout, [this] { Run(); });
    lateHeaders_ = std::make_unique<QTimer>();
    lateHeaders_->setSingleShot(true);
    QObject::connect(lateHeaders_.get(), &QTimer::timeout, [this] { CloseLateHeaders(); });
    ScheduleRun();
    return {};
}

void HttpServer::Run(bool resumed)
{
    connectionClosed_ = false;
    running_ = true;
    // A run may leave work for at once (a resumed connection takes three: its answer, its next
    // read, its socket watched again): done here rather than a turn of the loop each, a few runs
    // at most, so that the loop's other sources wait no longer than before.
    MHD_UNSIGNED_LONG_LONG wait = 0;
    for (int runs = 0; runs < kRunsAtOnce; ++runs) {
        MHD_run(daemon_);
        // A resumed connection's socket, watched again, reports itself writable at once: one
        // run more takes that in now rather than in a turn of the loop of its own.
        if ((MHD_get_timeout(daemon_, &wait) != MHD_YES || wait != 0) &&
            !std::exchange(resumed, false))
            break;
    }
    running_ = false;
    // A connection closed below the cap makes the listening socket watched again, in the next
    // run: nothing else would start it while every remaining connection is silent.
    if (connectionClosed_)
        timeouts_->start(0);
    else
        ScheduleRun();
}

void HttpServer::ScheduleRun()
{
    MHD_UNSIGNED_LONG_LONG wait = 0;
    if (MHD_get_timeout(daemon_, &wait) == MHD_YES)
        timeouts_->start(int(std::min<MHD_UNSIGNED_LONG_LONG>(wait, 60000)));
    else
        timeouts_->stop();
}

const Body& HttpServer::CurrentBody(Served& served)
{
    const size_t lastSize = served.latest ? served.latest->Content().size() : 0;
    if (served.page.version) {
        const uint64_t version = served.page.version();
        if (served.latest && version == served.latestVersion)
            return *served.latest;
        served.latestVersion = version;
        // Another version: the last one's bytes are let go before the next are written, so
        // that a page is held once (twice only while a slow client is still being sent it).
        served.latest.reset();
    }
    auto content = std::make_unique<std::string>();
    content->reserve(lastSize + lastSize / 16);
    served.page.write(*content);
    // An unchanged page is the same body: one copy however many clients are being sent it.
    if (!served.latest || served.latest->Content() != *content)
        served.latest = std::make_shared<const Body>(std::move(content), served.page.contentType);
    return *served.latest;
}

int HttpServer::Answer(MHD_Connection* connection, const char* path, const char* method,
                       size_t* uploadSize, void** requestState)
{
    // The first call comes with the header: a body is refused there, before it is read (the
    // connection then closes). An answer queued in that call would close the connection too, so
    // the rest waits for the second call.
    if (!*requestState) {
        *requestState = this;
        open_[connection].headerIn = true;
        if (HasBody(connection))
            return QueueText(connection, MHD_HTTP_CONTENT_TOO_LARGE, "No request body is taken.\n");
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
        return QueueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD.\n",
                         kAllowedMethods);
    switch (Authorize(connection)) {
    case PasswordChecks::Verdict::Granted: break;
    case PasswordChecks::Verdict::Waiting: return MHD_YES;
    case PasswordChecks::Verdict::Refused: {
        MHD_Response* response =
            MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        if (!response)
            return MHD_NO;
        AddConfiguredHeaders(response);
        const MHD_Result queued = MHD_queue_basic_auth_fail_response(connection, kRealm, response);
        MHD_destroy_response(response);
        return queued;
    }
    case PasswordChecks::Verdict::Busy:
        return QueueText(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                         "Too many password checks from this address at once.\n");
    }
    if (const auto deferred = std::ranges::find_if(
            deferred_, [path](const DeferredPage& page) { return page.path == path; });
        deferred != deferred_.end())
        return AnswerDeferred(connection, *deferred);
    const auto found = std::ranges::find_if(
        served_, [path](const Served& served) { return served.page.path == path; });
    if (found == served_.end())
        return QueueText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    const bool gzip = AcceptsGzip(
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    MHD_Response* response = CurrentBody(*found).Answer(gzip);
    if (!response)
        return MHD_NO;
    return Queue(connection, MHD_HTTP_OK, response);
}

PasswordChecks::Verdict HttpServer::Authorize(MHD_Connection* connection)
{
    using Verdict = PasswordChecks::Verdict;
    if (!passwords_)
        return Verdict::Granted;
    if (const auto checked = checked_.find(connection); checked != checked_.end())
        return !checked->second.granted   ? Verdict::Waiting
               : *checked->second.granted ? Verdict::Granted
                                          : Verdict::Refused;
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    const bool parsed = user != nullptr;
    const std::string name = user ? user : "", given = password ? password : "";
    MHD_free(user);
    MHD_free(password);
    // Without credentials (none, or not Basic ones) there is nothing to check.
    if (!parsed)
        return Verdict::Refused;
    const uint64_t request = ++lastRequest_;
    const Verdict verdict = passwords_->Check(
        name, given, ClientAddress(connection),
        [this, connection, request, alive = std::weak_ptr<bool>(alive_)](bool granted) {
            if (alive.lock())
                CheckDone(connection, request, granted);
        });
    if (verdict == Verdict::Waiting) {
        checked_[connection] = {request, std::nullopt, true};
        MHD_suspend_connection(connection);
    }
    return verdict;
}

void HttpServer::AddConfiguredHeaders(MHD_Response* response) const
{
    // A page's answer is shared: its headers are added the first time it is sent.
    for (const auto& [name, value] : security_.headers)
        if (!MHD_get_response_header(response, name.c_str()))
            MHD_add_response_header(response, name.c_str(), value.c_str());
}

void HttpServer::CheckDone(MHD_Connection* connection, uint64_t request, bool granted)
{
    const auto checked = checked_.find(connection);
    if (checked == checked_.end() || checked->second.request != request)
        return;
    checked->second.granted = granted;
    if (std::exchange(checked->second.suspended, false))
        Resume(connection);
}

void HttpServer::Resume(MHD_Connection* connection)
{
    MHD_resume_connection(connection);
    // Answered at once, in this turn of the loop; from within a run, in the next one.
    if (running_)
        timeouts_->start(0);
    else
        Run(true);
}

void HttpServer::ConnectionStarted(MHD_Connection* connection)
{
    open_[connection] = Open{std::chrono::steady_clock::now(), false, PeerOf(connection)};
    KeepWaitingWithinCap(connection);
    if (!lateHeaders_->isActive())
        lateHeaders_->start(limits_.headerSeconds);
    if (open_.size() >= limits_.connections)
        CloseLongestWaiting();
    if (!crowded_ && open_.size() * 4 >= size_t(limits_.connections) * 3) {
        crowded_ = true;
        // Idle and slow connections make room for those that ask and read.
        for (const auto& open : open_)
            MHD_set_connection_option(open.first, MHD_CONNECTION_OPTION_TIMEOUT,
                                      limits_.crowdedTimeoutSeconds);
    } else if (crowded_) {
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                  limits_.crowdedTimeoutSeconds);
    }
}

void HttpServer::RequestCompleted(MHD_Connection* connection)
{
    checked_.erase(connection);
    // A kept-alive connection waits for its next request from here.
    if (const auto open = open_.find(connection); open != open_.end()) {
        open->second.waitingSince = std::chrono::steady_clock::now();
        open->second.headerIn = false;
        KeepWaitingWithinCap(connection);
    }
    if (!lateHeaders_->isActive())
        lateHeaders_->start(limits_.headerSeconds);
}

void HttpServer::KeepWaitingWithinCap(MHD_Connection* connection)
{
    const std::string& peer = open_.at(connection).peer;
    std::vector<std::pair<std::chrono::steady_clock::time_point, MHD_Connection*>> waiting;
    for (const auto& [other, state] : open_)
        if (!state.headerIn && !state.closing && state.peer == peer)
            waiting.emplace_back(state.waitingSince, other);
    if (waiting.size() <= limits_.connectionsPerAddress)
        return;
    const auto beyond = waiting.begin() + ptrdiff_t(waiting.size() - limits_.connectionsPerAddress);
    std::ranges::nth_element(waiting, beyond);
    for (auto longest = waiting.begin(); longest != beyond; ++longest) {
        open_.at(longest->second).closing = true;
        ShutDown(longest->second);
    }
    timeouts_->start(0);
}

void HttpServer::CloseLateHeaders()
{
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    bool closed = false;
    for (const auto& [connection, state] : open_) {
        if (state.headerIn)
            continue;
        const auto deadline = state.waitingSince + limits_.headerSeconds;
        if (deadline <= now)
            ShutDown(connection), closed = true;
        else
            next = std::min(next.value_or(deadline), deadline);
    }
    if (next)
        lateHeaders_->start(std::chrono::ceil<std::chrono::milliseconds>(*next - now));
    if (closed)
        timeouts_->start(0);
}

void HttpServer::CloseLongestWaiting()
{
    const auto longest = std::ranges::min_element(open_, [](const auto& a, const auto& b) {
        // Those whose header is in come last: they are being answered.
        return std::pair(a.second.headerIn, a.second.waitingSince) <
               std::pair(b.second.headerIn, b.second.waitingSince);
    });
    if (longest != open_.end() && !longest->second.headerIn)
        ShutDown(longest->first);
}

void HttpServer::ConnectionClosed(MHD_Connection* connection)
{
    open_.erase(connection);
    underWay_.erase(connection);
    checked_.erase(connection);
    connectionClosed_ = true;
    if (open_.size() * 2 < size_t(limits_.connections))
        crowded_ = false;
}

const char* Request::Argument(const char* name) const
{
    return MHD_lookup_connection_value(connection_, MHD_GET_ARGUMENT_KIND, name);
}

const char* Request::Header(const char* name) const
{
    return MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
}

int HttpServer::AnswerDeferred(MHD_Connection* connection, const DeferredPage& page)
{
    // Called again once resumed: the reply has come.
    if (const auto resumed = underWay_.find(connection);
        resumed != underWay_.end() && resumed->second.reply) {
        const Reply reply = std::move(*resumed->second.reply);
        underWay_.erase(resumed);
        return QueueText(connection, reply.status, reply.content, nullptr,
                         reply.contentType.c_str());
    }
    underWay_[connection] = {};
    page.start(Request(connection),
               [this, connection, alive = std::weak_ptr<bool>(alive_)](Reply reply) {
                   if (alive.lock())
                       ReplyReady(connection, std::move(reply));
               });
    Deferred& deferred = underWay_.at(connection);
    if (deferred.reply)
        return AnswerDeferred(connection, page);
    deferred.suspended = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

void HttpServer::ReplyReady(MHD_Connection* connection, Reply reply)
{
    const auto deferred = underWay_.find(connection);
    if (deferred == underWay_.end())
        return;
    deferred->second.reply = std::move(reply);
    if (std::exchange(deferred->second.suspended, false))
        Resume(connection);
}

}  // namespace exporter
