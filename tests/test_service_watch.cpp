// The service watch of watch and the exporter against the scripted DNS-SD back end: each
// instance followed from its announcement to its address, goodbyes, the daemon going away, and
// the bound on lookups under way at once.
#include "dnssd/dnssd_fake.h"
#include "discovery/service_watch.h"

#include <QTest>

#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

using discovery::ServiceKey;
using dnssd_fake::Kind;

namespace {

constexpr DNSServiceFlags kAdd = kDNSServiceFlagsAdd;
const char* kType = "_KivoIP-Mic._udp.";
const char* kDomain = "local.";
constexpr uint32_t kInterface = 2;

struct Arrival {
    std::string name, host;
    uint32_t address;
    bool operator==(const Arrival&) const = default;
};

class RecordingHost : public discovery::ServiceWatchHost {
public:
    std::multiset<int> watched;
    std::vector<Arrival> arrivals;
    std::vector<std::string> left;
    std::vector<DNSServiceErrorType> lost;

    void WatchSocket(int socket) override { watched.insert(socket); }
    void StopWatchingSocket(int socket) override
    {
        QVERIFY(watched.count(socket) > 0);
        watched.erase(watched.find(socket));
    }
    void ServiceArrived(const ServiceKey& key, const std::string& hostName,
                        uint32_t address) override
    {
        arrivals.push_back({key.name, hostName, address});
    }
    void ServiceLeft(const ServiceKey& key) override { left.push_back(key.name); }
    void DaemonLost(const control::Failure& failure) override
    {
        lost.push_back(failure.errorNumber);
    }
};

uint32_t HostOrder(const char* dotted)
{
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return ntohl(address.s_addr);
}

struct Harness {
    RecordingHost host;
    discovery::ServiceWatch watch{host, "_KivoIP-Mic._udp"};

    // Takes every reply queued for the operation, as the host does when its socket is readable.
    void Deliver(size_t op)
    {
        const int socket = DNSServiceRefSockFD(dnssd_fake::Operations().at(op).ref);
        for (int i = 0; i < 100 && dnssd_fake::PendingReplies(op) > 0; ++i)
            watch.Process(socket);
    }
    void Announce(const std::string& name, DNSServiceFlags flags = kAdd)
    {
        dnssd_fake::QueueBrowseReply(0, flags, kInterface, 0, name, kType, kDomain);
        Deliver(0);
    }
    void Resolve(size_t op, const std::string& host, DNSServiceErrorType error = 0)
    {
        dnssd_fake::QueueResolveReply(op, 0, kInterface, error, "x._KivoIP-Mic._udp.local.", host,
                                      htons(39030));
        Deliver(op);
    }
    void Address(size_t op, const std::string& host, const char* address)
    {
        dnssd_fake::QueueAddrReply(op, kAdd, kInterface, 0, host, address);
        Deliver(op);
    }
    // The live operation of a kind started for the name (instance or host).
    static size_t LiveFor(Kind kind, const std::string& name)
    {
        const auto& operations = dnssd_fake::Operations();
        for (size_t i = 0; i < operations.size(); ++i)
            if (operations[i].kind == kind && operations[i].name == name &&
                !operations[i].deallocated)
                return i;
        return operations.size();
    }
    // The operations of a kind still live, in start order.
    static std::vector<size_t> Live(Kind kind)
    {
        std::vector<size_t> live;
        const auto& operations = dnssd_fake::Operations();
        for (size_t i = 0; i < operations.size(); ++i)
            if (operations[i].kind == kind && !operations[i].deallocated)
                live.push_back(i);
        return live;
    }
};

}  // namespace

class ServiceWatchTest : public QObject {
    Q_OBJECT
private slots:
    void init() { dnssd_fake::Reset(); }
    void cleanup() { dnssd_fake::Reset(); }

    // Announced, resolved on the interface it was announced on, looked up over IPv4: arrived,
    // with every lookup ended and only the browse's socket still watched.
    void followsAnInstanceToItsAddress()
    {
        Harness h;
        QVERIFY(h.watch.Restart());
        h.Announce("Ceiling 1");
        QCOMPARE(dnssd_fake::Operations().at(1).kind, Kind::Resolve);
        QCOMPARE(dnssd_fake::Operations().at(1).interfaceIndex, kInterface);
        QCOMPARE(dnssd_fake::Operations().at(1).name, std::string("Ceiling 1"));
        h.Resolve(1, "kivo-1.local.");
        QCOMPARE(dnssd_fake::Operations().at(2).kind, Kind::GetAddrInfo);
        QCOMPARE(dnssd_fake::Operations().at(2).protocol, kDNSServiceProtocol_IPv4);
        h.Address(2, "kivo-1.local.", "192.0.2.20");
        QVERIFY((h.host.arrivals ==
                 std::vector<Arrival>{{"Ceiling 1", "kivo-1.local.", HostOrder("192.0.2.20")}}));
        QCOMPARE(dnssd_fake::LiveOperationCount(), 1);
        QCOMPARE(h.host.watched.size(), size_t(1));
        // A second announcement of the same instance starts nothing new.
        h.Announce("Ceiling 1");
        QCOMPARE(dnssd_fake::LiveOperationCount(), 1);
    }

    // A goodbye is told at once, also for an instance still being looked up, whose lookup ends.
    void goodbyesAreTold_data()
    {
        QTest::addColumn<int>("stages");  // answers before the goodbye: resolve, address
        QTest::newRow("arrived") << 2;
        QTest::newRow("while its address is looked up") << 1;
        QTest::newRow("while it is resolved") << 0;
    }

    void goodbyesAreTold()
    {
        QFETCH(int, stages);
        Harness h;
        QVERIFY(h.watch.Restart());
        h.Announce("Table 2");
        if (stages >= 1)
            h.Resolve(1, "kivo-2.local.");
        if (stages >= 2)
            h.Address(2, "kivo-2.local.", "192.0.2.21");
        h.Announce("Table 2", 0);
        QCOMPARE(h.host.left, std::vector<std::string>{"Table 2"});
        QCOMPARE(dnssd_fake::LiveOperationCount(), 1);
        QCOMPARE(h.host.watched.size(), size_t(1));
        // A goodbye of an instance never announced says nothing.
        h.Announce("Table 3", 0);
        QCOMPARE(h.host.left.size(), size_t(1));
    }

    // The daemon refusing the browse, or a browse reply carrying an error: told once, every
    // operation ended and no socket left watched; Restart browses again.
    void theDaemonGoingAwayEndsEverything()
    {
        Harness h;
        dnssd_fake::FailNextStart(Kind::Browse, kDNSServiceErr_ServiceNotRunning);
        QVERIFY(!h.watch.Restart());
        QCOMPARE(h.host.lost, std::vector<DNSServiceErrorType>{kDNSServiceErr_ServiceNotRunning});
        QVERIFY(!h.watch.Browsing());

        QVERIFY(h.watch.Restart());
        const size_t browse = Harness::Live(Kind::Browse).at(0);
        dnssd_fake::QueueBrowseReply(browse, kAdd, kInterface, 0, "Ceiling 4", kType, kDomain);
        h.Deliver(browse);
        dnssd_fake::QueueBrowseReply(browse, 0, 0, kDNSServiceErr_ServiceNotRunning, "", "", "");
        h.Deliver(browse);
        QCOMPARE(h.host.lost.size(), size_t(2));
        QCOMPARE(dnssd_fake::LiveOperationCount(), 0);
        QVERIFY(h.host.watched.empty());
        QVERIFY(!h.watch.Browsing());
    }

    // A one-off pass is whole only once the browse has given its batch (a reply without "more
    // coming") and every instance has been followed to its end, however its lookups ended.
    // Steps: m Ceiling 1 announced with more coming, l Ceiling 2 announced as the batch's last,
    // r Ceiling 1 resolved, a its address found, f Ceiling 2's resolve failed.
    void settlesOnceEveryAnswerIsFollowed_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("settled");
        QTest::newRow("nothing announced") << "" << false;
        QTest::newRow("the batch not ended") << "mra" << false;
        QTest::newRow("a resolve under way") << "mlra" << false;
        QTest::newRow("an address lookup under way") << "mlrf" << false;
        QTest::newRow("every instance followed") << "mlraf" << true;
    }

    void settlesOnceEveryAnswerIsFollowed()
    {
        QFETCH(QString, steps);
        QFETCH(bool, settled);
        Harness h;
        QVERIFY(h.watch.Restart());
        for (const QChar step : steps) {
            switch (step.toLatin1()) {
            case 'm': h.Announce("Ceiling 1", kAdd | kDNSServiceFlagsMoreComing); break;
            case 'l': h.Announce("Ceiling 2"); break;
            case 'r':
                h.Resolve(Harness::LiveFor(Kind::Resolve, "Ceiling 1"), "kivo-1.local.");
                break;
            case 'a':
                h.Address(Harness::LiveFor(Kind::GetAddrInfo, "kivo-1.local."), "kivo-1.local.",
                          "192.0.2.20");
                break;
            case 'f':
                h.Resolve(Harness::LiveFor(Kind::Resolve, "Ceiling 2"), "", kDNSServiceErr_Timeout);
                break;
            }
        }
        QCOMPARE(h.watch.Settled(), settled);
    }

    // A resolve or address lookup saying that the daemon is gone ends everything at once, told
    // once: the pass that waits for its last lookup must not take it for the end.
    void theDaemonGoneAsALookupSaysIt_data()
    {
        QTest::addColumn<bool>("resolved");  // the daemon goes during the address lookup
        QTest::newRow("during the resolve") << false;
        QTest::newRow("during the address lookup") << true;
    }

    void theDaemonGoneAsALookupSaysIt()
    {
        QFETCH(bool, resolved);
        Harness h;
        QVERIFY(h.watch.Restart());
        h.Announce("Ceiling 5");
        const size_t resolve = Harness::LiveFor(Kind::Resolve, "Ceiling 5");
        if (resolved) {
            h.Resolve(resolve, "kivo-5.local.");
            dnssd_fake::QueueAddrReply(Harness::LiveFor(Kind::GetAddrInfo, "kivo-5.local."), 0,
                                       kInterface, kDNSServiceErr_ServiceNotRunning, "", "");
            h.Deliver(Harness::LiveFor(Kind::GetAddrInfo, "kivo-5.local."));
        } else {
            h.Resolve(resolve, "", kDNSServiceErr_ServiceNotRunning);
        }
        QCOMPARE(h.host.lost, std::vector<DNSServiceErrorType>{kDNSServiceErr_ServiceNotRunning});
        QVERIFY(!h.watch.Settled());
        QVERIFY(!h.watch.Browsing());
        QCOMPARE(dnssd_fake::LiveOperationCount(), 0);
        QVERIFY(h.host.watched.empty());
    }

    // At most 64 resolves and lookups at once, so that a large fleet stays within the daemon's
    // objects per client; each one that ends starts the next instance waiting, and an instance
    // that leaves before its turn is never resolved.
    void lookupsUnderWayAreBounded()
    {
        Harness h;
        QVERIFY(h.watch.Restart());
        for (int i = 0; i < 100; ++i)
            h.Announce("Ceiling " + std::to_string(i));
        QCOMPARE(Harness::Live(Kind::Resolve).size(), size_t(64));
        h.Announce("Ceiling 99", 0);  // waiting for its turn
        const size_t first = Harness::Live(Kind::Resolve).at(0);
        h.Resolve(first, "kivo-0.local.", kDNSServiceErr_Timeout);  // ends without a lookup
        QCOMPARE(Harness::Live(Kind::Resolve).size(), size_t(64));
        for (size_t op : Harness::Live(Kind::Resolve))
            h.Resolve(op, "kivo.local.", kDNSServiceErr_Timeout);
        for (size_t op : Harness::Live(Kind::Resolve))
            h.Resolve(op, "kivo.local.", kDNSServiceErr_Timeout);
        QVERIFY(Harness::Live(Kind::Resolve).empty());
        std::set<std::string> resolved;
        for (const dnssd_fake::Operation& operation : dnssd_fake::Operations())
            if (operation.kind == Kind::Resolve)
                resolved.insert(operation.name);
        QCOMPARE(resolved.size(), size_t(99));
        QVERIFY(!resolved.count("Ceiling 99"));
    }
};

QTEST_GUILESS_MAIN(ServiceWatchTest)
#include "test_service_watch.moc"
