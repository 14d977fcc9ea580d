/*
 * Runs a discovery pass as a chain of DNS-SD operations in which each reply may start the next:
 * browse, instance browse, resolve, address lookup, table entry. Started operations sit in a
 * registry that PollDiscovery() works through, and the pass ends when that registry is empty. Each
 * callback starts its follow-up first and then hands its own operation to ReplyDispatch(), which
 * retires it after its last reply. The set of identities started in this pass keeps repeated
 * answers from starting the same work twice.
 */
#include "discovery_engine.h"

#include "dnssd_failure.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace discovery {

namespace {

// First field of an OperationKey, so that operations of different kinds never count as the same
// one.
enum OperationKind { kBrowse, kInstanceBrowse, kResolve, kAddressLookup };

QString Utf8(const char* text) { return QString::fromUtf8(text ? text : ""); }

// A null pointer becomes an empty string, since building a std::string from null is undefined.
std::string Str(const char* text) { return text ? text : ""; }

// Drops the last dot and everything after it; no dot, no change.
std::string CutAtLastDot(const std::string& text)
{
    const auto dot = text.rfind('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}

// The interface an answer came on, by name. Answers from a browse domain served by unicast DNS
// carry "any" (0) rather than an interface of this host; they are as valid, and named by nothing.
std::optional<QString> InterfaceName(uint32_t interfaceIndex)
{
    if (interfaceIndex == 0)
        return QString();
    char name[IF_NAMESIZE] = {};
    // An index that no longer names an interface gives nullopt, which OnResolveReply() takes as a
    // reason to start no lookup; the empty name above does not stop it.
    if (!::if_indextoname(interfaceIndex, name))
        return std::nullopt;
    return QString::fromLocal8Bit(name);
}

}  // namespace

QString InstanceKey(const char* instanceName, const char* serviceType)
{
    // The first cut takes off the trailing dot, the second the protocol: "_http._tcp." becomes
    // "_http._tcp", then "_http", so instance "A" gets the key "A._http".
    return Utf8(instanceName) + u'.' +
           QString::fromStdString(CutAtLastDot(CutAtLastDot(Str(serviceType))));
}

DiscoveryEngine::DiscoveryEngine(DeviceTable& table, DiscoveryEvents& events,
                                 DiscoveryEventSource& source)
    : table_(table), events_(events), source_(source)
{
}

DiscoveryEngine::~DiscoveryEngine()
{
    // The source lets go of the sockets here, while the registry still holds the operations they
    // belong to; the members are destroyed only after this body.
    for (int socket : watched_)
        source_.StopWatchingSocket(socket);
}

void DiscoveryEngine::StartDiscovery()
{
    table_.Reset();
    // Identities count for one pass only; kept longer, they would stop a new pass from following
    // the same answers again.
    startedThisPass_.clear();

    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error = DNSServiceBrowse(
        &ref, 0, 0, kServiceType, "", dnssd::BrowseCallback<&DiscoveryEngine::OnBrowseReply>, this);
    // A refused browse returns before anything is registered or the timer started; the table has
    // been emptied by then.
    if (error != kDNSServiceErr_NoError) {
        events_.DiscoveryFailed(DnssdFailure(error));
        return;
    }
    latestServiceRef_ = ref;
    startedThisPass_.insert({kBrowse, 0, "", kServiceType, ""});
    events_.TraceStep({DiscoveryStep::Kind::BrowsingForDevices, {}, {}});
    Register(latestServiceRef_);
    events_.PassReached(PassStage::Browsing);
    source_.StartDiscoveryTimer();
}

void DiscoveryEngine::Rescan()
{
    // The pointer is cleared before the handle is given up, and the returned owner dies at the end
    // of the statement, so the old operation has ended before the new pass starts. Other
    // operations stay registered, and the new pass waits for them too.
    if (latestServiceRef_)
        Unregister(std::exchange(latestServiceRef_, nullptr));  // and ended
    StartDiscovery();
}

void DiscoveryEngine::PollDiscovery()
{
    ++polls_;
    // Counts replies over all the rounds of this tick, not per round: with 30 waiting on separate
    // operations, 11 are taken now and the others are left to later polls.
    int processed = 0;
    while (!registry_.empty()) {
        if (!WaitAndProcess(processed))
            return;
    }
    events_.PassReached(PassStage::DoneBrowsing);
    source_.StopDiscoveryTimer();
    events_.PassReached(PassStage::AddressesUpdated);
    events_.RefreshDeviceList();
}

std::vector<int> DiscoveryEngine::CycleSockets() const
{
    std::vector<int> sockets;
    for (const auto& [order, entry] : registry_) {
        if (sockets.size() == kMaxDescriptorsPerCycle)
            break;
        // A negative descriptor cannot be polled, and a socket shared by several operations takes
        // up one place of the 64.
        if (entry.socket >= 0 &&
            std::find(sockets.begin(), sockets.end(), entry.socket) == sockets.end())
            sockets.push_back(entry.socket);
    }
    return sockets;
}

bool DiscoveryEngine::WaitAndProcess(int& processed)
{
    std::vector<pollfd> readSet;
    for (int socket : CycleSockets())
        readSet.push_back(pollfd{socket, POLLIN, 0});
    // Waits at most 1 ms, so a tick with nothing to read gives the thread back quickly. No
    // sockets, a time-out and a failed poll all end the tick.
    if (readSet.empty() || ::poll(readSet.data(), readSet.size(), 1) <= 0)
        return false;

    auto isReady = [&readSet](int socket) {
        for (const pollfd& p : readSet)
            if (p.fd == socket)
                return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        return false;
    };

    // Walk in registry order; the callbacks may add entries and remove the current one, so the
    // position is kept as an order number, never as an iterator.
    for (auto it = registry_.begin(); it != registry_.end();) {
        const uint64_t current = it->first;
        const DNSServiceRef ref = it->second.op.get();
        if (isReady(it->second.socket)) {
            DNSServiceProcessResult(ref);
            // Must follow the processing call, which runs the callbacks: they only set finished
            // operations aside, and here the handles are really ended.
            ReleaseFinished();
            if (++processed >= kMaxRepliesPerTick)
                return false;
        }
        // Finds the next entry even if the current one is gone: after order 3 was removed and 7
        // added, the walk goes on at 4 and comes to 7 last.
        it = registry_.upper_bound(current);
    }
    return true;
}

void DiscoveryEngine::Register(DNSServiceRef ref)
{
    const int socket = DNSServiceRefSockFD(ref);
    // A handle already registered keeps its owner and place, and only its socket is refreshed;
    // wrapping it again would give it two owners.
    if (auto found = order_.find(ref); found != order_.end()) {
        registry_[found->second].socket = socket;
    } else {
        order_[ref] = nextOrder_;
        registry_[nextOrder_] = Registered{dnssd::ServiceRef(ref), socket};
        // Numbers are not reused, so the map's key order stays the order of registration.
        ++nextOrder_;
    }
    UpdateWatchedSockets();
}

// A socket beyond the cycle's first 64 is not watched: its reply would make the source poll on
// every turn of its event loop, each poll waiting and taking nothing. It is watched as soon as
// the operations before it have finished, and its waiting reply then wakes the source at once.
void DiscoveryEngine::UpdateWatchedSockets()
{
    const std::vector<int> cycle = CycleSockets();
    const std::set<int> now(cycle.begin(), cycle.end());
    for (auto it = watched_.begin(); it != watched_.end();) {
        if (now.count(*it)) {
            ++it;
            continue;
        }
        // Copied first, because erasing invalidates the iterator. With 5 and 7 watched and a cycle
        // of 5, 6 and 8, socket 7 is dropped here and 6 and 8 are added below.
        const int socket = *it;
        it = watched_.erase(it);
        source_.StopWatchingSocket(socket);
    }
    for (int socket : cycle)
        if (watched_.insert(socket).second)
            source_.WatchSocket(socket);
}

dnssd::ServiceRef DiscoveryEngine::Unregister(DNSServiceRef ref)
{
    const auto found = order_.find(ref);
    if (found == order_.end())
        return nullptr;
    const auto entry = registry_.find(found->second);
    // Moved out before the erase, which would otherwise end the operation. The caller now decides
    // when it ends, and the source stops watching the socket while the handle is still open.
    dnssd::ServiceRef op = std::move(entry->second.op);
    registry_.erase(entry);
    order_.erase(found);
    UpdateWatchedSockets();
    return op;
}

void DiscoveryEngine::ReplyDispatch(DNSServiceRef ref, DNSServiceFlags flags,
                                    DNSServiceErrorType error)
{
    if (error != kDNSServiceErr_NoError)
        events_.ReportReplyError(DnssdFailure(error));
    // Without this flag the reply counts as the operation's last, even when it carries an error,
    // so a browse does not stay open for devices that appear later.
    if (flags & kDNSServiceFlagsMoreComing)
        return;
    if (dnssd::ServiceRef finished = Unregister(ref))
        toRelease_.push_back(std::move(finished));
}

// An operation that has delivered its last reply is ended, so that no descriptor or daemon
// object is left behind per answer and pass.
void DiscoveryEngine::ReleaseFinished()
{
    // Done before the handles are released, so that Rescan() does not pass on a handle that has
    // already ended.
    for (const dnssd::ServiceRef& op : toRelease_)
        if (op.get() == latestServiceRef_)
            latestServiceRef_ = nullptr;
    toRelease_.clear();
}

bool DiscoveryEngine::StartedThisPass(const OperationKey& key) const
{
    return startedThisPass_.count(key) != 0;
}

void DiscoveryEngine::OnBrowseReply(const dnssd::BrowseReply& reply)
{
    if ((reply.flags & kDNSServiceFlagsAdd) && reply.error == kDNSServiceErr_NoError) {
        const QString key = InstanceKey(reply.name, reply.type);
        // The instance name is left out: three devices of one type on the same interface and
        // domain share a single second-level browse.
        const OperationKey identity{kInstanceBrowse, reply.interfaceIndex, "", Str(reply.type),
                                    Str(reply.domain)};
        // Stands for "not started": when the identity is already known, the test below fails and
        // nothing is registered. The step is traced either way.
        DNSServiceErrorType started = kDNSServiceErr_Unknown;
        DNSServiceRef instanceBrowse = nullptr;
        if (!StartedThisPass(identity))
            started =
                DNSServiceBrowse(&instanceBrowse, 0, reply.interfaceIndex, reply.type, reply.domain,
                                 dnssd::BrowseCallback<&DiscoveryEngine::OnInstanceReply>, this);
        events_.TraceStep({DiscoveryStep::Kind::BrowsingForInstances, key, {}});
        if (started == kDNSServiceErr_NoError) {
            startedThisPass_.insert(identity);
            latestServiceRef_ = instanceBrowse;
            Register(latestServiceRef_);
        }
    }
    ReplyDispatch(reply.ref, reply.flags, reply.error);
}

void DiscoveryEngine::OnInstanceReply(const dnssd::BrowseReply& reply)
{
    if ((reply.flags & kDNSServiceFlagsAdd) && reply.error == kDNSServiceErr_NoError) {
        // Here the name is part of the identity, so each instance gets its own resolve, and one
        // seen on two interfaces gets two.
        const OperationKey identity{kResolve, reply.interfaceIndex, Str(reply.name),
                                    Str(reply.type), Str(reply.domain)};
        DNSServiceErrorType started = kDNSServiceErr_Unknown;
        DNSServiceRef resolve = nullptr;
        if (!StartedThisPass(identity))
            started = DNSServiceResolve(
                &resolve, 0, reply.interfaceIndex, reply.name, reply.type, reply.domain,
                dnssd::ResolveCallback<&DiscoveryEngine::OnResolveReply>, this);
        events_.TraceStep({DiscoveryStep::Kind::Resolving, Utf8(reply.name), Utf8(reply.type)});
        if (started == kDNSServiceErr_NoError) {
            startedThisPass_.insert(identity);
            latestServiceRef_ = resolve;
            Register(latestServiceRef_);
        }
    }
    ReplyDispatch(reply.ref, reply.flags, reply.error);
}

void DiscoveryEngine::OnResolveReply(const dnssd::ResolveReply& reply)
{
    const std::optional<QString> interface = InterfaceName(reply.interfaceIndex);
    if (reply.error == kDNSServiceErr_NoError && interface) {
        const OperationKey identity{kAddressLookup, reply.interfaceIndex, Str(reply.hostTarget), "",
                                    ""};
        DNSServiceRef lookup = nullptr;
        const bool started =
            !StartedThisPass(identity) &&
            DNSServiceGetAddrInfo(&lookup, kDNSServiceFlagsTimeout, reply.interfaceIndex,
                                  kDNSServiceProtocol_IPv4, reply.hostTarget,
                                  dnssd::AddressCallback<&DiscoveryEngine::OnAddressReply>,
                                  this) == kDNSServiceErr_NoError;
        if (started) {
            startedThisPass_.insert(identity);
            latestServiceRef_ = lookup;
            Register(latestServiceRef_);
            events_.TraceStep({DiscoveryStep::Kind::LookingUp, Utf8(reply.hostTarget), *interface});
        }
    }
    ReplyDispatch(reply.ref, reply.flags, reply.error);
}

void DiscoveryEngine::OnAddressReply(const dnssd::AddressReply& reply)
{
    // Only an IPv4 address can be listed; anything else in an error-free reply is ignored.
    if (reply.error == kDNSServiceErr_NoError && reply.ipv4) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &*reply.ipv4, text, sizeof text);
        const QString addressText = QString::fromLatin1(text);
        // The result is not looked at, so Found is traced even for an address already listed or
        // when the table is full.
        table_.AddDevice(Utf8(reply.hostName), addressText);
        events_.TraceStep({DiscoveryStep::Kind::Found, Utf8(reply.hostName), addressText});
    }
    ReplyDispatch(reply.ref, reply.flags, reply.error);
}

}  // namespace discovery
