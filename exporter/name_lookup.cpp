/*
 * Finds a host name's IPv4 address without blocking the event loop. Each call makes one Lookup
 * object, which lets c-ares report its sockets and runs them through Qt notifiers and a timer that
 * all lead to Drive. The c-ares callback only stores an answer or a failure; Drive acts on it
 * afterwards, either completing or turning to avahi-daemon for a ".local" name. Whichever comes
 * first, an answer or the deadline, ends in Complete, which shuts everything down, schedules the
 * object's deletion and calls the caller's function.
 */
#include "name_lookup.h"

#include "console/failure.h"
#include "discovery/host_lookup.h"

#include <QSocketNotifier>
#include <QTimer>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <memory>
#include <optional>

namespace exporter {

namespace {

using namespace std::chrono_literals;

control::Failure NotFound(const std::string& why)
{
    return {control::FailureKind::NameNotFound, 0, why};
}

// The second form is the fully qualified one, with its closing dot.
bool IsLocalName(const std::string& name)
{
    return name.ends_with(".local") || name.ends_with(".local.");
}

// One name's lookup: a c-ares channel whose sockets and time-outs the loop drives, then, for a
// ".local" name it did not find, avahi-daemon's. Deletes itself once done.
class Lookup : public QObject {
public:
    Lookup(QObject* home, std::string name, LookupClock::time_point deadline,
           std::function<void(LookupResult)> done)
        : QObject(home), name_(std::move(name)), done_(std::move(done))
    {
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout,
                [this] { Complete(control::Failure{control::FailureKind::TimedOut}); });
        // Rounded up so that the timer is not set short of the deadline: 1.2 ms left becomes 2 ms.
        // A deadline already past gives 0, and the time-out is then told from the loop.
        deadline_.start(std::max(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - LookupClock::now()), 0ms));
        // Fires when c-ares has a wait of its own to end, such as a query to send again. No socket
        // is ready then, hence the two ARES_SOCKET_BAD.
        resolverWait_.setSingleShot(true);
        connect(&resolverWait_, &QTimer::timeout,
                [this] { Drive(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });

        ares_options options{};
        options.sock_state_cb = &Lookup::OnSocketState;
        options.sock_state_cb_data = this;
        if (const int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
            status != ARES_SUCCESS) {
            // With no channel, Drive and EndChannel skip c-ares, and the stored answer is told by
            // the first Drive.
            channel_ = nullptr;
            answer_ = NotFound(ares_strerror(status));
        } else {
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_INET;
            // Both callbacks may run inside this call, before the constructor has returned. That
            // is harmless because they only set up watches and store results, and never call
            // `done_`.
            ares_getaddrinfo(channel_, name_.c_str(), nullptr, &hints, &Lookup::OnAnswer, this);
        }
        // The answer may be in already (/etc/hosts): it is told from the loop all the same.
        QTimer::singleShot(0, this, [this] { Drive(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    }

    ~Lookup() override
    {
        // Set before the channel goes, because ares_destroy calls OnAnswer for a query still
        // pending, and that call must change nothing.
        completed_ = true;
        EndChannel();
    }

private:
    static void OnSocketState(void* data, ares_socket_t socket, int readable, int writable)
    {
        auto* self = static_cast<Lookup*>(data);
        // A socket seen for the first time gets a pair of null pointers here, which the test below
        // fills. The notifiers are children of the lookup and are deleted with it.
        auto& [read, write] = self->sockets_[socket];
        if (!read) {
            read = new QSocketNotifier(socket, QSocketNotifier::Read, self);
            write = new QSocketNotifier(socket, QSocketNotifier::Write, self);
            connect(read, &QSocketNotifier::activated,
                    [self, socket] { self->Drive(socket, ARES_SOCKET_BAD); });
            connect(write, &QSocketNotifier::activated,
                    [self, socket] { self->Drive(ARES_SOCKET_BAD, socket); });
        }
        // A closed socket's number may come back for another: its watches are kept, turned off.
        read->setEnabled(readable != 0);
        write->setEnabled(writable != 0);
    }

    static void OnAnswer(void* data, int status, int, ares_addrinfo* found)
    {
        auto* self = static_cast<Lookup*>(data);
        // Frees the result on every way out, the early return included; a null `found` is left
        // alone.
        const std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owner(found,
                                                                                 ares_freeaddrinfo);
        if (self->completed_)
            return;
        if (status == ARES_SUCCESS) {
            for (const ares_addrinfo_node* node = found ? found->nodes : nullptr; node;
                 node = node->ai_next) {
                if (node->ai_family == AF_INET) {
                    self->answer_ = device::Ipv4(ntohl(
                        reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr.s_addr));
                    return;
                }
            }
            // Success without an IPv4 address is treated like any other failure, so a ".local"
            // name still goes on to the daemon.
            status = ARES_ENODATA;
        }
        // A non-empty text here without an `answer_` is what tells Drive to ask avahi-daemon.
        self->resolverFailure_ = ares_strerror(status);
        if (!IsLocalName(self->name_))
            self->answer_ = NotFound(self->resolverFailure_);
    }

    // Lets c-ares read and write what is ready and end the waits that ran out; then tells the
    // answer, or goes on to avahi-daemon, or waits for the next.
    void Drive(ares_socket_t readable, ares_socket_t writable)
    {
        if (completed_)
            return;
        // OnAnswer may run inside this call, so the results are looked at only after it.
        // Completing from the callback instead would destroy the channel while c-ares is still
        // using it.
        if (channel_ && !answer_ && resolverFailure_.empty())
            ares_process_fd(channel_, readable, writable);
        if (answer_) {
            Complete(*answer_);
            return;
        }
        if (!resolverFailure_.empty()) {
            AskDaemon();
            return;
        }
        timeval storage{};
        // Microseconds are rounded up, so 1 s and 500 µs give 1001 ms; rounding down could wake
        // the loop before c-ares has anything to end. Starting the timer again replaces the
        // earlier wait.
        if (const timeval* wait = ares_timeout(channel_, nullptr, &storage))
            resolverWait_.start(int(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000));
    }

    void AskDaemon()
    {
        // The resolver's query has already ended here, so closing its channel brings no further
        // OnAnswer. The deadline timer keeps running and limits the daemon's part too.
        EndChannel();
        resolverWait_.stop();
        daemon_ = std::make_unique<discovery::HostAddressLookup>(name_);
        // The daemon's lookup may be over as soon as it is made, and then there is no descriptor
        // to wait on. Otherwise Process runs on each wake-up until it is done.
        if (!daemon_->Done()) {
            daemonReady_ = new QSocketNotifier(daemon_->Descriptor(), QSocketNotifier::Read, this);
            connect(daemonReady_, &QSocketNotifier::activated, [this] {
                daemon_->Process();
                if (daemon_->Done())
                    TakeDaemonAnswer();
            });
            return;
        }
        TakeDaemonAnswer();
    }

    void TakeDaemonAnswer()
    {
        const discovery::HostLookup& result = daemon_->Result();
        if (result)
            Complete(device::Ipv4(ntohl(*result)));
        else
            Complete(NotFound(resolverFailure_ +
                              "; avahi-daemon: " + cli::DnssdErrorText(result.error())));
    }

    void Complete(LookupResult result)
    {
        // Must come before EndChannel, for the same reason as in the destructor, and it turns a
        // Drive still queued into nothing.
        completed_ = true;
        deadline_.stop();
        resolverWait_.stop();
        // Watches off before their sockets close.
        if (daemonReady_)
            daemonReady_->setEnabled(false);
        daemon_.reset();
        EndChannel();
        // Not a plain delete: this runs inside signals of the object's own timers and notifiers,
        // which must outlive the call.
        deleteLater();
        done_(std::move(result));
    }

    void EndChannel()
    {
        // The member is null before ares_destroy runs, so a second call does nothing.
        if (channel_)
            ares_destroy(std::exchange(channel_, nullptr));
    }

    const std::string name_;
    const std::function<void(LookupResult)> done_;
    ares_channel channel_ = nullptr;
    std::map<ares_socket_t, std::pair<QSocketNotifier*, QSocketNotifier*>> sockets_;
    QTimer deadline_, resolverWait_;
    std::optional<LookupResult> answer_;
    std::string resolverFailure_;  // for a ".local" name: what the resolver said before the daemon
    std::unique_ptr<discovery::HostAddressLookup> daemon_;
    QSocketNotifier* daemonReady_ = nullptr;
    bool completed_ = false;
};

}  // namespace

NameLookups::NameLookups()
{
    // A static local, so that the library is initialised once however many NameLookups are made.
    static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
    (void)initialised;
}

// `home_` deletes the lookups still under way, and their destructors close the channels without
// calling `done_`.
NameLookups::~NameLookups() = default;

void NameLookups::LookUp(const std::string& name, LookupClock::time_point deadline,
                         std::function<void(LookupResult)> done)
{
    // Owned by `home_` until it deletes itself in Complete, so no pointer is kept here.
    new Lookup(&home_, name, deadline, std::move(done));
}

}  // namespace exporter
