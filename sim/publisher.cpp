/*
 * Registers the records of each added device with avahi-daemon and follows the daemon's callbacks
 * to keep a status per device. Publish does the registering and is reached from Add, from
 * ClientChanged once the daemon runs, and from GroupChanged after a name collision. Add may
 * therefore come before the daemon is up: the entry stays Pending until the client runs. The
 * poll's lock keeps Add and the callbacks apart, while statusMutex lets Status() copy the results
 * from another thread.
 */
#include "sim/publisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <mutex>
#include <stdexcept>

namespace kivoip::sim {
namespace {

// A name still colliding after this many alternatives is given up on.
constexpr int kMaxRenames = 12;

std::string FullHostName(const std::string& host)
{
    // "kivo-020" becomes "kivo-020.local"; a name that already holds a dot is taken as complete.
    return host.find('.') == std::string::npos ? host + ".local" : host;
}

}  // namespace

struct Publisher::Impl {
    struct Entry {
        // The group callback is handed only the Entry, so this leads it back to the Impl.
        Impl* owner;
        std::string address, host, instance;
        std::uint16_t port;
        AvahiEntryGroup* group = nullptr;
        PublishStatus::State state = PublishStatus::State::Pending;
        std::string detail;
        int renames = 0;
    };

    Report report;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    mutable std::mutex statusMutex;  // guards entries' state and names for Status()
    // Held by pointer because avahi keeps each Entry's address as callback data, which must
    // survive the vector growing. Add grows it under both the poll lock and statusMutex, so
    // holding either one is enough to walk it.
    std::vector<std::unique_ptr<Entry>> entries;

    void SetState(Entry& entry, PublishStatus::State state, const std::string& detail)
    {
        {
            std::lock_guard lock(statusMutex);
            entry.state = state;
            entry.detail = detail;
        }
        // Called after statusMutex is released, so a report that calls Status() does not deadlock.
        // When Publish is reached through Add, this runs on Add's calling thread with the poll
        // lock held.
        report(entry.address, "DNS-SD: " + detail);
    }

    bool ClientRunning() const
    {
        return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }

    std::string LastError() const { return avahi_strerror(avahi_client_errno(client)); }

    // Call it straight after the failing avahi call: the text comes from the client's last error,
    // which a later call can replace.
    void Fail(Entry& entry, const std::string& what)
    {
        SetState(entry, PublishStatus::State::Failed, what + ": " + LastError());
    }

    // Picks the next alternative instance name; false once there have been too many.
    bool Rename(Entry& entry)
    {
        // Gives "Overvox 020 #2" for "Overvox 020", then "#3" and so on; the string is avahi's to
        // allocate and must go back through avahi_free.
        char* alternative = avahi_alternative_service_name(entry.instance.c_str());
        const std::string previous = entry.instance;
        {
            std::lock_guard lock(statusMutex);
            entry.instance = alternative;
        }
        avahi_free(alternative);
        // With a limit of 12, the twelfth rename is still tried and the thirteenth collision ends
        // in Failed.
        if (++entry.renames > kMaxRenames) {
            SetState(entry, PublishStatus::State::Failed,
                     "name collision: gave up after " + std::to_string(kMaxRenames) + " names");
            return false;
        }
        SetState(entry, PublishStatus::State::Collision,
                 "name collision: \"" + previous + "\" renamed to \"" + entry.instance + "\"");
        return true;
    }

    void Publish(Entry& entry)
    {
        if (!ClientRunning())
            return;
        if (!entry.group) {
            entry.group = avahi_entry_group_new(client, &Impl::GroupChanged, &entry);
            if (!entry.group)
                return Fail(entry, "entry group");
        }
        const std::string host = entry.host.empty() ? std::string() : FullHostName(entry.host);
        // Each pass fills an empty group. A service name collision resets the group, which drops
        // the address record too, so both records are added again under the next name; Rename
        // returning false ends the loop.
        for (;;) {
            if (!host.empty()) {
                AvahiAddress address;
                if (!avahi_address_parse(entry.address.c_str(), AVAHI_PROTO_INET, &address))
                    return SetState(entry, PublishStatus::State::Failed,
                                    "bad address " + entry.address);
                // No reverse record is asked for, so the address does not have to map back to this
                // one name. A collision here is only reported, and the service is still registered
                // on that host name.
                const int result =
                    avahi_entry_group_add_address(entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                  AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
                if (result == AVAHI_ERR_COLLISION)
                    report(entry.address,
                           "DNS-SD: host name " + host + " is already taken locally");
                else if (result < 0)
                    return Fail(entry, "address record " + host);
            }
            // A null host means the daemon's own host name, a null domain its default one; the
            // last null ends an empty TXT list.
            const int result = avahi_entry_group_add_service(
                entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                entry.instance.c_str(), kServiceType, nullptr,
                host.empty() ? nullptr : host.c_str(), entry.port, nullptr);
            if (result == AVAHI_ERR_COLLISION) {
                avahi_entry_group_reset(entry.group);
                if (!Rename(entry))
                    return;
                continue;
            }
            if (result < 0)
                return Fail(entry, "service \"" + entry.instance + "\"");
            if (avahi_entry_group_commit(entry.group) < 0)
                return Fail(entry, "commit");
            // The commit only hands the records over; Established or a collision with another
            // machine arrives later in GroupChanged.
            return SetState(entry, PublishStatus::State::Registering,
                            "registering \"" + entry.instance + "\" on " +
                                (host.empty() ? "this host" : host));
        }
    }

    static void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data)
    {
        auto& entry = *static_cast<Entry*>(data);
        Impl& self = *entry.owner;
        entry.group = group;  // also set while avahi_entry_group_new has not returned yet
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self.SetState(entry, PublishStatus::State::Established,
                          "published \"" + entry.instance + "\"");
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // The group must be emptied before Publish reuses it, or the old records would still
            // be in it.
            avahi_entry_group_reset(group);
            if (self.Rename(entry))
                self.Publish(entry);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: self.Fail(entry, "entry group"); break;
        default: break;
        }
    }

    static void ClientChanged(AvahiClient* client, AvahiClientState state, void* data)
    {
        Impl& self = *static_cast<Impl*>(data);
        self.client = client;  // also set while avahi_client_new has not returned yet
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // A group that still holds records is skipped, so nothing is added to it twice.
            for (auto& entry : self.entries)
                if (!entry->group || avahi_entry_group_is_empty(entry->group))
                    self.Publish(*entry);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon is renaming its own host; everything is published again once it runs.
            for (auto& entry : self.entries) {
                if (entry->group)
                    avahi_entry_group_reset(entry->group);
                self.SetState(*entry, PublishStatus::State::Pending,
                              "waiting for the daemon's host name");
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            for (auto& entry : self.entries)
                self.Fail(*entry, "avahi client");
            if (self.entries.empty())
                self.report("", "DNS-SD: avahi client failed: " + self.LastError());
            break;
        case AVAHI_CLIENT_CONNECTING: self.report("", "DNS-SD: waiting for avahi-daemon"); break;
        }
    }
};

Publisher::Publisher(Report report) : impl_(std::make_unique<Impl>())
{
    // Set before the client exists, because ClientChanged can report from inside avahi_client_new.
    impl_->report = std::move(report);
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll)
        throw std::runtime_error("avahi: cannot create the poll thread");
    int error = 0;
    // AVAHI_CLIENT_NO_FAIL lets this succeed without a running daemon; the client then waits in
    // the connecting state. The pointer is stored by ClientChanged, not taken from the return
    // value.
    avahi_client_new(avahi_threaded_poll_get(impl_->poll), AVAHI_CLIENT_NO_FAIL,
                     &Impl::ClientChanged, impl_.get(), &error);
    if (!impl_->client) {
        // The destructor does not run when a constructor throws, so the poll is freed here.
        avahi_threaded_poll_free(impl_->poll);
        throw std::runtime_error(std::string("avahi: ") + avahi_strerror(error));
    }
    avahi_threaded_poll_start(impl_->poll);
}

Publisher::~Publisher()
{
    // Once the thread has stopped, no callback can run, so the client can be freed without the
    // lock. The poll goes last because the client uses it until then.
    avahi_threaded_poll_stop(impl_->poll);
    avahi_client_free(impl_->client);  // frees the entry groups, withdrawing the records
    avahi_threaded_poll_free(impl_->poll);
}

void Publisher::Add(const std::string& address, const std::string& hostName,
                    const std::string& instanceName, std::uint16_t port)
{
    // The avahi client may be used outside the poll thread only under this lock. It is not
    // recursive, so Add must not be called from the report callback.
    avahi_threaded_poll_lock(impl_->poll);
    auto entry = std::make_unique<Impl::Entry>();
    entry->owner = impl_.get();
    entry->address = address;
    entry->host = hostName;
    entry->instance = instanceName;
    entry->port = port;
    Impl::Entry& added = *entry;
    {
        std::lock_guard lock(impl_->statusMutex);
        impl_->entries.push_back(std::move(entry));
    }
    // The inner lock is gone by now, since Publish takes statusMutex again through SetState.
    impl_->Publish(added);
    avahi_threaded_poll_unlock(impl_->poll);
}

std::vector<PublishStatus> Publisher::Status() const
{
    // Takes only statusMutex, so it never waits for the avahi event loop.
    std::lock_guard lock(impl_->statusMutex);
    std::vector<PublishStatus> result;
    for (const auto& entry : impl_->entries)
        result.push_back({entry->address, entry->instance, entry->state, entry->detail});
    return result;
}

}  // namespace kivoip::sim
