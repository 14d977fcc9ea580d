// The DNS-SD client calls of dnssd.h over libavahi-client.
//
// One client connection and one AvahiThreadedPoll thread serve every operation. Avahi runs its
// callbacks on that thread with the poll's lock held; they only queue replies. Making or freeing
// an Avahi object is a blocking round trip to avahi-daemon, so only the poll thread does it: a
// start call queues the operation's objects to be made and returns, and DNSServiceRefDeallocate
// queues the operation's end, so a caller's thread never waits on the daemon (only the first
// start, which connects, does). An operation is deleted on the poll thread, after its objects;
// one ended before its objects were made never gets them, and never reports. Each operation
// owns an eventfd in semaphore mode whose count is the number of queued replies, so it is
// readable exactly while a reply is queued. DNSServiceProcessResult pops one reply on the
// caller's thread and runs the callback with no lock held, so the callback may start or
// deallocate operations.
//
// Reply conventions (those of the platform DNS-SD libraries):
// - Service types, domains and host names carry a trailing dot ("_KivoIP-Mic._udp.", "local.",
//   "kivo-020.local."); browse replies give the instance name unescaped; the resolve's fullname
//   is escaped as DNS-SD does (see EscapedLabel()).
// - kDNSServiceFlagsMoreComing is set on a reply when another reply of the same operation is
//   already known: queued behind it, or a browse answer held back (see OnBrowseEvent()).
// - A browse of the default domain ("") covers "local" and every browse domain the daemon
//   offers (its browse-domains setting, and with wide-area on, the b._dns-sd._udp records of
//   the unicast DNS search domains); answers from those carry their domain and interface 0.
// - Lookups run over IPv4 (the deployment is IPv4-only); this also keeps Avahi from reporting
//   each service once per IP protocol.
// - Resolve and GetAddrInfo are one-shot: one answer or one error reply, then they are done.
// - A resolve asks avahi-daemon for the service with its host's IPv4 address, as Avahi's own
//   resolves do, so a service whose host has no address is a resolve that times out. The
//   GetAddrInfo started while a resolve's reply is handled, for the host that reply names, is
//   answered with that address, without asking the daemon again (see DNSServiceGetAddrInfo).
// - Errors: no daemon, or the daemon gone mid-operation -> kDNSServiceErr_ServiceNotRunning;
//   a lookup the daemon gives up on -> kDNSServiceErr_Timeout; see ErrorFromAvahi(). Why the
//   client could not connect is kept for DaemonConnectProblem().

#include "dnssd.h"
#include "daemon_answers.h"
#include "daemon_error.h"
#include "reply_signal.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

// Avahi does not report record TTLs to clients; 120 s is the usual mDNS TTL of address records.
constexpr uint32_t kAddressTtlSeconds = 120;
constexpr AvahiProtocol kTransport = AVAHI_PROTO_INET;

struct BrowseAnswer {
    std::string name;
    std::string regtype;
    std::string domain;
};

struct ResolveAnswer {
    std::string fullname;
    std::string hostTarget;
    uint16_t portNetworkOrder = 0;
    std::vector<unsigned char> txt;
    std::optional<sockaddr_storage> hostAddress;  // IPv4, told to a lookup of the host
};

struct AddressAnswer {
    std::string hostname;
    std::optional<sockaddr_storage> address;
};

struct Reply {
    DNSServiceFlags flags = 0;
    uint32_t interfaceIndex = 0;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    std::variant<BrowseAnswer, ResolveAnswer, AddressAnswer> answer;
};

using Callback =
    std::variant<DNSServiceBrowseReply, DNSServiceResolveReply, DNSServiceGetAddrInfoReply>;

}  // namespace

struct DNSServiceOp {
    DNSServiceOp(Callback callback, void* context) : callback(callback), context(context) {}
    DNSServiceOp(const DNSServiceOp&) = delete;
    DNSServiceOp& operator=(const DNSServiceOp&) = delete;

    const Callback callback;
    void* const context;
    ReplySignal replies;

    // Guarded by the threaded poll's lock.
    AvahiServiceBrowser* browser = nullptr;
    AvahiServiceResolver* serviceResolver = nullptr;
    AvahiHostNameResolver* hostResolver = nullptr;
    // A browse of the default domains: the system's other browse domains (unicast DNS-SD) and a
    // service browser in each, besides `browser` in "local".
    AvahiDomainBrowser* domainBrowser = nullptr;
    std::vector<AvahiServiceBrowser*> domainServiceBrowsers;
    std::set<std::string> browsedDomains;
    std::string regtype;
    uint32_t browsedInterface = 0;
    std::string browsedDomain;  // as DomainKey() gives it; empty for the default domains
    // Browse: the instances named and not taken back, in the order they were named.
    std::vector<Reply> present;
    // Browse: instances told from another browse's answers that its own browser has not named.
    std::vector<Reply> toldAhead;
    bool finished = false;  // its last reply is queued; Avahi events are ignored from then on
    bool ended = false;  // deallocated; guarded by the back end's requestsMutex
    // Browse: every service browser of it said ALL_FOR_NOW, the domain browser CACHE_EXHAUSTED.
    bool initialAnswersDone = false;
    std::set<const void*> awaitingInitialAnswers;  // browsers that have not said so yet

    // Guarded by queueMutex (taken inside the poll's lock, never the other way round).
    std::mutex queueMutex;
    std::deque<Reply> queue;
    std::optional<Reply> heldBrowseAnswer;
};

namespace {

// Work for the poll thread: an operation's Avahi objects to make, or the operation to end.
using CreateLookup = std::function<bool(AvahiClient*, DNSServiceOp*)>;
struct Request {
    DNSServiceOp* op = nullptr;
    CreateLookup create;  // makes the objects, storing them in op; false on failure
};

struct Backend {
    std::once_flag pollStarted;
    AvahiThreadedPoll* poll = nullptr;
    // Guarded by the poll's lock.
    AvahiClient* client = nullptr;
    bool clientFailed = false;
    std::set<DNSServiceOp*> liveOperations;
    // A client is connected and has not failed: a start need not take the poll's lock.
    std::atomic<bool> clientReady = false;
    // Why the latest attempt to connect failed, for DaemonConnectProblem().
    std::atomic<int> connectError = AVAHI_OK;

    // Queued by any thread, taken one per turn of the poll thread (so that the daemon's replies
    // are read between them). The signal is raised once per request. Guarded by requestsMutex,
    // which is never held while waiting on anything.
    std::mutex requestsMutex;
    std::deque<Request> requests;
    control::ThreadSignal requestSignal;
};

// Never destroyed: the poll thread may still run while static destructors do.
Backend& TheBackend()
{
    static Backend* const instance = new Backend;
    return *instance;
}

class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~PollLock() { avahi_threaded_poll_unlock(poll_); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* poll_;
};

DNSServiceErrorType ErrorFromAvahi(int avahiError)
{
    switch (avahiError) {
    case AVAHI_OK: return kDNSServiceErr_NoError;
    case AVAHI_ERR_TIMEOUT: return kDNSServiceErr_Timeout;
    case AVAHI_ERR_NOT_FOUND: return kDNSServiceErr_NoSuchRecord;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED: return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_BAD_STATE: return kDNSServiceErr_BadState;
    case AVAHI_ERR_NO_MEMORY: return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_NOT_SUPPORTED: return kDNSServiceErr_Unsupported;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_ARGUMENT: return kDNSServiceErr_BadParam;
    default: return kDNSServiceErr_Unknown;
    }
}

bool EndsWithUnescapedDot(const std::string& name)
{
    if (name.empty() || name.back() != '.')
        return false;
    size_t backslashes = 0;
    for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i)
        ++backslashes;
    return backslashes % 2 == 0;
}

std::string WithTrailingDot(const char* name)
{
    std::string result = name ? name : "";
    if (!EndsWithUnescapedDot(result))
        result += '.';
    return result;
}

// Avahi takes "local." and "local" alike but wants NULL for the default domain.
const char* DomainOrDefault(const char* domain) { return domain && *domain ? domain : nullptr; }

// One label in DNS presentation form as the platform libraries write it: '.' and '\' get a
// backslash, bytes up to and including space become \DDD, UTF-8 stays as it is.
// (avahi_service_name_join would also turn every non-ASCII byte into \DDD.)
std::string EscapedLabel(const char* label)
{
    std::string escaped;
    for (const char* p = label; *p; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '.' || byte == '\\') {
            escaped += '\\';
            escaped += static_cast<char>(byte);
        } else if (byte <= ' ') {
            escaped += '\\';
            escaped += static_cast<char>('0' + byte / 100);
            escaped += static_cast<char>('0' + byte / 10 % 10);
            escaped += static_cast<char>('0' + byte % 10);
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    return escaped;
}

uint32_t InterfaceIndexFromAvahi(AvahiIfIndex interface)
{
    return interface < 0 ? 0 : static_cast<uint32_t>(interface);
}

std::optional<AvahiIfIndex> InterfaceToAvahi(uint32_t interfaceIndex)
{
    if (interfaceIndex == 0)
        return AVAHI_IF_UNSPEC;
    if (interfaceIndex > INT_MAX)
        return std::nullopt;  // the special local-only/P2P indexes
    return static_cast<AvahiIfIndex>(interfaceIndex);
}

std::vector<unsigned char> TxtRecordOf(AvahiStringList* txt)
{
    std::vector<unsigned char> bytes(avahi_string_list_serialize(txt, nullptr, 0));
    bytes.resize(avahi_string_list_serialize(txt, bytes.data(), bytes.size()));
    return bytes;
}

std::optional<sockaddr_storage> SocketAddressOf(const AvahiAddress* address)
{
    if (!address)
        return std::nullopt;
    sockaddr_storage storage{};
    if (address->proto == AVAHI_PROTO_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = address->data.ipv4.address;  // already in network byte order
        return storage;
    }
    if (address->proto == AVAHI_PROTO_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        std::memcpy(&ipv6->sin6_addr, address->data.ipv6.address, sizeof ipv6->sin6_addr);
        return storage;
    }
    return std::nullopt;
}

// Caller holds op->queueMutex.
void PushLocked(DNSServiceOp* op, Reply reply)
{
    op->queue.push_back(std::move(reply));
    op->replies.Raise();
}

void QueueReply(DNSServiceOp* op, Reply reply)
{
    std::lock_guard guard(op->queueMutex);
    PushLocked(op, std::move(reply));
}

// Browse answers wait for the browser's next event, so an answer that is not the last of a
// burst is delivered with more-coming. The wait ends with the initial answers (see
// InitialAnswersIn()), which come once, so later answers (devices coming and going) are queued
// at once.
void HoldBackBrowseAnswer(DNSServiceOp* op, Reply answer)
{
    std::lock_guard guard(op->queueMutex);
    if (op->heldBrowseAnswer)
        PushLocked(op, std::move(*op->heldBrowseAnswer));
    op->heldBrowseAnswer = std::move(answer);
}

void ReleaseHeldBrowseAnswer(DNSServiceOp* op)
{
    std::lock_guard guard(op->queueMutex);
    if (!op->heldBrowseAnswer)
        return;
    PushLocked(op, std::move(*op->heldBrowseAnswer));
    op->heldBrowseAnswer.reset();
}

// Queues the operation's last reply. Caller holds the poll's lock.
void Finish(DNSServiceOp* op, Reply last)
{
    if (op->finished)
        return;
    op->finished = true;
    ReleaseHeldBrowseAnswer(op);
    QueueReply(op, std::move(last));
}

Reply ErrorReply(const DNSServiceOp* op, DNSServiceErrorType error)
{
    Reply reply;
    reply.error = error;
    if (std::holds_alternative<DNSServiceResolveReply>(op->callback)) {
        reply.answer = ResolveAnswer{};
    } else if (std::holds_alternative<DNSServiceGetAddrInfoReply>(op->callback)) {
        reply.answer = AddressAnswer{};
    }
    return reply;
}

// Caller holds the poll's lock; not for use inside the object's own callback.
void FreeAvahiObjects(DNSServiceOp* op)
{
    if (op->domainBrowser)
        avahi_domain_browser_free(op->domainBrowser);
    for (AvahiServiceBrowser* browser : op->domainServiceBrowsers)
        avahi_service_browser_free(browser);
    op->domainBrowser = nullptr;
    op->domainServiceBrowsers.clear();
    op->awaitingInitialAnswers.clear();
    if (op->browser)
        avahi_service_browser_free(op->browser);
    if (op->serviceResolver)
        avahi_service_resolver_free(op->serviceResolver);
    if (op->hostResolver)
        avahi_host_name_resolver_free(op->hostResolver);
    op->browser = nullptr;
    op->serviceResolver = nullptr;
    op->hostResolver = nullptr;
}

// Poll thread (or inside avahi_client_new), poll's lock held.
void OnClientState(AvahiClient*, AvahiClientState state, void*)
{
    if (state != AVAHI_CLIENT_FAILURE)
        return;
    // The client cannot be freed from its own callback; the next start call replaces it.
    Backend& b = TheBackend();
    b.clientFailed = true;
    b.clientReady = false;
    for (DNSServiceOp* op : b.liveOperations) {
        FreeAvahiObjects(op);
        Finish(op, ErrorReply(op, kDNSServiceErr_ServiceNotRunning));
    }
}

// "local" in any spelling is the default browser's domain.
std::string DomainKey(const char* domain)
{
    std::string key = WithTrailingDot(domain);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return key;
}

// One of the browse's browsers has given its initial answers; when all have, the held answer
// goes out as the last of the batch.
void InitialAnswersIn(DNSServiceOp* op, const void* browser)
{
    op->awaitingInitialAnswers.erase(browser);
    if (!op->awaitingInitialAnswers.empty() || op->initialAnswersDone)
        return;
    op->initialAnswersDone = true;
    ReleaseHeldBrowseAnswer(op);
}

bool SameInstance(const Reply& a, const Reply& b)
{
    const auto& first = std::get<BrowseAnswer>(a.answer);
    const auto& second = std::get<BrowseAnswer>(b.answer);
    return a.interfaceIndex == b.interfaceIndex && first.name == second.name &&
           DomainKey(first.domain.c_str()) == DomainKey(second.domain.c_str());
}

// Keeps the browse's present instances; false for one its browser names that it was told
// already, which is not told again.
bool NoteBrowseAnswer(DNSServiceOp* op, const Reply& answer)
{
    const auto same = [&answer](const Reply& known) { return SameInstance(known, answer); };
    std::erase_if(op->present, same);
    const bool added = answer.flags & kDNSServiceFlagsAdd;
    if (added)
        op->present.push_back(answer);
    const auto told = std::find_if(op->toldAhead.begin(), op->toldAhead.end(), same);
    if (told == op->toldAhead.end())
        return true;
    op->toldAhead.erase(told);
    return !added;
}

// The browse's own browser has given its initial answers: an instance it was told ahead that
// the browser did not name is gone.
void TakeBackUnconfirmed(DNSServiceOp* op)
{
    for (Reply& gone : std::exchange(op->toldAhead, {})) {
        gone.flags = 0;
        std::erase_if(op->present,
                      [&gone](const Reply& known) { return SameInstance(known, gone); });
        QueueReply(op, std::move(gone));
    }
}

// Poll thread, poll's lock held, for a browse of one domain: when another live browse of the
// type covers it and has had its initial answers, those are this browse's initial answers, told
// at once. avahi-daemon gives a new browser even what its cache holds only some 12 ms after it is
// made; the browser's own answers then tell what has changed since.
void TellAhead(const Backend& b, DNSServiceOp* op)
{
    for (const DNSServiceOp* other : b.liveOperations) {
        const bool covers =
            other != op && !other->finished && other->initialAnswersDone &&
            DomainKey(other->regtype.c_str()) == DomainKey(op->regtype.c_str()) &&
            (other->browsedInterface == 0 || other->browsedInterface == op->browsedInterface) &&
            (other->browsedDomain == op->browsedDomain ||
             (other->browsedDomain.empty() && other->browsedDomains.count(op->browsedDomain)));
        if (!covers)
            continue;
        for (const Reply& known : other->present) {
            if ((op->browsedInterface == 0 || known.interfaceIndex == op->browsedInterface) &&
                DomainKey(std::get<BrowseAnswer>(known.answer).domain.c_str()) == op->browsedDomain)
                op->toldAhead.push_back(known);
        }
        if (op->toldAhead.empty())
            continue;
        for (const Reply& known : op->toldAhead) {
            op->present.push_back(known);
            HoldBackBrowseAnswer(op, known);
        }
        op->initialAnswersDone = true;
        ReleaseHeldBrowseAnswer(op);
        return;
    }
}

void OnBrowseEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol,
                   AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                   AvahiLookupResultFlags, void* userdata)
{
    auto* op = static_cast<DNSServiceOp*>(userdata);
    if (op->finished)
        return;
    switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE: {
        Reply answer;
        answer.flags = event == AVAHI_BROWSER_NEW ? DNSServiceFlags(kDNSServiceFlagsAdd) : 0u;
        answer.interfaceIndex = InterfaceIndexFromAvahi(interface);
        answer.answer = BrowseAnswer{name, WithTrailingDot(type), WithTrailingDot(domain)};
        if (!NoteBrowseAnswer(op, answer))
            break;
        if (op->initialAnswersDone) {
            QueueReply(op, std::move(answer));
        } else {
            HoldBackBrowseAnswer(op, std::move(answer));
        }
        break;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
        TakeBackUnconfirmed(op);
        InitialAnswersIn(op, browser);
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED: break;  // answers from the network are still to come
    case AVAHI_BROWSER_FAILURE:
        // Another browse domain failing (its DNS server gone) leaves the local answers standing.
        if (browser != op->browser) {
            InitialAnswersIn(op, browser);
            break;
        }
        Finish(op, ErrorReply(op, ErrorFromAvahi(avahi_client_errno(
                                      avahi_service_browser_get_client(browser)))));
        break;
    }
}

// Poll thread, poll's lock held: a browse domain the system offers gets a service browser of
// its own; its answers carry their domain, and no interface (they come over unicast DNS).
void OnBrowseDomain(AvahiDomainBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                    const char* domain, AvahiLookupResultFlags, void* userdata)
{
    auto* op = static_cast<DNSServiceOp*>(userdata);
    if (op->finished)
        return;
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        if (!domain || !op->browsedDomains.insert(DomainKey(domain)).second)
            break;
        AvahiServiceBrowser* browser = avahi_service_browser_new(
            avahi_domain_browser_get_client(op->domainBrowser), AVAHI_IF_UNSPEC, kTransport,
            op->regtype.c_str(), domain, AvahiLookupFlags(0), OnBrowseEvent, op);
        if (!browser)
            break;
        op->domainServiceBrowsers.push_back(browser);
        if (!op->initialAnswersDone)
            op->awaitingInitialAnswers.insert(browser);
        break;
    }
    // By its cache-exhausted the daemon has named the configured browse domains, those of the
    // unicast DNS search domains and those its cache holds. Its all-for-now only comes a second
    // after it first asked the multicast network, however fresh the service browsers' answers:
    // a domain announced later still gets its browser, and joins the batch if that is not over.
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_FAILURE: InitialAnswersIn(op, op->domainBrowser); break;
    case AVAHI_BROWSER_REMOVE: break;
    }
}

void OnServiceResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                       AvahiResolverEvent event, const char* name, const char* type,
                       const char* domain, const char* hostName, const AvahiAddress* address,
                       uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata)
{
    auto* op = static_cast<DNSServiceOp*>(userdata);
    Reply reply;
    if (event == AVAHI_RESOLVER_FOUND) {
        reply.flags = kDNSServiceFlagsAdd;
        reply.interfaceIndex = InterfaceIndexFromAvahi(interface);
        reply.answer = ResolveAnswer{
            EscapedLabel(name) + "." + WithTrailingDot(type) + WithTrailingDot(domain),
            WithTrailingDot(hostName), htons(port), TxtRecordOf(txt), SocketAddressOf(address)};
    } else {
        reply = ErrorReply(
            op, ErrorFromAvahi(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
    }
    avahi_service_resolver_free(resolver);
    op->serviceResolver = nullptr;
    Finish(op, std::move(reply));
}

void OnHostNameResolved(AvahiHostNameResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                        AvahiResolverEvent event, const char* name, const AvahiAddress* address,
                        AvahiLookupResultFlags, void* userdata)
{
    auto* op = static_cast<DNSServiceOp*>(userdata);
    Reply reply;
    if (event == AVAHI_RESOLVER_FOUND) {
        reply.flags = kDNSServiceFlagsAdd;
        reply.interfaceIndex = InterfaceIndexFromAvahi(interface);
        reply.answer = AddressAnswer{WithTrailingDot(name), SocketAddressOf(address)};
    } else {
        reply = ErrorReply(
            op, ErrorFromAvahi(avahi_client_errno(avahi_host_name_resolver_get_client(resolver))));
    }
    avahi_host_name_resolver_free(resolver);
    op->hostResolver = nullptr;
    Finish(op, std::move(reply));
}

// The resolve whose reply this thread is handling, so that a lookup of the host it names,
// started there, is answered with the address that came with it (see DNSServiceGetAddrInfo).
struct HandledResolve {
    uint32_t interfaceIndex;
    const ResolveAnswer* answer;
};
thread_local std::optional<HandledResolve> handledResolve;

class HandlingResolve {
public:
    HandlingResolve(uint32_t interfaceIndex, const ResolveAnswer& answer)
        : outer_(std::exchange(handledResolve, HandledResolve{interfaceIndex, &answer}))
    {
    }
    ~HandlingResolve() { handledResolve = outer_; }
    HandlingResolve(const HandlingResolve&) = delete;
    HandlingResolve& operator=(const HandlingResolve&) = delete;

private:
    const std::optional<HandledResolve> outer_;
};

// The resolve being handled on this thread, if it named the host on the interface.
const ResolveAnswer* ResolveNamingHost(uint32_t interfaceIndex, const char* hostName)
{
    if (!handledResolve || handledResolve->interfaceIndex != interfaceIndex ||
        DomainKey(handledResolve->answer->hostTarget.c_str()) != DomainKey(hostName))
        return nullptr;
    return handledResolve->answer;
}

void QueueRequest(Backend& b, Request request)
{
    std::lock_guard guard(b.requestsMutex);
    if (!request.create)
        request.op->ended = true;
    b.requests.push_back(std::move(request));
    b.requestSignal.Raise();
}

// Poll thread, poll's lock held: carries out the oldest request.
void OnRequest(AvahiWatch*, int, AvahiWatchEvent, void* userdata)
{
    Backend& b = *static_cast<Backend*>(userdata);
    Request request;
    bool ended = false;
    {
        std::lock_guard guard(b.requestsMutex);
        if (b.requests.empty())
            return;
        request = std::move(b.requests.front());
        b.requests.pop_front();
        b.requestSignal.Lower();
        ended = request.op->ended;
    }
    DNSServiceOp* const op = request.op;
    if (!request.create) {
        FreeAvahiObjects(op);
        b.liveOperations.erase(op);
        delete op;
        return;
    }
    if (ended)
        return;  // its end is queued behind
    if (!b.client || b.clientFailed) {
        Finish(op, ErrorReply(op, kDNSServiceErr_ServiceNotRunning));
        return;
    }
    b.liveOperations.insert(op);
    if (!request.create(b.client, op)) {
        // The daemon going away while it was being asked shows as the bus's error.
        const int error = avahi_client_errno(b.client);
        Finish(op, ErrorReply(op, error == AVAHI_ERR_DBUS_ERROR ? kDNSServiceErr_ServiceNotRunning
                                                                : ErrorFromAvahi(error)));
    }
}

// The back end with its poll thread started, if it can be.
Backend& StartedBackend()
{
    Backend& b = TheBackend();
    std::call_once(b.pollStarted, [&b] {
        b.poll = avahi_threaded_poll_new();
        if (!b.poll)
            return;
        const AvahiPoll* api = avahi_threaded_poll_get(b.poll);
        if (!b.requestSignal.Valid() ||
            !api->watch_new(api, b.requestSignal.Handle(), AVAHI_WATCH_IN, OnRequest, &b) ||
            avahi_threaded_poll_start(b.poll) < 0) {
            avahi_threaded_poll_free(b.poll);
            b.poll = nullptr;
        }
    });
    return b;
}

// Caller holds the poll's lock. A failed client is replaced; no client means a new attempt.
DNSServiceErrorType ConnectClient(Backend& b)
{
    if (b.client && b.clientFailed) {
        avahi_client_free(b.client);
        b.client = nullptr;
    }
    if (b.client)
        return kDNSServiceErr_NoError;
    b.clientFailed = false;
    int error = AVAHI_OK;
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(b.poll), AvahiClientFlags(0),
                                           OnClientState, nullptr, &error);
    b.connectError = client ? AVAHI_OK : error;
    if (!client) {
        // Whatever stops us reaching the daemon (no daemon, no system bus) means the same here.
        return error == AVAHI_ERR_NO_MEMORY ? kDNSServiceErr_NoMemory
                                            : kDNSServiceErr_ServiceNotRunning;
    }
    b.client = client;
    if (!b.clientFailed) {
        b.clientReady = true;
        return kDNSServiceErr_NoError;
    }
    b.connectError = avahi_client_errno(client);
    return kDNSServiceErr_ServiceNotRunning;
}

// A new operation, with the back end connected to the daemon (connecting is the one start that
// waits for it); none, and why, if either cannot be.
std::unique_ptr<DNSServiceOp> NewOperation(Callback callback, void* context,
                                           DNSServiceErrorType& error)
{
    Backend& b = StartedBackend();
    auto op = std::make_unique<DNSServiceOp>(callback, context);
    if (!b.poll || !op->replies.Valid()) {
        error = kDNSServiceErr_NoMemory;
        return nullptr;
    }
    if (!b.clientReady) {
        PollLock lock(b.poll);
        error = ConnectClient(b);
        if (error != kDNSServiceErr_NoError)
            return nullptr;
    }
    error = kDNSServiceErr_NoError;
    return op;
}

// Starts an operation whose Avahi objects createLookup makes on the poll thread; a failure to
// make them is the operation's error reply.
DNSServiceErrorType StartOperation(DNSServiceRef* sdRef, Callback callback, void* context,
                                   CreateLookup createLookup)
{
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    std::unique_ptr<DNSServiceOp> op = NewOperation(callback, context, error);
    if (!op)
        return error;
    *sdRef = op.release();
    QueueRequest(TheBackend(), Request{*sdRef, std::move(createLookup)});
    return kDNSServiceErr_NoError;
}

void Deliver(DNSServiceRef sdRef, const Reply& reply, DNSServiceFlags flags)
{
    void* const context = sdRef->context;
    if (const auto* browse = std::get_if<BrowseAnswer>(&reply.answer)) {
        std::get<DNSServiceBrowseReply>(sdRef->callback)(
            sdRef, flags, reply.interfaceIndex, reply.error, browse->name.c_str(),
            browse->regtype.c_str(), browse->domain.c_str(), context);
    } else if (const auto* resolve = std::get_if<ResolveAnswer>(&reply.answer)) {
        const auto txtLength =
            static_cast<uint16_t>(std::min<size_t>(resolve->txt.size(), UINT16_MAX));
        const HandlingResolve handling(reply.interfaceIndex, *resolve);
        std::get<DNSServiceResolveReply>(sdRef->callback)(
            sdRef, flags, reply.interfaceIndex, reply.error, resolve->fullname.c_str(),
            resolve->hostTarget.c_str(), resolve->portNetworkOrder, txtLength, resolve->txt.data(),
            context);
    } else {
        const auto& address = std::get<AddressAnswer>(reply.answer);
        const auto* socketAddress =
            address.address ? reinterpret_cast<const sockaddr*>(&*address.address) : nullptr;
        std::get<DNSServiceGetAddrInfoReply>(sdRef->callback)(
            sdRef, flags, reply.interfaceIndex, reply.error, address.hostname.c_str(),
            socketAddress, kAddressTtlSeconds, context);
    }
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                     const char* regtype, const char* domain,
                                     DNSServiceBrowseReply callBack, void* context)
{
    if (!sdRef)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    const auto interface = InterfaceToAvahi(interfaceIndex);
    if (!callBack || !regtype || !interface)
        return kDNSServiceErr_BadParam;
    const std::string browsed = domain ? domain : "";
    return StartOperation(
        sdRef, callBack, context,
        [interface = *interface, interfaceIndex, type = std::string(regtype),
         browsed](AvahiClient* client, DNSServiceOp* op) {
            op->regtype = type;
            op->browsedInterface = interfaceIndex;
            if (DomainOrDefault(browsed.c_str())) {
                op->browsedDomain = DomainKey(browsed.c_str());
                TellAhead(TheBackend(), op);
            }
            op->browser = avahi_service_browser_new(client, interface, kTransport, type.c_str(),
                                                    DomainOrDefault(browsed.c_str()),
                                                    AvahiLookupFlags(0), OnBrowseEvent, op);
            if (!op->browser)
                return false;
            if (!op->initialAnswersDone)
                op->awaitingInitialAnswers.insert(op->browser);
            // The default domains are "local" and every browse domain the system offers.
            if (!DomainOrDefault(browsed.c_str())) {
                op->browsedDomains.insert(DomainKey("local"));
                op->domainBrowser = avahi_domain_browser_new(
                    client, AVAHI_IF_UNSPEC, kTransport, nullptr, AVAHI_DOMAIN_BROWSER_BROWSE,
                    AvahiLookupFlags(0), OnBrowseDomain, op);
                if (op->domainBrowser)
                    op->awaitingInitialAnswers.insert(op->domainBrowser);
            }
            return true;
        });
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context)
{
    if (!sdRef)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    const auto interface = InterfaceToAvahi(interfaceIndex);
    if (!callBack || !name || !regtype || !interface)
        return kDNSServiceErr_BadParam;
    return StartOperation(
        sdRef, callBack, context,
        [interface = *interface, service = std::string(name), type = std::string(regtype),
         resolved = std::string(domain ? domain : "")](AvahiClient* client, DNSServiceOp* op) {
            op->serviceResolver = avahi_service_resolver_new(
                client, interface, kTransport, service.c_str(), type.c_str(),
                DomainOrDefault(resolved.c_str()), AVAHI_PROTO_INET, AvahiLookupFlags(0),
                OnServiceResolved, op);
            return op->serviceResolver != nullptr;
        });
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context)
{
    if (!sdRef)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    const auto interface = InterfaceToAvahi(interfaceIndex);
    if (!callBack || !hostname || !interface)
        return kDNSServiceErr_BadParam;
    // One address family per operation: Avahi's host name resolver answers one address.
    if (protocol != kDNSServiceProtocol_IPv4 && protocol != kDNSServiceProtocol_IPv6) {
        return kDNSServiceErr_Unsupported;
    }
    const AvahiProtocol family =
        protocol == kDNSServiceProtocol_IPv4 ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
    // Answers that came over unicast DNS carry no interface and no transport protocol: a lookup
    // on "any" interface restricted to one transport never sees them. It is one-shot, so it
    // cannot report an answer once per protocol either.
    const AvahiProtocol transport = *interface == AVAHI_IF_UNSPEC ? AVAHI_PROTO_UNSPEC : kTransport;
    // A lookup started while the resolve that named the host is handled is that resolve's
    // address: one request to the daemon for both, which answers them at once from its cache.
    const ResolveAnswer* resolved = protocol == kDNSServiceProtocol_IPv4
                                        ? ResolveNamingHost(interfaceIndex, hostname)
                                        : nullptr;
    if (resolved && resolved->hostAddress) {
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        std::unique_ptr<DNSServiceOp> op = NewOperation(callBack, context, error);
        if (!op)
            return error;
        // Answered before anyone else sees the operation; it has nothing to make.
        Reply reply;
        reply.flags = kDNSServiceFlagsAdd;
        reply.interfaceIndex = interfaceIndex;
        reply.answer = AddressAnswer{resolved->hostTarget, resolved->hostAddress};
        Finish(op.get(), std::move(reply));
        *sdRef = op.release();
        return kDNSServiceErr_NoError;
    }
    return StartOperation(sdRef, callBack, context,
                          [interface = *interface, transport, host = std::string(hostname),
                           family](AvahiClient* client, DNSServiceOp* op) {
                              op->hostResolver = avahi_host_name_resolver_new(
                                  client, interface, transport, host.c_str(), family,
                                  AvahiLookupFlags(0), OnHostNameResolved, op);
                              return op->hostResolver != nullptr;
                          });
}

dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    return sdRef ? sdRef->replies.Descriptor() : -1;
}

// With nothing queued this returns kDNSServiceErr_NoError at once without a callback: an error
// would make the usual caller deallocate a healthy operation after a spurious wake-up.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef)
{
    if (!sdRef)
        return kDNSServiceErr_BadReference;
    std::optional<Reply> reply;
    DNSServiceFlags moreComing = 0;
    {
        std::lock_guard guard(sdRef->queueMutex);
        if (sdRef->queue.empty())
            return kDNSServiceErr_NoError;
        reply = std::move(sdRef->queue.front());
        sdRef->queue.pop_front();
        sdRef->replies.Lower();
        if (!sdRef->queue.empty() || sdRef->heldBrowseAnswer) {
            moreComing = kDNSServiceFlagsMoreComing;
        }
    }
    // The callback may deallocate sdRef; nothing touches it afterwards.
    Deliver(sdRef, *reply, reply->flags | moreComing);
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    if (!sdRef)
        return;
    // Its objects are freed, and it is deleted, on the poll thread, where their callbacks run;
    // no reply is delivered once the caller stops asking.
    QueueRequest(TheBackend(), Request{sdRef, {}});
}

}  // extern "C"

namespace dnssd {

std::string DaemonConnectProblem()
{
    const int error = TheBackend().connectError;
    return error == AVAHI_OK ? std::string() : avahi_strerror(error);
}

std::string DaemonErrorText(DNSServiceErrorType error)
{
    switch (error) {
    case kDNSServiceErr_Timeout: return avahi_strerror(AVAHI_ERR_TIMEOUT);
    case kDNSServiceErr_NoSuchRecord: return avahi_strerror(AVAHI_ERR_NOT_FOUND);
    case kDNSServiceErr_ServiceNotRunning: return avahi_strerror(AVAHI_ERR_DISCONNECTED);
    default: return {};
    }
}

bool DaemonAnswers()
{
    Backend& b = StartedBackend();
    if (!b.poll)
        return false;
    PollLock lock(b.poll);
    if (!b.client || b.clientFailed)
        return false;
    // An entry group made and freed: two calls the daemon answers from its own state, with
    // nothing sent on the network and nothing left behind.
    if (AvahiEntryGroup* group = avahi_entry_group_new(
            b.client, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {}, nullptr)) {
        avahi_entry_group_free(group);
        return true;
    }
    // A refusal (publishing disabled) is an answer too; no answer is a D-Bus error.
    switch (avahi_client_errno(b.client)) {
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_BAD_STATE:
    case AVAHI_ERR_NO_MEMORY: return false;
    default: return true;
    }
}

}  // namespace dnssd
