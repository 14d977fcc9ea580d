// Discovery: browses for the microphones' service type, follows every answer through a
// second-level browse, a resolve and an IPv4 address lookup, and fills the device table. All of
// it runs on the caller's thread, driven by an event source: a periodic timer that calls
// PollDiscovery, and the sockets of the operations.
#pragma once

#include "device_table.h"
#include "service_type.h"
#include "control/failure_value.h"
#include "dnssd/dnssd.h"
#include "dnssd/replies.h"
#include "dnssd/service_ref.h"

#include <QString>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace discovery {

inline constexpr int kDiscoveryTimerPeriodMs = 250;
inline constexpr size_t kMaxDescriptorsPerCycle = 64;
inline constexpr int kMaxRepliesPerTick = 11;

// Where a pass has got to.
enum class PassStage {
    Browsing,  // the browse for the devices' service type has started
    DoneBrowsing,  // every operation of the pass has ended
    AddressesUpdated,  // the device table holds what the pass found
};

// One thing a pass is doing, and what it names.
struct DiscoveryStep {
    enum class Kind {
        BrowsingForDevices,
        BrowsingForInstances,  // name: the instance key (InstanceKey)
        Resolving,  // name: the instance; detail: its service type
        LookingUp,  // name: the host; detail: the interface, empty for unicast DNS
        Found,  // name: the host; detail: its address
    };
    Kind kind;
    QString name;
    QString detail;
};

// What a pass tells the program that shows it, as values; the program words them.
class DiscoveryEvents {
public:
    virtual ~DiscoveryEvents() = default;
    virtual void PassReached(PassStage stage) = 0;
    virtual void TraceStep(const DiscoveryStep& /*step*/) {}
    // The pass could not start: the browse was refused.
    virtual void DiscoveryFailed(const control::Failure& /*failure*/) {}
    // A reply carried an error (a time-out of a lookup, the daemon gone).
    virtual void ReportReplyError(const control::Failure& /*failure*/) {}
    // The pass ended: every device it found is in the table.
    virtual void RefreshDeviceList() = 0;
};

// What drives the engine: a periodic tick while a pass runs, which calls PollDiscovery, and the
// sockets on which a waiting reply may poll it at once.
class DiscoveryEventSource {
public:
    virtual ~DiscoveryEventSource() = default;
    virtual void StartDiscoveryTimer() = 0;
    virtual void StopDiscoveryTimer() = 0;
    // A socket is now one that a poll cycle waits on, or no longer is: a source that watches
    // these can poll as soon as a reply is waiting instead of at the next tick. They are the
    // sockets of the registered operations, at most the first kMaxDescriptorsPerCycle in
    // registry order: a reply waiting on a socket beyond those cannot be taken until earlier
    // operations finish, so watching it would only wake the source for polls that take nothing.
    // Each socket is reported once, however many operations share it.
    virtual void WatchSocket(int /*socket*/) {}
    virtual void StopWatchingSocket(int /*socket*/) {}
};

// The instance name, a dot, and the service type cut twice at its last dot.
QString InstanceKey(const char* instanceName, const char* serviceType);

class DiscoveryEngine {
public:
    DiscoveryEngine(DeviceTable& table, DiscoveryEvents& events, DiscoveryEventSource& source);
    // Ends every operation still live, as process exit would.
    ~DiscoveryEngine();
    DiscoveryEngine(const DiscoveryEngine&) = delete;
    DiscoveryEngine& operator=(const DiscoveryEngine&) = delete;

    void StartDiscovery();
    void PollDiscovery();
    // The discovery part of "Rescan": ends the newest operation and starts a new pass.
    void Rescan();

    size_t RegisteredCount() const { return registry_.size(); }
    // How many times PollDiscovery has run: how often the source polls.
    uint64_t PollCount() const { return polls_; }
    bool IsRegistered(DNSServiceRef ref) const { return order_.count(ref) != 0; }

private:
    struct Registered {
        dnssd::ServiceRef op;
        int socket;
    };
    // Kind, interface, name, type, domain or host: one successful start per identity and pass.
    using OperationKey = std::tuple<int, uint32_t, std::string, std::string, std::string>;

    bool StartedThisPass(const OperationKey& key) const;
    // The sockets a poll cycle waits on: those of the registry, in its order, without
    // duplicates, at most kMaxDescriptorsPerCycle.
    std::vector<int> CycleSockets() const;
    // Tells the source which sockets to watch now that the registry has changed.
    void UpdateWatchedSockets();
    // Registering a handle just started takes it over; unregistering gives it back.
    void Register(DNSServiceRef ref);
    dnssd::ServiceRef Unregister(DNSServiceRef ref);
    void ReplyDispatch(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error);
    void ReleaseFinished();
    // Returns false when the tick must end.
    bool WaitAndProcess(int& processed);
    // The replies of the four kinds of operation a pass starts.
    void OnBrowseReply(const dnssd::BrowseReply& reply);
    void OnInstanceReply(const dnssd::BrowseReply& reply);
    void OnResolveReply(const dnssd::ResolveReply& reply);
    void OnAddressReply(const dnssd::AddressReply& reply);

    DeviceTable& table_;
    DiscoveryEvents& events_;
    DiscoveryEventSource& source_;
    DNSServiceRef latestServiceRef_ = nullptr;
    // The registry: live operations in the order they were registered, so that a walk can go
    // on past entries added or removed by the callbacks it runs.
    std::map<uint64_t, Registered> registry_;
    std::map<DNSServiceRef, uint64_t> order_;
    // The sockets the source has been told to watch: those of CycleSockets() at the last change.
    std::set<int> watched_;
    uint64_t nextOrder_ = 0;
    uint64_t polls_ = 0;
    std::set<OperationKey> startedThisPass_;
    // Operations whose last reply has been dispatched, released once the callback returned.
    std::vector<dnssd::ServiceRef> toRelease_;
};

}  // namespace discovery
