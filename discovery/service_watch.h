// A browse for the microphones' service type kept open in every browse domain: each instance
// that arrives is followed through a resolve and an IPv4 address lookup, and each goodbye is
// reported as it happens. When the daemon goes away (any of the watch's operations says so) the
// watch says so once and ends its operations; Restart() tries again. A one-off pass (kivoip
// list) runs the watch until Settled(). All of it runs on the caller's thread: the host watches the
// sockets it is given and calls Process() when one is readable.
#pragma once

#include "control/failure_value.h"
#include "dnssd/dnssd.h"
#include "dnssd/replies.h"
#include "dnssd/service_ref.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace discovery {

// One announced instance: the browse answer's identity.
struct ServiceKey {
    uint32_t interfaceIndex;
    std::string name, type, domain;
    auto operator<=>(const ServiceKey&) const = default;
};

class ServiceWatchHost {
public:
    virtual ~ServiceWatchHost() = default;
    virtual void WatchSocket(int socket) = 0;
    virtual void StopWatchingSocket(int socket) = 0;
    // An instance now has an IPv4 address (host byte order), or a new one.
    virtual void ServiceArrived(const ServiceKey& key, const std::string& hostName,
                                uint32_t address) = 0;
    // A goodbye: the instance is gone.
    virtual void ServiceLeft(const ServiceKey& key) = 0;
    // The daemon cannot be reached, or went away: every operation has ended.
    virtual void DaemonLost(const control::Failure& failure) = 0;
};

class ServiceWatch {
public:
    ServiceWatch(ServiceWatchHost& host, std::string serviceType);
    ~ServiceWatch();
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    // Starts the browse, ending any earlier one; false (and DaemonLost) when it cannot start.
    bool Restart();
    bool Browsing() const { return browse_ != nullptr; }
    // The browse has given every answer the daemon had ("all for now"), and each of them has been
    // followed to its end: arrived, or its resolve or lookup failed. Never while nothing was
    // announced: a browse without answers cannot tell that it has none.
    bool Settled() const;
    // Takes the replies waiting on the socket.
    void Process(int socket);

private:
    // The resolve or lookup under way for an instance, and its host once resolved.
    struct Following {
        dnssd::ServiceRef lookup;
        std::string hostName;
    };

    // Each operation has its own socket; an ended operation's socket is no longer watched.
    dnssd::ServiceRef Watched(DNSServiceRef ref);
    void StartLookups();
    void EndLookup(Following& following);
    void EndEverything();
    void Lost(DNSServiceErrorType error);
    // A resolve or lookup saying that the daemon is gone ends everything at once: the browse
    // says it too, but maybe only after the last lookup's end has made the watch look Settled().
    bool DaemonGone(DNSServiceErrorType error);
    std::map<ServiceKey, Following>::iterator FollowingOf(DNSServiceRef ref);
    void OnBrowseReply(const dnssd::BrowseReply& reply);
    void OnResolveReply(const dnssd::ResolveReply& reply);
    void OnAddressReply(const dnssd::AddressReply& reply);

    ServiceWatchHost& host_;
    const std::string serviceType_;
    dnssd::ServiceRef browse_;
    std::map<ServiceKey, Following> instances_;
    std::map<int, DNSServiceRef> bySocket_;
    // Instances waiting for their resolve: the daemon allows a client a bounded number of
    // objects, so a large fleet's arrivals are followed a batch at a time.
    std::deque<ServiceKey> toFollow_;
    size_t lookupsUnderWay_ = 0;
    // A browse reply without "more coming" has come since the browse started.
    bool initialAnswersIn_ = false;
};

}  // namespace discovery
