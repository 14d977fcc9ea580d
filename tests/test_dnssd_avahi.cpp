// The Avahi back end end to end, against a real avahi-daemon in the private network that
// scripts/with-network sets up (ctest runs it there). Services are published with avahi-publish;
// the test drives the API the way the discovery engine does: poll the descriptors and call
// DNSServiceProcessResult on the readable ones. It stops and restarts the daemon, so it runs only
// as root and only when launched inside that private network (OSTREL_PRIVATE_NETWORK=1); there
// every process is root, the namespace's own when an ordinary user started it.

#include "dnssd/dnssd.h"
#include "discovery/host_lookup.h"
#include "private_network.h"

#include <QtTest>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kType = "_KivoIP-Mic._udp";
constexpr uint16_t kPort = 39030;
constexpr const char* kHost = "kivo-020.local";
constexpr const char* kHostAddress = "192.0.2.20";
// Browse domains of a site: one in the daemon's settings, one a responder announces.
constexpr const char* kConfiguredDomain = "configured.test";
constexpr const char* kAnnouncedDomain = "announced.test";
// Avahi gives up on an unanswered lookup after 5 s.
constexpr auto kLookupTimeout = 8s;

struct BrowseReply {
    DNSServiceFlags flags;
    uint32_t interfaceIndex;
    DNSServiceErrorType error;
    std::string name, regtype, domain;
};

struct ResolveReply {
    DNSServiceFlags flags;
    uint32_t interfaceIndex;
    DNSServiceErrorType error;
    std::string fullname, hostTarget;
    uint16_t port;  // host order
    std::string txt;
};

struct AddressReply {
    DNSServiceFlags flags;
    DNSServiceErrorType error;
    std::string hostname;
    std::optional<std::string> ipv4;  // dotted text of an AF_INET address
};

class Session;

// What one operation received; the context of its callbacks.
struct Log {
    Session* session = nullptr;
    std::vector<BrowseReply> browse;
    std::vector<ResolveReply> resolve;
    std::vector<AddressReply> address;
    Log* next = nullptr;  // where an operation started from a callback logs
    DNSServiceRef lookup = nullptr;  // the address lookup a resolve callback started into it
    std::string follow;  // the instance a browse callback goes on to resolve
};

// The operations a test runs, driven like the discovery engine drives them; deallocates what is
// left at the end.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        for (DNSServiceRef ref : refs_)
            DNSServiceRefDeallocate(ref);
    }

    // `ref` by reference: it is read after the start call in the same argument list set it.
    DNSServiceErrorType track(DNSServiceErrorType started, const DNSServiceRef& ref)
    {
        if (started == kDNSServiceErr_NoError)
            refs_.push_back(ref);
        return started;
    }
    void deallocate(DNSServiceRef ref)
    {
        std::erase(refs_, ref);
        DNSServiceRefDeallocate(ref);
    }
    // For a callback that deallocates its own operation.
    void forget(DNSServiceRef ref) { std::erase(refs_, ref); }

    // Polls every descriptor and processes what is readable until done() holds. False on
    // timeout or if DNSServiceProcessResult failed.
    [[nodiscard]] bool pumpUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining <= 0ms)
                return false;
            const std::vector<DNSServiceRef> polled = refs_;
            std::vector<pollfd> descriptors;
            for (DNSServiceRef ref : polled) {
                descriptors.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
            }
            if (poll(descriptors.data(), descriptors.size(), int(remaining.count())) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            for (size_t i = 0; i < polled.size(); ++i) {
                // An earlier callback of this round may have deallocated it.
                if (!(descriptors[i].revents & POLLIN) || !isTracked(polled[i]))
                    continue;
                if (DNSServiceProcessResult(polled[i]) != kDNSServiceErr_NoError)
                    return false;
            }
        }
        return true;
    }

    // Processes replies for the whole period; false if DNSServiceProcessResult failed.
    [[nodiscard]] bool pumpFor(std::chrono::milliseconds period)
    {
        const auto end = Clock::now() + period;
        return pumpUntil([&] { return Clock::now() >= end; }, period + 1s);
    }

private:
    bool isTracked(DNSServiceRef ref) const
    {
        return std::find(refs_.begin(), refs_.end(), ref) != refs_.end();
    }

    std::vector<DNSServiceRef> refs_;
};

void onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
              DNSServiceErrorType error, const char* name, const char* regtype, const char* domain,
              void* context)
{
    static_cast<Log*>(context)->browse.push_back(
        {flags, interfaceIndex, error, name, regtype, domain});
}

void onResolve(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
               DNSServiceErrorType error, const char* fullname, const char* hostTarget,
               uint16_t port, uint16_t txtLength, const unsigned char* txt, void* context)
{
    static_cast<Log*>(context)->resolve.push_back(
        {flags, interfaceIndex, error, fullname, hostTarget, ntohs(port),
         std::string(reinterpret_cast<const char*>(txt), txtLength)});
}

void onAddress(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
               const char* hostname, const sockaddr* address, uint32_t, void* context)
{
    std::optional<std::string> ipv4;
    if (address && address->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
        ipv4 = text;
    }
    static_cast<Log*>(context)->address.push_back({flags, error, hostname, ipv4});
}

// Callbacks that go on to the next step from inside DNSServiceProcessResult, as the engine does.
void onResolveThenLookUpAddress(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                DNSServiceErrorType error, const char* fullname,
                                const char* hostTarget, uint16_t port, uint16_t txtLength,
                                const unsigned char* txt, void* context)
{
    auto* log = static_cast<Log*>(context);
    onResolve(ref, flags, interfaceIndex, error, fullname, hostTarget, port, txtLength, txt,
              context);
    log->session->forget(ref);
    DNSServiceRefDeallocate(ref);  // inside its own callback
    if (error != kDNSServiceErr_NoError)
        return;
    DNSServiceRef lookup = nullptr;
    if (log->session->track(DNSServiceGetAddrInfo(&lookup, 0, interfaceIndex,
                                                  kDNSServiceProtocol_IPv4, hostTarget, onAddress,
                                                  log->next),
                            lookup) == kDNSServiceErr_NoError)
        log->next->lookup = lookup;
}

void onBrowseThenResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                         DNSServiceErrorType error, const char* name, const char* regtype,
                         const char* domain, void* context)
{
    auto* log = static_cast<Log*>(context);
    onBrowse(ref, flags, interfaceIndex, error, name, regtype, domain, context);
    if (error != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || log->follow != name) {
        return;
    }
    DNSServiceRef resolve = nullptr;
    log->session->track(DNSServiceResolve(&resolve, 0, interfaceIndex, name, regtype, domain,
                                          onResolveThenLookUpAddress, log->next),
                        resolve);
}

bool readableNow(DNSServiceRef ref)
{
    pollfd descriptor{DNSServiceRefSockFD(ref), POLLIN, 0};
    return poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN);
}

int errorCount(const std::vector<BrowseReply>& replies)
{
    return int(std::count_if(replies.begin(), replies.end(),
                             [](const BrowseReply& r) { return r.error != 0; }));
}

// The replies have come to the end of a batch: the last one says no more is coming.
bool batchEnded(const std::vector<BrowseReply>& replies)
{
    return !replies.empty() && !(replies.back().flags & kDNSServiceFlagsMoreComing);
}

// "name in domain." of each answer from the first'th on.
QStringList answersFrom(const std::vector<BrowseReply>& replies, size_t first = 0)
{
    QStringList answers;
    for (size_t i = first; i < replies.size(); ++i) {
        answers << QString::fromStdString(replies[i].name + " in " + replies[i].domain);
    }
    answers.sort();
    return answers;
}

std::set<std::string> txtStrings(const std::string& txt)
{
    std::set<std::string> strings;
    for (size_t at = 0; at < txt.size();) {
        const size_t length = static_cast<unsigned char>(txt[at]);
        strings.insert(txt.substr(at + 1, length));
        at += 1 + length;
    }
    return strings;
}

// avahi-publish processes; each keeps its records published until stopped.
class Publisher {
public:
    Publisher() = default;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    ~Publisher() { stopAll(); }

    void service(const QByteArray& name, const QStringList& txt = {}, const char* type = kType,
                 const char* host = kHost)
    {
        start(QStringList{"-s", "-H", host, QString::fromUtf8(name), type, QString::number(kPort)} +
              txt);
    }
    void serviceInDomain(const QString& name, const QString& domain)
    {
        start({"-s", "-d", domain, "-H", kHost, name, kType, QString::number(kPort)});
    }
    void hostAddress() { start({"-a", "-R", kHost, kHostAddress}); }

    // Waits until the daemon has established everything started so far.
    [[nodiscard]] bool established()
    {
        const auto deadline = Clock::now() + 10s;
        for (Publication& publication : publications_) {
            while (!publication.output.contains("Established")) {
                const bool ended = publication.process->state() == QProcess::NotRunning;
                publication.output += publication.process->readAll();
                if (publication.output.contains("Established"))
                    break;
                if (ended || Clock::now() > deadline) {
                    qWarning() << "avahi-publish" << publication.process->arguments() << "said"
                               << publication.output;
                    return false;
                }
                publication.process->waitForReadyRead(100);
            }
        }
        return true;
    }

    void stopAll()
    {
        for (Publication& publication : publications_) {
            publication.process->terminate();
            publication.process->waitForFinished(3000);
        }
        publications_.clear();
    }

private:
    struct Publication {
        std::unique_ptr<QProcess> process;
        QByteArray output;
    };

    void start(const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start("avahi-publish", arguments);
        process->waitForStarted();
        publications_.push_back({std::move(process), {}});
    }

    std::vector<Publication> publications_;
};

// A client of the daemon of its own beside the back end's: sees when the daemon's domain
// browser says all-for-now, and announces browse domains over multicast DNS.
class SideClient {
public:
    SideClient()
    {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        client_ = avahi_client_new(
            avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
            [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
        avahi_threaded_poll_start(poll_);
    }
    ~SideClient()
    {
        avahi_threaded_poll_stop(poll_);
        if (client_)
            avahi_client_free(client_);  // frees its browsers and entry groups too
        avahi_threaded_poll_free(poll_);
    }
    SideClient(const SideClient&) = delete;
    SideClient& operator=(const SideClient&) = delete;

    bool connected() const { return client_ != nullptr; }

    // A browser of the default browse domains, as the back end makes for a browse of "".
    bool browseDomains()
    {
        avahi_threaded_poll_lock(poll_);
        const bool started =
            avahi_domain_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, nullptr,
                                     AVAHI_DOMAIN_BROWSER_BROWSE, AvahiLookupFlags(0), onDomain,
                                     this) != nullptr;
        avahi_threaded_poll_unlock(poll_);
        return started;
    }
    bool domainBrowserSaidAllForNow() const { return allForNow_; }

    // The record a site's DNS-SD responder announces: b._dns-sd._udp.local. PTR domain.
    bool announceBrowseDomain(const std::string& domain)
    {
        std::vector<uint8_t> rdata;  // the domain in DNS wire form
        for (size_t at = 0; at < domain.size();) {
            const size_t dot = std::min(domain.find('.', at), domain.size());
            rdata.push_back(uint8_t(dot - at));
            rdata.insert(rdata.end(), domain.begin() + long(at), domain.begin() + long(dot));
            at = dot + 1;
        }
        rdata.push_back(0);
        avahi_threaded_poll_lock(poll_);
        AvahiEntryGroup* group = avahi_entry_group_new(
            client_, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {}, nullptr);
        const bool announced = group &&
                               avahi_entry_group_add_record(
                                   group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                   "b._dns-sd._udp.local", AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR,
                                   120, rdata.data(), rdata.size()) == AVAHI_OK &&
                               avahi_entry_group_commit(group) == AVAHI_OK;
        avahi_threaded_poll_unlock(poll_);
        return announced;
    }

private:
    static void onDomain(AvahiDomainBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                         const char*, AvahiLookupResultFlags, void* self)
    {
        if (event == AVAHI_BROWSER_ALL_FOR_NOW)
            static_cast<SideClient*>(self)->allForNow_ = true;
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::atomic<bool> allForNow_ = false;
};

bool daemonRunning() { return QProcess::execute("avahi-daemon", {"--check"}) == 0; }

bool waitForDaemon(bool running)
{
    const auto deadline = Clock::now() + 10s;
    while (daemonRunning() != running) {
        if (Clock::now() > deadline)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// The first interface the daemon can use: up, multicast, not loopback, with an IPv4 address.
QString multicastInterface()
{
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0)
        return {};
    QString name;
    for (ifaddrs* a = addresses; a && name.isEmpty(); a = a->ifa_next) {
        const unsigned required = IFF_UP | IFF_MULTICAST;
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
            (a->ifa_flags & required) == required && !(a->ifa_flags & IFF_LOOPBACK)) {
            name = QString::fromLocal8Bit(a->ifa_name);
        }
    }
    freeifaddrs(addresses);
    return name;
}

}  // namespace

class TestDnssdAvahi : public QObject {
    Q_OBJECT

private:
    QTemporaryDir configDir_;
    QString daemonConfig_;
    QString browseDomainConfig_;  // the same, with a browse domain configured
    QString runningConfig_;
    Publisher publisher_;

    bool stopDaemon()
    {
        QProcess::execute("avahi-daemon", {"--kill"});
        return waitForDaemon(false);
    }

    // A test may stop the daemon that scripts/with-network started; it comes back with the same
    // kind of settings: IPv4 only, one interface, nothing published of its own.
    bool startDaemon(const QString& config = {})
    {
        runningConfig_ = config.isEmpty() ? daemonConfig_ : config;
        QProcess::execute("avahi-daemon", {"-D", "--no-chroot", "--no-drop-root", "--no-rlimits",
                                           "-f", runningConfig_});
        return waitForDaemon(true);
    }

    // Browses until an answer for `name` arrives.
    bool browseFor(Session& session, Log& log, const std::string& name)
    {
        DNSServiceRef ref = nullptr;
        if (session.track(DNSServiceBrowse(&ref, 0, 0, kType, "", onBrowse, &log), ref) !=
            kDNSServiceErr_NoError) {
            return false;
        }
        return session.pumpUntil(
            [&] {
                return std::any_of(log.browse.begin(), log.browse.end(),
                                   [&](const BrowseReply& r) { return r.name == name; });
            },
            5s);
    }

private slots:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("needs root: runs inside scripts/with-network");
        if (qgetenv("OSTREL_PRIVATE_NETWORK") != "1") {
            QSKIP("publishes services and restarts avahi-daemon: run it through ctest, which "
                  "starts it inside scripts/with-network");
        }
        QVERIFY2(daemonRunning(), "no avahi-daemon in the private network");
        const QString interface = multicastInterface();
        QVERIFY2(!interface.isEmpty(), "no multicast interface with an IPv4 address");
        QVERIFY(configDir_.isValid());
        daemonConfig_ = configDir_.filePath("avahi-daemon.conf");
        browseDomainConfig_ = configDir_.filePath("avahi-daemon-browse-domain.conf");
        runningConfig_ = daemonConfig_;
        for (const auto& [path, extra] :
             {std::pair{daemonConfig_, QString()},
              std::pair{browseDomainConfig_, QStringLiteral("browse-domains=%1\n")
                                                 .arg(QString::fromLatin1(kConfiguredDomain))}}) {
            QFile config(path);
            QVERIFY(config.open(QIODevice::WriteOnly));
            config.write(QStringLiteral("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=%1\n"
                                        "ratelimit-interval-usec=0\n%2"
                                        "[wide-area]\nenable-wide-area=no\n"
                                        "[publish]\npublish-workstation=no\npublish-hinfo=no\n")
                             .arg(interface, extra)
                             .toUtf8());
        }
    }

    void cleanup()
    {
        publisher_.stopAll();
        if (runningConfig_ != daemonConfig_)
            QVERIFY(stopDaemon());
        if (!daemonRunning())
            QVERIFY(startDaemon());
    }

    // First, so that the very first start call finds no daemon.
    void startWithoutDaemonFailsAndALaterStartConnects()
    {
        QVERIFY(stopDaemon());
        Session session;
        Log log;
        DNSServiceRef ref = reinterpret_cast<DNSServiceRef>(&log);
        QCOMPARE(DNSServiceBrowse(&ref, 0, 0, kType, "", onBrowse, &log),
                 kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(ref, nullptr);
        QCOMPARE(DNSServiceResolve(&ref, 0, 0, "Mic", kType, "local.", onResolve, &log),
                 kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4, "kivo-020.local.",
                                       onAddress, &log),
                 kDNSServiceErr_ServiceNotRunning);

        const discovery::HostLookup unreachable = discovery::LookUpHostAddress(kHost, 1000);
        QVERIFY(!unreachable);
        QCOMPARE(unreachable.error().errorNumber, kDNSServiceErr_ServiceNotRunning);

        QVERIFY(startDaemon());
        publisher_.service("Back Again");
        QVERIFY(publisher_.established());
        QVERIFY(browseFor(session, log, "Back Again"));
    }

    // What a command-line tool does with a ".local" name its system resolver does not know.
    void hostNameLookupTakesTheDaemonsAnswerOrEndsInTime()
    {
        publisher_.hostAddress();
        QVERIFY(publisher_.established());
        const discovery::HostLookup found = discovery::LookUpHostAddress(kHost, 5000);
        QVERIFY(found);
        QCOMPARE(*found, ::inet_addr(kHostAddress));

        const auto start = Clock::now();
        const discovery::HostLookup missing =
            discovery::LookUpHostAddress("nobody-here.local", 1500);
        QVERIFY(!missing);
        QVERIFY(Clock::now() - start < 3s);
    }

    void browseSetsMoreComingOnAllButTheLastOfABatch()
    {
        const std::set<std::string> ours = {"Batch A", "Batch B", "Batch C"};
        for (const std::string& name : ours)
            publisher_.service(QByteArray::fromStdString(name));
        QVERIFY(publisher_.established());

        Session session;
        Log log;
        DNSServiceRef ref = nullptr;
        QCOMPARE(session.track(DNSServiceBrowse(&ref, 0, 0, kType, "", onBrowse, &log), ref),
                 kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil(
            [&] {
                return !log.browse.empty() &&
                       !(log.browse.back().flags & kDNSServiceFlagsMoreComing);
            },
            5s));

        // The batch may also hold answers the daemon still has cached from earlier tests.
        const size_t batch = log.browse.size();
        std::set<std::string> added;
        for (size_t i = 0; i < batch; ++i) {
            const BrowseReply& reply = log.browse[i];
            QCOMPARE(reply.error, kDNSServiceErr_NoError);
            QCOMPARE(bool(reply.flags & kDNSServiceFlagsMoreComing), i + 1 < batch);
            QCOMPARE(reply.regtype, std::string("_KivoIP-Mic._udp."));
            QCOMPARE(reply.domain, std::string("local."));
            QVERIFY(reply.interfaceIndex != 0);
            if (reply.flags & kDNSServiceFlagsAdd)
                added.insert(reply.name);
        }
        for (const std::string& name : ours)
            QVERIFY2(added.count(name), name.c_str());
        QVERIFY(!readableNow(ref));

        // Services leaving later are answers without the add flag.
        publisher_.stopAll();
        std::set<std::string> removed;
        QVERIFY(session.pumpUntil(
            [&] {
                for (size_t i = batch; i < log.browse.size(); ++i) {
                    if (!(log.browse[i].flags & kDNSServiceFlagsAdd)) {
                        removed.insert(log.browse[i].name);
                    }
                }
                return std::includes(removed.begin(), removed.end(), ours.begin(), ours.end());
            },
            5s));
    }

    void aLoneAnswerWaitsForTheEndOfTheBatch()
    {
        // A type of its own, so no answer cached from other tests comes along.
        constexpr const char* type = "_ostrel-lone._udp";
        publisher_.service("Lone Mic", {}, type);
        QVERIFY(publisher_.established());

        Session session;
        Log log;
        DNSServiceRef ref = nullptr;
        QCOMPARE(session.track(DNSServiceBrowse(&ref, 0, 0, type, "", onBrowse, &log), ref),
                 kDNSServiceErr_NoError);
        // Known at once, but held until the daemon says it has nothing more for now (~1 s).
        pollfd descriptor{DNSServiceRefSockFD(ref), POLLIN, 0};
        QCOMPARE(poll(&descriptor, 1, 300), 0);
        QVERIFY(session.pumpUntil([&] { return !log.browse.empty(); }, 5s));
        QCOMPARE(log.browse.size(), size_t(1));
        QCOMPARE(log.browse[0].name, std::string("Lone Mic"));
        QCOMPARE(log.browse[0].flags, DNSServiceFlags(kDNSServiceFlagsAdd));
    }

    // A browse of the default domains ends its first batch once the daemon has answered all it
    // can for each domain: with a browse of the same domains held beside, its answers are fresh
    // and that is before the domain browser's all-for-now, which comes a second after the
    // daemon first asked the network for browse domains. A domain announced later still gets
    // its browse.
    void firstBatchEndsOnceTheDaemonHasAnswered_data()
    {
        QTest::addColumn<bool>("configured");  // kConfiguredDomain in the daemon's settings
        QTest::addColumn<QStringList>("beside");  // the domains of browses held open beside
        QTest::addColumn<QStringList>("batch");
        QTest::addColumn<QStringList>("announcedLater");  // answers once kAnnouncedDomain is

        const QString here = QStringLiteral("Here Mic in local.");
        const QString site = QStringLiteral("Site Mic in configured.test.");
        QTest::newRow("a browse held beside")
            << false << QStringList{"local."} << QStringList{here} << QStringList{};
        QTest::newRow("none beside")
            << false << QStringList{} << QStringList{here} << QStringList{};
        QTest::newRow("a browse domain configured")
            << true << QStringList{"local.", "configured.test."} << QStringList{here, site}
            << QStringList{};
        QTest::newRow("a browse domain announced late")
            << false << QStringList{"local."} << QStringList{here}
            << QStringList{"Late Mic in announced.test."};
    }

    void firstBatchEndsOnceTheDaemonHasAnswered()
    {
        QFETCH(bool, configured);
        QFETCH(QStringList, beside);
        QFETCH(QStringList, batch);
        QFETCH(QStringList, announcedLater);
        // A daemon of its own for each row: nothing cached or asked for by earlier browses.
        QVERIFY(stopDaemon());
        QVERIFY(startDaemon(configured ? browseDomainConfig_ : daemonConfig_));
        publisher_.service("Here Mic");
        publisher_.serviceInDomain("Site Mic", kConfiguredDomain);
        publisher_.serviceInDomain("Late Mic", kAnnouncedDomain);
        QVERIFY(publisher_.established());

        // Held beside until the daemon has said all-for-now to each: from then on it answers a
        // new browse of the same domain at once.
        Session session;
        std::vector<Log> besideLogs(size_t(beside.size()));
        for (qsizetype i = 0; i < beside.size(); ++i) {
            DNSServiceRef ref = nullptr;
            QCOMPARE(
                session.track(DNSServiceBrowse(&ref, 0, 0, kType, beside[i].toUtf8().constData(),
                                               onBrowse, &besideLogs[size_t(i)]),
                              ref),
                kDNSServiceErr_NoError);
        }
        QVERIFY(session.pumpUntil(
            [&] {
                return std::all_of(besideLogs.begin(), besideLogs.end(),
                                   [](const Log& l) { return batchEnded(l.browse); });
            },
            5s));

        SideClient side;
        QVERIFY(side.connected());
        Log log;
        DNSServiceRef ref = nullptr;
        QCOMPARE(session.track(DNSServiceBrowse(&ref, 0, 0, kType, "", onBrowse, &log), ref),
                 kDNSServiceErr_NoError);
        QVERIFY(side.browseDomains());
        QVERIFY(session.pumpUntil([&] { return batchEnded(log.browse); }, 5s));
        if (!beside.isEmpty()) {
            QVERIFY2(!side.domainBrowserSaidAllForNow(),
                     "the batch waited for the domain browser's all-for-now");
        }
        QCOMPARE(answersFrom(log.browse), batch);
        QCOMPARE(errorCount(log.browse), 0);

        if (announcedLater.isEmpty())
            return;
        const size_t batchSize = log.browse.size();
        QVERIFY(side.announceBrowseDomain(kAnnouncedDomain));
        QVERIFY(session.pumpUntil([&] { return log.browse.size() > batchSize; }, 5s));
        QCOMPARE(answersFrom(log.browse, batchSize), announcedLater);
        QCOMPARE(log.browse.back().flags, DNSServiceFlags(kDNSServiceFlagsAdd));
    }

    void namesComeThroughExactly_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("fullname");
        QTest::newRow("spaces") << QByteArray("Mic 020  Front")
                                << QByteArray("Mic\\032020\\032\\032Front._KivoIP-Mic._udp.local.");
        QTest::newRow("dots") << QByteArray("Hall.B v2.1")
                              << QByteArray("Hall\\.B\\032v2\\.1._KivoIP-Mic._udp.local.");
        QTest::newRow("backslash")
            << QByteArray("Back\\slash") << QByteArray("Back\\\\slash._KivoIP-Mic._udp.local.");
        QTest::newRow("utf-8") << QByteArray("Küche Mikrofon ☃")
                               << QByteArray("Küche\\032Mikrofon\\032☃._KivoIP-Mic._udp.local.");
        QTest::newRow("longest label")
            << QByteArray(63, 'm') << QByteArray(63, 'm') + "._KivoIP-Mic._udp.local.";
    }
    void namesComeThroughExactly()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, fullname);
        publisher_.service(name);
        publisher_.hostAddress();
        QVERIFY(publisher_.established());

        Session session;
        Log browseLog;
        QVERIFY(browseFor(session, browseLog, name.toStdString()));
        const auto found =
            std::find_if(browseLog.browse.begin(), browseLog.browse.end(),
                         [&](const BrowseReply& r) { return r.name == name.toStdString(); });

        // Resolve with the browse answer exactly as given, trailing dots included.
        Log resolveLog;
        DNSServiceRef ref = nullptr;
        QCOMPARE(session.track(DNSServiceResolve(&ref, 0, found->interfaceIndex,
                                                 found->name.c_str(), found->regtype.c_str(),
                                                 found->domain.c_str(), onResolve, &resolveLog),
                               ref),
                 kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil([&] { return !resolveLog.resolve.empty(); }, 5s));
        QCOMPARE(resolveLog.resolve[0].error, kDNSServiceErr_NoError);
        QCOMPARE(QByteArray::fromStdString(resolveLog.resolve[0].fullname), fullname);
    }

    void resolveThenAddressLookup()
    {
        publisher_.service("Mic 020", {"model=KM-20", "fw=1.1.5"});
        publisher_.hostAddress();
        QVERIFY(publisher_.established());

        Session session;
        Log resolveLog;
        DNSServiceRef resolve = nullptr;
        QCOMPARE(session.track(DNSServiceResolve(&resolve, 0, 0, "Mic 020", kType, "", onResolve,
                                                 &resolveLog),
                               resolve),
                 kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil([&] { return !resolveLog.resolve.empty(); }, 5s));
        const ResolveReply service = resolveLog.resolve[0];
        QCOMPARE(service.error, kDNSServiceErr_NoError);
        QCOMPARE(service.hostTarget, std::string("kivo-020.local."));
        QCOMPARE(service.port, kPort);
        QCOMPARE(txtStrings(service.txt), (std::set<std::string>{"model=KM-20", "fw=1.1.5"}));
        QVERIFY(service.interfaceIndex != 0);

        Log addressLog;
        DNSServiceRef lookup = nullptr;
        QCOMPARE(session.track(DNSServiceGetAddrInfo(
                                   &lookup, 0, service.interfaceIndex, kDNSServiceProtocol_IPv4,
                                   service.hostTarget.c_str(), onAddress, &addressLog),
                               lookup),
                 kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil([&] { return !addressLog.address.empty(); }, 5s));
        const AddressReply address = addressLog.address[0];
        QCOMPARE(address.error, kDNSServiceErr_NoError);
        QVERIFY(address.flags & kDNSServiceFlagsAdd);
        QCOMPARE(address.hostname, std::string("kivo-020.local."));
        QCOMPARE(address.ipv4, std::optional<std::string>(kHostAddress));

        // Both are one-shot: nothing more comes.
        QVERIFY(session.pumpFor(500ms));
        QCOMPARE(resolveLog.resolve.size(), size_t(1));
        QCOMPARE(addressLog.address.size(), size_t(1));
    }

    // A resolve asks for the host's address too, and a lookup started in its reply for the host
    // it names, as discovery starts it, is answered with that address as it starts, without
    // asking the daemon again. A host without an address is a resolve that times out (a host of
    // its own, so that no cached address of an earlier test answers).
    void lookupInTheResolveReply_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("withAddress");
        QTest::newRow("host with an address") << QByteArray(kHost) << true;
        QTest::newRow("host without an address") << QByteArray("kivo-bare.local") << false;
    }

    void lookupInTheResolveReply()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, withAddress);
        publisher_.service("Mic 020", {}, kType, host.constData());
        if (withAddress)
            publisher_.hostAddress();
        QVERIFY(publisher_.established());

        Session session;
        Log addressLog;
        Log resolveLog;
        resolveLog.session = &session;
        resolveLog.next = &addressLog;
        DNSServiceRef resolve = nullptr;
        QCOMPARE(session.track(DNSServiceResolve(&resolve, 0, 0, "Mic 020", kType, "",
                                                 onResolveThenLookUpAddress, &resolveLog),
                               resolve),
                 kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil([&] { return !resolveLog.resolve.empty(); }, kLookupTimeout));
        QCOMPARE(resolveLog.resolve.size(), size_t(1));
        if (!withAddress) {
            QCOMPARE(resolveLog.resolve[0].error, kDNSServiceErr_Timeout);
            QVERIFY(session.pumpFor(500ms));
            QVERIFY(addressLog.address.empty());
            return;
        }
        QCOMPARE(resolveLog.resolve[0].error, kDNSServiceErr_NoError);
        QCOMPARE(resolveLog.resolve[0].hostTarget, host.toStdString() + ".");
        QVERIFY2(addressLog.lookup && readableNow(addressLog.lookup),
                 "the lookup's answer was not waiting as it started");
        QVERIFY(session.pumpFor(500ms));
        QCOMPARE(addressLog.address.size(), size_t(1));
        const AddressReply& address = addressLog.address[0];
        QCOMPARE(address.error, kDNSServiceErr_NoError);
        QVERIFY(address.flags & kDNSServiceFlagsAdd);
        QCOMPARE(address.hostname, std::string("kivo-020.local."));
        QCOMPARE(address.ipv4, std::optional<std::string>(kHostAddress));
    }

    void unansweredLookupsGiveOneTimeoutEach()
    {
        Session session;
        Log resolveLog;
        Log addressLog;
        DNSServiceRef resolve = nullptr;
        DNSServiceRef lookup = nullptr;
        QCOMPARE(session.track(DNSServiceResolve(&resolve, 0, 0, "Nobody", kType, "local.",
                                                 onResolve, &resolveLog),
                               resolve),
                 kDNSServiceErr_NoError);
        QCOMPARE(session.track(DNSServiceGetAddrInfo(&lookup, 0, 0, kDNSServiceProtocol_IPv4,
                                                     "nobody-here.local.", onAddress, &addressLog),
                               lookup),
                 kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil(
            [&] { return !resolveLog.resolve.empty() && !addressLog.address.empty(); },
            kLookupTimeout));
        QVERIFY(session.pumpFor(1s));

        QCOMPARE(resolveLog.resolve.size(), size_t(1));
        QCOMPARE(resolveLog.resolve[0].error, kDNSServiceErr_Timeout);
        QCOMPARE(addressLog.address.size(), size_t(1));
        QCOMPARE(addressLog.address[0].error, kDNSServiceErr_Timeout);
        QCOMPARE(addressLog.address[0].ipv4, std::nullopt);
    }

    void browseWithoutAnswersDeliversNothing()
    {
        Session session;
        Log log;
        DNSServiceRef ref = nullptr;
        QCOMPARE(session.track(DNSServiceBrowse(&ref, 0, 0, kType, "local.", onBrowse, &log), ref),
                 kDNSServiceErr_NoError);

        // Nothing queued: ProcessResult returns at once without a callback.
        const auto before = Clock::now();
        QCOMPARE(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
        QVERIFY(Clock::now() - before < 100ms);
        QVERIFY(log.browse.empty());

        // Past the daemon's "all for now" (about 1 s): still nothing.
        pollfd descriptor{DNSServiceRefSockFD(ref), POLLIN, 0};
        QCOMPARE(poll(&descriptor, 1, 2500), 0);
        QVERIFY(log.browse.empty());
    }

    void callbacksMayStartAndDeallocateOperations()
    {
        publisher_.service("Chained Mic");
        publisher_.hostAddress();
        QVERIFY(publisher_.established());

        Session session;
        Log addressLog;
        Log resolveLog;
        Log browseLog;
        browseLog.session = resolveLog.session = &session;
        browseLog.next = &resolveLog;
        browseLog.follow = "Chained Mic";
        resolveLog.next = &addressLog;
        DNSServiceRef browse = nullptr;
        QCOMPARE(session.track(
                     DNSServiceBrowse(&browse, 0, 0, kType, "", onBrowseThenResolve, &browseLog),
                     browse),
                 kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil([&] { return !addressLog.address.empty(); }, 10s));
        QCOMPARE(resolveLog.resolve.size(), size_t(1));
        QCOMPARE(addressLog.address[0].ipv4, std::optional<std::string>(kHostAddress));
    }

    // With the daemon hung (stopped: it keeps its bus name and answers nothing), every start and
    // end returns at once; one that waited for the daemon would end in the bus's 25 s time-out
    // and an error. An operation ended before the daemon heard of it never reports, and it
    // keeps no other from reporting; the rest are answered once the daemon goes on.
    void startsAndEndsDoNotWaitForTheDaemon()
    {
        publisher_.service("Mic 020");
        publisher_.hostAddress();
        QVERIFY(publisher_.established());

        Session session;
        Log browseLog;
        QVERIFY(browseFor(session, browseLog, "Mic 020"));  // connected, answers at hand
        Log endedLog;
        Log resolveLog;
        Log addressLog;
        DNSServiceRef ended = nullptr;
        DNSServiceRef resolve = nullptr;
        DNSServiceRef lookup = nullptr;
        {
            testrig::StoppedDaemon stopped;
            QVERIFY(stopped.Stopped());
            QCOMPARE(DNSServiceResolve(&ended, 0, 0, "Mic 020", kType, "", onResolve, &endedLog),
                     kDNSServiceErr_NoError);
            DNSServiceRefDeallocate(ended);
            QCOMPARE(session.track(DNSServiceResolve(&resolve, 0, 0, "Mic 020", kType, "",
                                                     onResolve, &resolveLog),
                                   resolve),
                     kDNSServiceErr_NoError);
            QCOMPARE(session.track(DNSServiceGetAddrInfo(&lookup, 0, 0, kDNSServiceProtocol_IPv4,
                                                         kHost, onAddress, &addressLog),
                                   lookup),
                     kDNSServiceErr_NoError);
            QVERIFY(session.pumpFor(300ms));
            QVERIFY(resolveLog.resolve.empty() && addressLog.address.empty());
        }
        QVERIFY(session.pumpUntil(
            [&] { return !resolveLog.resolve.empty() && !addressLog.address.empty(); }, 10s));
        QCOMPARE(resolveLog.resolve[0].error, kDNSServiceErr_NoError);
        QCOMPARE(resolveLog.resolve[0].hostTarget, std::string("kivo-020.local."));
        QCOMPARE(addressLog.address[0].error, kDNSServiceErr_NoError);
        QCOMPARE(addressLog.address[0].ipv4, std::optional<std::string>(kHostAddress));
        QVERIFY(endedLog.resolve.empty());
    }

    // A browse of one domain started while a browse of the type that covers it has had its
    // answers is told them at once: here while the daemon is hung, so they cannot be its own
    // browser's. That browser, once the daemon goes on, names the same instances, and nothing is
    // told twice; an instance withdrawn later is still told.
    void aBrowseIsToldWhatALiveBrowseOfItsDomainKnows()
    {
        // A type of its own, so no answer cached from other tests comes along.
        constexpr const char* type = "_ostrel-ahead._udp";
        for (const char* name : {"Mic A", "Mic B", "Mic C"})
            publisher_.service(name, {}, type);
        QVERIFY(publisher_.established());

        Session session;
        Log coverLog;
        DNSServiceRef cover = nullptr;
        QCOMPARE(
            session.track(DNSServiceBrowse(&cover, 0, 0, type, "", onBrowse, &coverLog), cover),
            kDNSServiceErr_NoError);
        QVERIFY(session.pumpUntil(
            [&] { return batchEnded(coverLog.browse) && coverLog.browse.size() == 3; }, 5s));
        const QStringList known = answersFrom(coverLog.browse);
        Log log;
        DNSServiceRef ref = nullptr;
        {
            testrig::StoppedDaemon stopped;
            QVERIFY(stopped.Stopped());
            QCOMPARE(session.track(DNSServiceBrowse(&ref, 0, coverLog.browse[0].interfaceIndex,
                                                    type, "local.", onBrowse, &log),
                                   ref),
                     kDNSServiceErr_NoError);
            QVERIFY(session.pumpUntil([&] { return batchEnded(log.browse); }, 3s));
            QCOMPARE(answersFrom(log.browse), known);
        }
        QVERIFY(session.pumpFor(1s));
        QCOMPARE(answersFrom(log.browse), known);
        QCOMPARE(errorCount(log.browse), 0);

        publisher_.stopAll();
        QVERIFY(session.pumpUntil([&] { return log.browse.size() == 6; }, 5s));
        for (size_t i = 3; i < log.browse.size(); ++i)
            QCOMPARE(log.browse[i].flags & kDNSServiceFlagsAdd, 0u);
    }

    void deallocateWithQueuedRepliesIsClean()
    {
        for (const char* name : {"Mic A", "Mic B", "Mic C"})
            publisher_.service(name);
        QVERIFY(publisher_.established());

        Log log;
        DNSServiceRef ref = nullptr;
        QCOMPARE(DNSServiceBrowse(&ref, 0, 0, kType, "", onBrowse, &log), kDNSServiceErr_NoError);
        pollfd descriptor{DNSServiceRefSockFD(ref), POLLIN, 0};
        QCOMPARE(poll(&descriptor, 1, 5000), 1);
        DNSServiceRefDeallocate(ref);
        QVERIFY(log.browse.empty());

        // Operations deallocated at every stage while the daemon keeps sending; a stray
        // callback or a use after free shows up here under the sanitizers.
        for (int round = 0; round < 30; ++round) {
            Session session;
            DNSServiceRef browse = nullptr;
            DNSServiceRef resolve = nullptr;
            QCOMPARE(
                session.track(DNSServiceBrowse(&browse, 0, 0, kType, "", onBrowse, &log), browse),
                kDNSServiceErr_NoError);
            QCOMPARE(session.track(
                         DNSServiceResolve(&resolve, 0, 0, "Mic A", kType, "", onResolve, &log),
                         resolve),
                     kDNSServiceErr_NoError);
            QVERIFY(session.pumpFor(std::chrono::milliseconds(round * 2)));
        }
        publisher_.service("Mic D");
        QVERIFY(publisher_.established());
        QThread::msleep(500);
    }

    void daemonGoneGivesEachLiveOperationOneError()
    {
        publisher_.service("Mic A");
        QVERIFY(publisher_.established());

        Session session;
        Log browseLog;
        Log resolveLog;
        Log addressLog;
        DNSServiceRef browse = nullptr;
        DNSServiceRef resolve = nullptr;
        DNSServiceRef lookup = nullptr;
        QCOMPARE(
            session.track(DNSServiceBrowse(&browse, 0, 0, kType, "", onBrowse, &browseLog), browse),
            kDNSServiceErr_NoError);
        QCOMPARE(session.track(
                     DNSServiceResolve(&resolve, 0, 0, "Nobody", kType, "", onResolve, &resolveLog),
                     resolve),
                 kDNSServiceErr_NoError);
        QCOMPARE(session.track(DNSServiceGetAddrInfo(&lookup, 0, 0, kDNSServiceProtocol_IPv4,
                                                     "nobody-here.local.", onAddress, &addressLog),
                               lookup),
                 kDNSServiceErr_NoError);
        QVERIFY(stopDaemon());

        QVERIFY(session.pumpUntil(
            [&] {
                return errorCount(browseLog.browse) > 0 && !resolveLog.resolve.empty() &&
                       !addressLog.address.empty();
            },
            3s));
        QVERIFY(session.pumpFor(1s));
        QCOMPARE(errorCount(browseLog.browse), 1);
        QCOMPARE(browseLog.browse.back().error, kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(resolveLog.resolve.size(), size_t(1));
        QCOMPARE(resolveLog.resolve[0].error, kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(addressLog.address.size(), size_t(1));
        QCOMPARE(addressLog.address[0].error, kDNSServiceErr_ServiceNotRunning);

        // The next start finds no daemon; once it is back, a start connects again.
        DNSServiceRef again = nullptr;
        QCOMPARE(DNSServiceBrowse(&again, 0, 0, kType, "", onBrowse, &browseLog),
                 kDNSServiceErr_ServiceNotRunning);
        QVERIFY(startDaemon());
        QCOMPARE(
            session.track(DNSServiceBrowse(&again, 0, 0, kType, "", onBrowse, &browseLog), again),
            kDNSServiceErr_NoError);
    }

    void nullReferencesAreHandled()
    {
        QCOMPARE(DNSServiceRefSockFD(nullptr), -1);
        QCOMPARE(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadReference);
        DNSServiceRefDeallocate(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestDnssdAvahi)
#include "test_dnssd_avahi.moc"
