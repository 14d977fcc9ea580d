// The discovery engine against the scripted DNS-SD back end: real descriptors, real polling.
#include "app/status_texts.h"
#include "discovery/device_table.h"
#include "discovery/discovery_engine.h"
#include "dnssd/dnssd_fake.h"

#include <QTest>

#include <arpa/inet.h>
#include <net/if.h>

#include <functional>
#include <set>

using namespace discovery;
using dnssd_fake::Kind;

namespace {

constexpr DNSServiceFlags kAdd = kDNSServiceFlagsAdd;
constexpr DNSServiceFlags kMore = kDNSServiceFlagsMoreComing;
const char* kType = "_KivoIP-Mic._udp.";
const char* kDomain = "local.";

// Records what the engine tells and what it asks of its event source.
class RecordingHost : public DiscoveryEvents, public DiscoveryEventSource {
public:
    QStringList statuses;
    QList<DNSServiceErrorType> failures;
    QStringList traces;
    bool timerRunning = false;
    int refreshes = 0;
    std::multiset<int> watched;
    QList<DNSServiceErrorType> replyErrors;
    void WatchSocket(int socket) override { watched.insert(socket); }
    void StopWatchingSocket(int socket) override
    {
        QVERIFY(watched.count(socket) > 0);
        watched.erase(watched.find(socket));
    }
    void ReportReplyError(const control::Failure& failure) override
    {
        replyErrors << failure.errorNumber;
    }
    // The status line and the trace as the window words them.
    void PassReached(discovery::PassStage stage) override
    {
        statuses << ostrel::PassStageText(stage);
    }
    void TraceStep(const discovery::DiscoveryStep& step) override
    {
        traces << ostrel::DiscoveryStepText(step);
    }
    void DiscoveryFailed(const control::Failure& failure) override
    {
        statuses << ostrel::DiscoveryFailedText(failure);
        failures << failure.errorNumber;
    }
    void StartDiscoveryTimer() override { timerRunning = true; }
    void StopDiscoveryTimer() override { timerRunning = false; }
    void RefreshDeviceList() override { ++refreshes; }
};

uint32_t Loopback() { return if_nametoindex("lo"); }

// Ticks until the pass is done or nothing more happens.
void Tick(DiscoveryEngine& engine, int ticks = 1)
{
    for (int i = 0; i < ticks; ++i)
        engine.PollDiscovery();
}

QStringList Listed(const DeviceTable& table)
{
    QStringList out;
    for (unsigned i = 0; i < table.Count(); ++i)
        out << table.AddressText(int(i)) + " " + table.HostName(int(i));
    return out;
}

// Drives one device from the first-level answer to its address; returns nothing, leaves the
// reply chain queued operation by operation.
struct Harness {
    DeviceTable table;
    RecordingHost host;
    DiscoveryEngine engine{table, host, host};

    // Answers the newest operation (which must be of `kind`) and ticks once.
    void AnswerBrowse(size_t op, const char* name, uint32_t interfaceIndex = Loopback(),
                      DNSServiceFlags flags = kAdd)
    {
        dnssd_fake::QueueBrowseReply(op, flags, interfaceIndex, 0, name, kType, kDomain);
    }
    void Resolve(size_t op, const char* host, uint32_t interfaceIndex = Loopback(),
                 DNSServiceFlags flags = 0, DNSServiceErrorType error = 0)
    {
        dnssd_fake::QueueResolveReply(op, flags, interfaceIndex, error, "x._KivoIP-Mic._udp.local.",
                                      host, htons(39030));
    }
    void Address(size_t op, const char* host, const char* address, DNSServiceFlags flags = kAdd,
                 DNSServiceErrorType error = 0)
    {
        dnssd_fake::QueueAddrReply(op, flags, Loopback(), error, host, address);
    }

    // Starts a pass whose first browse answers 70 times, on 70 interfaces: 70 second-level
    // browses, registered after the first browse (the registry's order: browses 1 to 70).
    void StartSeventyBrowses()
    {
        engine.StartDiscovery();
        for (int i = 0; i < 70; ++i)
            AnswerBrowse(0, "Overvox", uint32_t(5000 + i), i + 1 < 70 ? kAdd | kMore : kAdd);
        Tick(engine, 7);
    }

    // Starts a pass and takes one device through its first `stages` answers (browse, instance
    // browse, resolve, address at 127.0.0.20), a tick after each.
    void FollowOneDevice(const char* name, const char* host, int stages)
    {
        engine.StartDiscovery();
        const std::function<void()> answers[] = {
            [&] { AnswerBrowse(0, name); },
            [&] { AnswerBrowse(1, name); },
            [&] { Resolve(2, host); },
            [&] { Address(3, host, "127.0.0.20"); },
        };
        for (int stage = 0; stage < stages; ++stage) {
            answers[stage]();
            Tick(engine);
        }
    }
};

}  // namespace

class DiscoveryEngineTest : public QObject {
    Q_OBJECT
private slots:
    void init() { dnssd_fake::Reset(); }
    void cleanup() { dnssd_fake::Reset(); }

    void fullChainListsTheDevice();
    void repeatedAnswersListEachAddressOnce();
    void sameAddressKeepsTheFirstHostName();
    void oneOperationPerAnswerAndInterface_data();
    void oneOperationPerAnswerAndInterface();
    void nDevicesCostNResolves();
    void missingInterfaceStartsNoLookup();
    void unicastDnsAnswersFollowTheirDomain();
    void answersWithoutTheAddFlag_data();
    void answersWithoutTheAddFlag();
    void errorRepliesStartNothing_data();
    void errorRepliesStartNothing();
    void noAnswerKeepsBrowsing();
    void daemonNotRunning();
    void aTickHandlesAtMostElevenReplies();
    void onlyTheFirst64DescriptorsAreWaitedOn();
    void rescanEndsOnlyTheNewestOperation();
    void finishedOperationsAreReleased();
    void hostileNamesAreTracedVerbatim();
    void fullTableTakesNoMore();
    void watchedSocketsFollowTheRegistry();
    void onlyTheSocketsACycleWaitsOnAreWatched();
    void aFailedStartDoesNotBlockTheSameStartLater_data();
    void aFailedStartDoesNotBlockTheSameStartLater();
    void addressParsing_data();
    void addressParsing();
};

void DiscoveryEngineTest::fullChainListsTheDevice()
{
    Harness h;
    h.engine.StartDiscovery();
    QCOMPARE(h.host.statuses, QStringList{"Browsing for Ostrel hardware"});
    QVERIFY(h.host.timerRunning);
    const auto& ops = dnssd_fake::Operations();
    QCOMPARE(ops.size(), size_t(1));
    QCOMPARE(ops[0].kind, Kind::Browse);
    QCOMPARE(ops[0].regtype, std::string("_KivoIP-Mic._udp"));
    QCOMPARE(ops[0].domain, std::string(""));
    QCOMPARE(ops[0].interfaceIndex, 0u);

    h.AnswerBrowse(0, "Overvox 020");
    Tick(h.engine);
    QCOMPARE(ops.size(), size_t(2));
    QCOMPARE(ops[1].kind, Kind::Browse);
    QCOMPARE(ops[1].regtype, std::string(kType));
    QCOMPARE(ops[1].domain, std::string(kDomain));
    QCOMPARE(ops[1].interfaceIndex, Loopback());
    QCOMPARE(h.host.traces.last(), "Browsing for instances of Overvox 020._KivoIP-Mic");

    h.AnswerBrowse(1, "Overvox 020");
    Tick(h.engine);
    QCOMPARE(ops[2].kind, Kind::Resolve);
    QCOMPARE(ops[2].name, std::string("Overvox 020"));
    QCOMPARE(h.host.traces.last(), "Resolving instance of Overvox 020 _KivoIP-Mic._udp.");

    h.Resolve(2, "kivo-020.local.");
    Tick(h.engine);
    QCOMPARE(ops[3].kind, Kind::GetAddrInfo);
    QCOMPARE(ops[3].flags, DNSServiceFlags(kDNSServiceFlagsTimeout));
    QCOMPARE(ops[3].protocol, DNSServiceProtocol(kDNSServiceProtocol_IPv4));
    QCOMPARE(ops[3].name, std::string("kivo-020.local."));
    QCOMPARE(h.host.traces.last(), "Looking up kivo-020.local. on lo");

    h.Address(3, "kivo-020.local.", "127.0.0.20");
    Tick(h.engine);
    QCOMPARE(h.host.traces.last(), "kivo-020.local. at 127.0.0.20");
    QCOMPARE(Listed(h.table), QStringList{"127.0.0.20 kivo-020.local."});
    QCOMPARE(h.table.Address(0), uint32_t(127 | 20u << 24));
    QCOMPARE(h.host.statuses, (QStringList{"Browsing for Ostrel hardware", "We are done browsing",
                                           "Updated IP addresses for located devices"}));
    QVERIFY(!h.host.timerRunning);
    QCOMPARE(h.host.refreshes, 1);
}

void DiscoveryEngineTest::repeatedAnswersListEachAddressOnce()
{
    Harness h;
    h.engine.StartDiscovery();
    h.AnswerBrowse(0, "A");
    Tick(h.engine);
    h.Resolve(0, "unused");  // replies to a finished operation go nowhere
    h.AnswerBrowse(1, "A", Loopback(), kAdd | kMore);
    h.AnswerBrowse(1, "B", Loopback(), kAdd | kMore);
    h.AnswerBrowse(1, "A2");
    Tick(h.engine);
    QCOMPARE(dnssd_fake::Operations().size(), size_t(5));
    h.Resolve(2, "a.local.");
    h.Resolve(3, "b.local.");
    h.Resolve(4, "a2.local.");
    Tick(h.engine);
    h.Address(5, "a.local.", "127.0.0.21");
    h.Address(6, "b.local.", "127.0.0.22");
    h.Address(7, "a2.local.", "127.0.0.21");
    Tick(h.engine);
    QCOMPARE(Listed(h.table), (QStringList{"127.0.0.21 a.local.", "127.0.0.22 b.local."}));
    QCOMPARE(h.host.traces.last(), "a2.local. at 127.0.0.21");
    QCOMPARE(h.host.refreshes, 1);
}

void DiscoveryEngineTest::sameAddressKeepsTheFirstHostName()
{
    DeviceTable table;
    QVERIFY(table.AddDevice("first.local.", "192.0.2.20"));
    QVERIFY(!table.AddDevice("second.local.", "192.0.2.20"));
    QCOMPARE(table.Count(), 1u);
    QCOMPARE(table.HostName(0), "first.local.");
}

// One instance answered twice in a pass, on two interfaces or twice on one: what each answer
// starts runs once per interface.
void DiscoveryEngineTest::oneOperationPerAnswerAndInterface_data()
{
    // How many stages of the chain are answered twice, whether on two interfaces, and what the
    // last one starts.
    QTest::addColumn<int>("stages");
    QTest::addColumn<bool>("twoInterfaces");
    QTest::addColumn<int>("kind");
    QTest::newRow("instance browse, two interfaces") << 1 << true << int(Kind::Browse);
    // A host on two networks, announced on both: resolved on each.
    QTest::newRow("resolve, two interfaces") << 2 << true << int(Kind::Resolve);
    QTest::newRow("instance browse, one interface") << 1 << false << int(Kind::Browse);
    QTest::newRow("resolve, one interface") << 2 << false << int(Kind::Resolve);
}

void DiscoveryEngineTest::oneOperationPerAnswerAndInterface()
{
    QFETCH(int, stages);
    QFETCH(bool, twoInterfaces);
    QFETCH(int, kind);
    const uint32_t interfaces[] = {Loopback(), twoInterfaces ? Loopback() + 1000 : Loopback()};
    const size_t perStage = twoInterfaces ? 2 : 1;
    Harness h;
    h.engine.StartDiscovery();
    h.AnswerBrowse(0, "Overvox 020", interfaces[0], kAdd | kMore);
    h.AnswerBrowse(0, "Overvox 020", interfaces[1]);
    Tick(h.engine);
    if (stages > 1) {
        // Each instance browse started tells of the instance on its interface; a single one,
        // twice.
        h.AnswerBrowse(1, "Overvox 020", interfaces[0], kAdd | kMore);
        h.AnswerBrowse(perStage, "Overvox 020", interfaces[1]);
        Tick(h.engine);
    }
    const auto& ops = dnssd_fake::Operations();
    QCOMPARE(ops.size(), 1 + perStage * size_t(stages));
    for (size_t i = 0; i < perStage; ++i) {
        const auto& started = ops[ops.size() - perStage + i];
        QCOMPARE(int(started.kind), kind);
        QCOMPARE(started.interfaceIndex, interfaces[i]);
    }
}

void DiscoveryEngineTest::nDevicesCostNResolves()
{
    // Every first-level answer asks for the same second-level browse; it runs once a pass.
    const int n = 16;
    Harness h;
    h.engine.StartDiscovery();
    for (int i = 0; i < n; ++i)
        h.AnswerBrowse(0, qPrintable(QString("Overvox %1").arg(i)), Loopback(),
                       i + 1 < n ? kAdd | kMore : kAdd);
    Tick(h.engine, 2);
    QCOMPARE(dnssd_fake::Operations().size(), size_t(2));
    QCOMPARE(h.host.traces.last(),
             QString("Browsing for instances of Overvox %1._KivoIP-Mic").arg(n - 1));
    for (int i = 0; i < n; ++i)
        h.AnswerBrowse(1, qPrintable(QString("Overvox %1").arg(i)), Loopback(),
                       i + 1 < n ? kAdd | kMore : kAdd);
    Tick(h.engine, 2);
    QCOMPARE(dnssd_fake::Operations().size(), size_t(2 + n));
    for (int i = 0; i < n; ++i)
        h.Resolve(size_t(2 + i), qPrintable(QString("kivo-%1.local.").arg(i)));
    Tick(h.engine, 2);
    for (int i = 0; i < n; ++i)
        h.Address(size_t(2 + n + i), qPrintable(QString("kivo-%1.local.").arg(i)),
                  qPrintable(QString("127.0.1.%1").arg(i + 1)));
    Tick(h.engine, 2);
    QCOMPARE(dnssd_fake::Operations().size(), size_t(2 + 2 * n));
    QCOMPARE(h.table.Count(), unsigned(n));
    QCOMPARE(h.host.refreshes, 1);
}

void DiscoveryEngineTest::missingInterfaceStartsNoLookup()
{
    Harness h;
    h.FollowOneDevice("Overvox 020", "kivo-020.local.", 2);
    const size_t tracesBefore = size_t(h.host.traces.size());
    h.Resolve(2, "kivo-020.local.", 987654);
    Tick(h.engine);
    QCOMPARE(dnssd_fake::Operations().size(), size_t(3));
    QCOMPARE(size_t(h.host.traces.size()), tracesBefore);
    QCOMPARE(h.table.Count(), 0u);
    QCOMPARE(h.host.refreshes, 1);  // the pass still ends
}

void DiscoveryEngineTest::unicastDnsAnswersFollowTheirDomain()
{
    // A browse domain served by unicast DNS answers on no interface of this host ("any", 0)
    // and in its own domain, which the chain keeps to the address.
    Harness h;
    h.engine.StartDiscovery();
    const char* type = "_kivoip-mic._udp.";  // DNS servers may give labels back in lower case
    dnssd_fake::QueueBrowseReply(0, kAdd, 0, 0, "mic51", type, "site.test.");
    Tick(h.engine);
    const auto& ops = dnssd_fake::Operations();
    QCOMPARE(ops.back().interfaceIndex, 0u);
    QCOMPARE(ops.back().domain, std::string("site.test."));
    dnssd_fake::QueueBrowseReply(1, kAdd, 0, 0, "mic51", type, "site.test.");
    Tick(h.engine);
    QCOMPARE(ops.back().kind, Kind::Resolve);
    QCOMPARE(ops.back().domain, std::string("site.test."));
    dnssd_fake::QueueResolveReply(2, 0, 0, 0, "mic51._kivoip-mic._udp.site.test.",
                                  "mic51.site.test.", htons(39030));
    Tick(h.engine);
    QCOMPARE(ops.back().kind, Kind::GetAddrInfo);
    QCOMPARE(ops.back().interfaceIndex, 0u);
    QCOMPARE(h.host.traces.last(), "Looking up mic51.site.test. on unicast DNS");
    dnssd_fake::QueueAddrReply(3, kAdd, 0, 0, "mic51.site.test.", "198.51.100.51");
    Tick(h.engine);
    QCOMPARE(Listed(h.table), QStringList{"198.51.100.51 mic51.site.test."});
}

void DiscoveryEngineTest::answersWithoutTheAddFlag_data()
{
    // The stage answered without the add flag: a browse answer (an instance going away) starts
    // nothing; an address answer still lists the device, its flags are not examined.
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("operations");
    QTest::addColumn<unsigned>("listed");
    QTest::newRow("browse") << 0 << 1 << 0u;
    QTest::newRow("instance browse") << 1 << 2 << 0u;
    QTest::newRow("address") << 3 << 4 << 1u;
}

void DiscoveryEngineTest::answersWithoutTheAddFlag()
{
    QFETCH(int, stage);
    QFETCH(int, operations);
    QFETCH(unsigned, listed);
    Harness h;
    h.FollowOneDevice("Overvox 020", "kivo-020.local.", stage);
    if (stage == 3)
        h.Address(3, "kivo-020.local.", "127.0.0.20", 0);
    else
        h.AnswerBrowse(size_t(stage), "Overvox 020", Loopback(), 0);
    Tick(h.engine);
    QCOMPARE(dnssd_fake::Operations().size(), size_t(operations));
    QCOMPARE(h.table.Count(), listed);
    QCOMPARE(h.host.refreshes, 1);  // the answer still ends its operation, and so the pass
}

void DiscoveryEngineTest::errorRepliesStartNothing_data()
{
    QTest::addColumn<int>("stage");  // 0 browse, 1 instance browse, 2 resolve, 3 address
    for (int stage = 0; stage < 4; ++stage)
        QTest::newRow(QByteArray::number(stage).constData()) << stage;
}

void DiscoveryEngineTest::errorRepliesStartNothing()
{
    QFETCH(int, stage);
    Harness h;
    h.engine.StartDiscovery();
    const DNSServiceErrorType error = kDNSServiceErr_Timeout;
    for (int s = 0; s <= stage; ++s) {
        const size_t op = size_t(s);
        const DNSServiceErrorType e = s == stage ? error : 0;
        if (s < 2)
            dnssd_fake::QueueBrowseReply(op, kAdd, Loopback(), e, "Overvox 020", kType, kDomain);
        else if (s == 2)
            h.Resolve(op, "kivo-020.local.", Loopback(), 0, e);
        else
            h.Address(op, "kivo-020.local.", "127.0.0.20", kAdd, e);
        Tick(h.engine);
    }
    QCOMPARE(dnssd_fake::Operations().size(), size_t(stage + 1));
    QCOMPARE(h.table.Count(), 0u);
    QCOMPARE(h.host.refreshes, 1);
    QVERIFY(!h.host.timerRunning);
}

void DiscoveryEngineTest::noAnswerKeepsBrowsing()
{
    Harness h;
    h.engine.StartDiscovery();
    Tick(h.engine, 5);
    QCOMPARE(h.host.statuses, QStringList{"Browsing for Ostrel hardware"});
    QVERIFY(h.host.timerRunning);
    QCOMPARE(h.engine.RegisteredCount(), size_t(1));
}

void DiscoveryEngineTest::daemonNotRunning()
{
    Harness h;
    dnssd_fake::FailNextStart(Kind::Browse, kDNSServiceErr_ServiceNotRunning);
    h.table.AddDevice("old.local.", "127.0.0.9");
    h.engine.StartDiscovery();
    QCOMPARE(h.host.statuses, QStringList{"Error starting discovery: -65563"});
    QCOMPARE(h.host.failures, QList<DNSServiceErrorType>{kDNSServiceErr_ServiceNotRunning});
    QVERIFY(!h.host.timerRunning);
    QCOMPARE(h.engine.RegisteredCount(), size_t(0));
}

void DiscoveryEngineTest::watchedSocketsFollowTheRegistry()
{
    // A host that polls on readiness watches exactly the registered operations' sockets.
    for (int stages = 0; stages <= 4; ++stages) {
        dnssd_fake::Reset();
        Harness h;
        h.FollowOneDevice("Overvox 020", "kivo-020.local.", stages);
        QCOMPARE(h.host.watched.size(), h.engine.RegisteredCount());
    }
    dnssd_fake::Reset();
    Harness h;
    h.engine.StartDiscovery();
    h.AnswerBrowse(0, "Overvox 020");
    Tick(h.engine);
    h.engine.Rescan();  // ends the instance browse, starts browse 2
    QCOMPARE(h.host.watched.size(), h.engine.RegisteredCount());
    // A reply that carries an error is reported to the host, and ends its operation.
    dnssd_fake::QueueBrowseReply(2, 0, 0, kDNSServiceErr_ServiceNotRunning, "", "", "");
    Tick(h.engine);
    QCOMPARE(h.host.replyErrors, QList<DNSServiceErrorType>{kDNSServiceErr_ServiceNotRunning});
    QVERIFY(h.host.watched.empty());
}

void DiscoveryEngineTest::onlyTheSocketsACycleWaitsOnAreWatched()
{
    // A reply on a socket beyond the cycle's 64 cannot be taken: a host that watched it would be
    // woken for polls that take nothing. It is watched once the operations before it finish.
    Harness h;
    h.StartSeventyBrowses();
    QCOMPARE(h.engine.RegisteredCount(), size_t(70));
    const auto socketOf = [](size_t op) {
        return DNSServiceRefSockFD(dnssd_fake::Operations().at(op).ref);
    };
    const auto watchedOps = [&] {
        std::set<int> ops;
        for (size_t op = 0; op < dnssd_fake::Operations().size(); ++op)
            if (!dnssd_fake::Operations()[op].deallocated && h.host.watched.count(socketOf(op)))
                ops.insert(int(op));
        return ops;
    };
    std::set<int> first64;
    for (int op = 1; op <= 64; ++op)
        first64.insert(op);
    QCOMPARE(h.host.watched.size(), size_t(64));
    QCOMPARE(watchedOps(), first64);

    // Operation 1 gives its last answer: operation 65 takes its place.
    h.AnswerBrowse(1, "Overvox", 5000, 0);
    Tick(h.engine);
    first64.erase(1);
    first64.insert(65);
    QCOMPARE(h.host.watched.size(), size_t(64));
    QCOMPARE(watchedOps(), first64);
    QCOMPARE(h.engine.PollCount(), uint64_t(8));
}

void DiscoveryEngineTest::aFailedStartDoesNotBlockTheSameStartLater_data()
{
    // The stage whose answer leads to the start that fails once.
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("kind");
    QTest::newRow("instance browse") << 0 << int(Kind::Browse);
    QTest::newRow("resolve") << 1 << int(Kind::Browse);
    QTest::newRow("address lookup") << 2 << int(Kind::Resolve);
}

void DiscoveryEngineTest::aFailedStartDoesNotBlockTheSameStartLater()
{
    QFETCH(int, stage);
    const Kind startedKinds[] = {Kind::Browse, Kind::Resolve, Kind::GetAddrInfo};
    Harness h;
    h.FollowOneDevice("Overvox 020", "kivo-020.local.", stage);
    const std::function<void(DNSServiceFlags)> answer[] = {
        [&](DNSServiceFlags more) { h.AnswerBrowse(0, "Overvox 020", Loopback(), kAdd | more); },
        [&](DNSServiceFlags more) { h.AnswerBrowse(1, "Overvox 020", Loopback(), kAdd | more); },
        [&](DNSServiceFlags more) { h.Resolve(2, "kivo-020.local.", Loopback(), more); },
    };
    const size_t before = dnssd_fake::Operations().size();
    dnssd_fake::FailNextStart(startedKinds[stage], kDNSServiceErr_NoMemory);
    answer[stage](kMore);  // its start fails
    answer[stage](0);  // the same answer again: now it starts
    Tick(h.engine);
    QCOMPARE(dnssd_fake::Operations().size(), before + 1);
    QCOMPARE(dnssd_fake::Operations().back().kind, startedKinds[stage]);
    // A lookup is traced only when it started.
    QCOMPARE(h.host.traces.filter("Looking up").size(), stage == 2 ? 1 : 0);
}

void DiscoveryEngineTest::aTickHandlesAtMostElevenReplies()
{
    Harness h;
    h.engine.StartDiscovery();
    for (int i = 0; i < 30; ++i)
        h.AnswerBrowse(0, "Same", Loopback(), kAdd | kMore);
    Tick(h.engine);
    QCOMPARE(dnssd_fake::PendingReplies(0), size_t(30 - 11));
}

void DiscoveryEngineTest::onlyTheFirst64DescriptorsAreWaitedOn()
{
    Harness h;
    h.StartSeventyBrowses();
    QCOMPARE(h.engine.RegisteredCount(), size_t(70));
    // Registry order: browses 1..70. Only the first 64 are polled.
    h.AnswerBrowse(70, "late", 5069, kDNSServiceFlagsMoreComing);
    h.AnswerBrowse(64, "early", 5063, kDNSServiceFlagsMoreComing);
    Tick(h.engine);
    QCOMPARE(dnssd_fake::PendingReplies(64), size_t(0));
    QCOMPARE(dnssd_fake::PendingReplies(70), size_t(1));
}

void DiscoveryEngineTest::rescanEndsOnlyTheNewestOperation()
{
    Harness h;
    h.engine.StartDiscovery();
    h.AnswerBrowse(0, "A", Loopback(), kAdd | kMore);
    Tick(h.engine);
    h.AnswerBrowse(1, "A");
    Tick(h.engine);
    // Registered now: first browse (0, more to come), instance browse done, resolve (2).
    QCOMPARE(h.engine.RegisteredCount(), size_t(2));
    h.table.AddDevice("stale.local.", "127.0.0.99");
    h.engine.Rescan();
    const auto& ops = dnssd_fake::Operations();
    QVERIFY(ops[2].deallocated);  // the newest ended
    QVERIFY(!ops[0].deallocated);  // older ones keep answering into the new pass
    QCOMPARE(h.table.Count(), 0u);
    QCOMPARE(ops.size(), size_t(4));
    QCOMPARE(ops[3].kind, Kind::Browse);
    QCOMPARE(h.engine.RegisteredCount(), size_t(2));
    // The old first-level browse answers into the new pass, which starts its own chain.
    h.AnswerBrowse(0, "B");
    Tick(h.engine);
    QCOMPARE(ops.size(), size_t(5));
}

void DiscoveryEngineTest::finishedOperationsAreReleased()
{
    Harness h;
    h.FollowOneDevice("Overvox 020", "kivo-020.local.", 4);
    QCOMPARE(dnssd_fake::LiveOperationCount(), 0);
    // A rescan after the pass ends the new browse only, with nothing released twice.
    h.engine.Rescan();
    h.engine.Rescan();
    QCOMPARE(dnssd_fake::LiveOperationCount(), 1);
}

void DiscoveryEngineTest::hostileNamesAreTracedVerbatim()
{
    const QByteArray names[] = {
        "%s%n%x%%",
        "dots.in.name",
        "back\\slash",
        "\xC3\x9C"
        "bersetzung Mikro \xE2\x9C\x93",
        QByteArray(63, 'L'),
        QByteArray(),
        QByteArray("\xFF\xFE bad utf8"),
    };
    for (const QByteArray& name : names) {
        dnssd_fake::Reset();
        Harness h;
        h.engine.StartDiscovery();
        h.AnswerBrowse(0, name.constData());
        Tick(h.engine);
        QCOMPARE(h.host.traces.last(),
                 "Browsing for instances of " + QString::fromUtf8(name) + "._KivoIP-Mic");
        h.AnswerBrowse(1, name.constData());
        Tick(h.engine);
        QCOMPARE(dnssd_fake::Operations()[2].name, name.toStdString());
        h.Resolve(2, name.constData());
        Tick(h.engine);
        h.Address(3, name.constData(), "127.0.0.20");
        Tick(h.engine);
        QCOMPARE(h.table.HostName(0), QString::fromUtf8(name));
    }
}

void DiscoveryEngineTest::fullTableTakesNoMore()
{
    DeviceTable table;
    for (int i = 0; i < 300; ++i)
        table.AddDevice(QString("h%1").arg(i), QString("198.18.%1.%2").arg(i / 200).arg(i % 200));
    QCOMPARE(table.Count(), 256u);
    QCOMPARE(table.AddressText(255), "198.18.1.55");
    QCOMPARE(table.AddressText(256), QString());
    QCOMPARE(table.AddressText(-1), QString());
}

void DiscoveryEngineTest::addressParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("address");
    QTest::newRow("plain") << "192.168.0.20" << uint(192 | 168 << 8 | 0 << 16 | 20u << 24);
    QTest::newRow("loopback") << "127.0.0.1" << uint(127 | 1u << 24);
    QTest::newRow("three numbers") << "10.1.2" << uint(10 | 1 << 8 | 2 << 16);
    QTest::newRow("stops at non-dot") << "10.1x.2.3" << uint(10 | 1 << 8);
    QTest::newRow("empty") << "" << 0u;
    QTest::newRow("garbage") << "abc" << 0u;
    QTest::newRow("overlong number")
        << "99999999999999999999.1.2.3" << uint(0xFF | 1 << 8 | 2 << 16 | 3u << 24);
    QTest::newRow("trailing text") << "1.2.3.4.5" << uint(1 | 2 << 8 | 3 << 16 | 4u << 24);
}

void DiscoveryEngineTest::addressParsing()
{
    QFETCH(QString, text);
    QTEST(uint(ParseAddressText(text)), "address");
}

QTEST_GUILESS_MAIN(DiscoveryEngineTest)
#include "test_discovery_engine.moc"
