/*
 * Keeps one browse open and turns its replies into arrivals and goodbyes for the host. A new
 * instance goes into instances_ and the queue; StartLookups() gives it a resolve, the resolve's
 * reply starts an address lookup, and the address found goes to the host. A running resolve or
 * address lookup holds one slot of lookupsUnderWay_, and the handler that frees a slot calls
 * StartLookups() to hand it on.
 */
#include "service_watch.h"

#include "dnssd_failure.h"

#include <netinet/in.h>

namespace discovery {

namespace {

// Resolves and address lookups under way at once; the daemon allows 1,024 objects a client.
constexpr size_t kLookupsAtOnce = 64;

std::string Str(const char* text) { return text ? text : ""; }

}  // namespace

ServiceWatch::ServiceWatch(ServiceWatchHost& host, std::string serviceType)
    : host_(host), serviceType_(std::move(serviceType))
{
}

ServiceWatch::~ServiceWatch() { EndEverything(); }

// Takes ownership of a started operation. Its socket enters bySocket_ and the host's set together,
// so that Process() can find the operation when the socket becomes readable.
dnssd::ServiceRef ServiceWatch::Watched(DNSServiceRef ref)
{
    const int socket = DNSServiceRefSockFD(ref);
    if (socket >= 0) {
        bySocket_[socket] = ref;
        host_.WatchSocket(socket);
    }
    return dnssd::ServiceRef(ref);
}

void ServiceWatch::EndLookup(Following& following)
{
    if (!following.lookup)
        return;
    // Asked for while the operation is still alive. The number must leave the map and the host's
    // set before the reset, because a closed descriptor's number can come back as the next
    // operation's socket.
    const int socket = DNSServiceRefSockFD(following.lookup.get());
    if (bySocket_.erase(socket))
        host_.StopWatchingSocket(socket);
    following.lookup.reset();
    --lookupsUnderWay_;
}

// Puts the watch back to its state before any browse. The host gets no ServiceLeft for the
// instances dropped here; it has DaemonLost or its own call to Restart() to go by.
void ServiceWatch::EndEverything()
{
    for (auto& [key, following] : instances_)
        EndLookup(following);
    instances_.clear();
    toFollow_.clear();
    initialAnswersIn_ = false;
    if (browse_) {
        const int socket = DNSServiceRefSockFD(browse_.get());
        if (bySocket_.erase(socket))
            host_.StopWatchingSocket(socket);
        browse_.reset();
    }
}

void ServiceWatch::Lost(DNSServiceErrorType error)
{
    // Ends first and tells afterwards: a Restart() called from within DaemonLost would otherwise
    // have its new browse torn down here.
    EndEverything();
    host_.DaemonLost(DnssdFailure(error));
}

// On true, every operation and instance has gone, so the caller must return without touching its
// reply's instance.
bool ServiceWatch::DaemonGone(DNSServiceErrorType error)
{
    if (error != kDNSServiceErr_ServiceNotRunning)
        return false;
    Lost(error);
    return true;
}

bool ServiceWatch::Restart()
{
    EndEverything();
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error =
        DNSServiceBrowse(&ref, 0, 0, serviceType_.c_str(), "",
                         dnssd::BrowseCallback<&ServiceWatch::OnBrowseReply>, this);
    if (error != kDNSServiceErr_NoError) {
        host_.DaemonLost(DnssdFailure(error));
        return false;
    }
    browse_ = Watched(ref);
    return true;
}

bool ServiceWatch::Settled() const
{
    // Instances wait for their turn only while lookups are under way.
    return initialAnswersIn_ && lookupsUnderWay_ == 0;
}

void ServiceWatch::Process(int socket)
{
    // The callback may end this operation and others; nothing of it is touched afterwards.
    if (const auto found = bySocket_.find(socket); found != bySocket_.end())
        DNSServiceProcessResult(found->second);
}

// Matches on the operation an instance holds now, so a reply from one that has been replaced or
// ended finds nothing.
std::map<ServiceKey, ServiceWatch::Following>::iterator ServiceWatch::FollowingOf(DNSServiceRef ref)
{
    for (auto it = instances_.begin(); it != instances_.end(); ++it)
        if (it->second.lookup.get() == ref)
            return it;
    return instances_.end();
}

void ServiceWatch::StartLookups()
{
    while (lookupsUnderWay_ < kLookupsAtOnce && !toFollow_.empty()) {
        const ServiceKey key = toFollow_.front();
        toFollow_.pop_front();
        const auto following = instances_.find(key);
        if (following == instances_.end())
            continue;  // gone before its turn
        DNSServiceRef ref = nullptr;
        if (DNSServiceResolve(&ref, 0, key.interfaceIndex, key.name.c_str(), key.type.c_str(),
                              key.domain.c_str(),
                              dnssd::ResolveCallback<&ServiceWatch::OnResolveReply>,
                              this) != kDNSServiceErr_NoError)
            continue;  // this instance is not followed; a later announcement tries again
        following->second.lookup = Watched(ref);
        ++lookupsUnderWay_;
    }
}

void ServiceWatch::OnBrowseReply(const dnssd::BrowseReply& reply)
{
    if (reply.error != kDNSServiceErr_NoError) {
        Lost(reply.error);
        return;
    }
    if (!(reply.flags & kDNSServiceFlagsMoreComing))
        initialAnswersIn_ = true;
    const ServiceKey key{reply.interfaceIndex, Str(reply.name), Str(reply.type), Str(reply.domain)};
    if (reply.flags & kDNSServiceFlagsAdd) {
        // A key already known is refused, so a repeated announcement starts no second resolve. The
        // interface is part of the key: one name seen on interfaces 2 and 3 is followed twice.
        if (instances_.emplace(key, Following{}).second) {
            toFollow_.push_back(key);
            StartLookups();
        }
        return;
    }
    // The goodbye is passed on even when no address was ever reported for the instance. Its slot,
    // if it held one, goes to the next in the queue.
    if (const auto found = instances_.find(key); found != instances_.end()) {
        EndLookup(found->second);
        instances_.erase(found);
        host_.ServiceLeft(key);
        StartLookups();
    }
}

void ServiceWatch::OnResolveReply(const dnssd::ResolveReply& reply)
{
    if (DaemonGone(reply.error))
        return;
    const auto found = FollowingOf(reply.ref);
    if (found == instances_.end())
        return;
    // Frees the resolve's slot before the address lookup takes one: with 64 under way the count
    // goes to 63 and back to 64, and no queued instance can slip in between.
    EndLookup(found->second);
    DNSServiceRef lookup = nullptr;
    if (reply.error == kDNSServiceErr_NoError &&
        DNSServiceGetAddrInfo(&lookup, kDNSServiceFlagsTimeout, found->first.interfaceIndex,
                              kDNSServiceProtocol_IPv4, reply.hostTarget,
                              dnssd::AddressCallback<&ServiceWatch::OnAddressReply>,
                              this) == kDNSServiceErr_NoError) {
        found->second.hostName = Str(reply.hostTarget);
        found->second.lookup = Watched(lookup);
        ++lookupsUnderWay_;
    }
    // Fills the slot when the address lookup did not start; at the limit this does nothing.
    StartLookups();
}

void ServiceWatch::OnAddressReply(const dnssd::AddressReply& reply)
{
    if (DaemonGone(reply.error))
        return;
    const auto found = FollowingOf(reply.ref);
    if (found == instances_.end())
        return;
    // Address or failure, this reply ends the lookup. The instance stays in the map, so that its
    // goodbye is still reported.
    EndLookup(found->second);
    // Only an IPv4 address can be polled; anything else in an error-free reply is ignored.
    if (reply.error == kDNSServiceErr_NoError && reply.ipv4)
        host_.ServiceArrived(found->first, Str(reply.hostName), ntohl(reply.ipv4->s_addr));
    StartLookups();
}

}  // namespace discovery
