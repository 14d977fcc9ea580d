// The scripted DNS-SD back end: its descriptors, reply order and scripted failures must behave
// like the real back end's, or engine tests built on it prove nothing.

#include "dnssd/dnssd_fake.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <string>
#include <vector>

using dnssd_fake::Kind;

namespace {

// The zero timeout makes poll return at once, so this samples the descriptor's state without
// waiting. A poll error, or a wake-up without POLLIN, counts as not readable.
bool readableNow(DNSServiceRef ref)
{
    pollfd descriptor{DNSServiceRefSockFD(ref), POLLIN, 0};
    return poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN);
}

// Serves both as a script row and as a record of what arrived, so the two can be compared field by
// field. The strings are owned copies and stay valid after the callback returns.
struct BrowseReply {
    DNSServiceFlags flags;
    uint32_t interfaceIndex;
    DNSServiceErrorType error;
    std::string name, regtype, domain;
};

// Passed as the context pointer to the callbacks below. Browse, resolve and address results go to
// separate lists, so one instance can serve several operations at once.
struct Received {
    std::vector<BrowseReply> browse;
    std::vector<std::string> resolveHosts;
    std::vector<uint16_t> resolvePorts;
    std::vector<std::string> addresses;  // dotted text, "" for a null address
    // When set, onBrowse deallocates this operation after recording a reply, then clears the field
    // so that a later reply can't deallocate it twice.
    DNSServiceRef deallocateOnReply = nullptr;
    DNSServiceRef startedFromCallback = nullptr;
};

void onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
              DNSServiceErrorType error, const char* name, const char* regtype, const char* domain,
              void* context)
{
    auto* received = static_cast<Received*>(context);
    // The strings are built without a null check, so name, regtype and domain must be non-null
    // even in an error reply. That is why the scripted error row below uses empty strings.
    received->browse.push_back({flags, interfaceIndex, error, name, regtype, domain});
    // Runs after the reply is recorded: the text has been copied by now, so ending the operation
    // can't affect it.
    if (received->deallocateOnReply) {
        DNSServiceRefDeallocate(received->deallocateOnReply);
        received->deallocateOnReply = nullptr;
    }
}

void onResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
               const char* hostTarget, uint16_t port, uint16_t, const unsigned char*, void* context)
{
    auto* received = static_cast<Received*>(context);
    received->resolveHosts.push_back(hostTarget);
    // The port arrives in network byte order. 39030 is 0x9876; without ntohs a little-endian
    // machine would store 0x7698, which is 30360.
    received->resolvePorts.push_back(ntohs(port));
}

void onAddress(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
               const sockaddr* address, uint32_t, void* context)
{
    auto* received = static_cast<Received*>(context);
    // A null address still adds an entry, so a timeout keeps its place in the order of replies.
    if (!address) {
        received->addresses.emplace_back();
        return;
    }
    // The cast below holds for IPv4 alone. On a mismatch QCOMPARE marks the test failed and
    // returns from this callback, not from the test function, so no address is recorded.
    QCOMPARE(address->sa_family, AF_INET);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    received->addresses.emplace_back(text);
}

// Starts a resolve from inside a browse callback, passing on the reply's own name, regtype and
// domain. The new ref goes into the context, where the test can check it.
void onBrowseStartResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                          const char* name, const char* regtype, const char* domain, void* context)
{
    auto* received = static_cast<Received*>(context);
    QCOMPARE(DNSServiceResolve(&received->startedFromCallback, 0, 0, name, regtype, domain,
                               onResolve, received),
             kDNSServiceErr_NoError);
}

}  // namespace

// The tests drive operations through their DNSServiceRef but script and inspect them by index,
// counted from 0 in the order of successful starts.
class TestDnssdFake : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after each test function, and for each data row.
    // Indexes therefore start at 0 again, and tests may end with operations still live.
    void init() { dnssd_fake::Reset(); }
    void cleanup() { dnssd_fake::Reset(); }

    void descriptorReadableExactlyWhileRepliesQueued()
    {
        Received received;
        DNSServiceRef ref = nullptr;
        QCOMPARE(DNSServiceBrowse(&ref, 0, 0, "_KivoIP-Mic._udp", "", onBrowse, &received),
                 kDNSServiceErr_NoError);
        QVERIFY(!readableNow(ref));

        dnssd_fake::QueueBrowseReply(0, kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing, 2, 0, "A",
                                     "_KivoIP-Mic._udp.", "local.");
        dnssd_fake::QueueBrowseReply(0, kDNSServiceFlagsAdd, 2, 0, "B", "_KivoIP-Mic._udp.",
                                     "local.");
        QCOMPARE(dnssd_fake::PendingReplies(0), size_t(2));
        QVERIFY(readableNow(ref));
        // One call delivers one reply. With two queued, the descriptor must stay readable after
        // the first call and go quiet after the second; an engine waiting on it would otherwise
        // stall or spin.
        QCOMPARE(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
        QVERIFY(readableNow(ref));
        QCOMPARE(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
        QVERIFY(!readableNow(ref));
        QCOMPARE(received.browse.size(), size_t(2));

        // Nothing queued: returns at once, no callback.
        QCOMPARE(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
        QCOMPARE(received.browse.size(), size_t(2));
    }

    void repliesGoOutInOrderAsQueued()
    {
        Received received;
        DNSServiceRef ref = nullptr;
        QCOMPARE(DNSServiceBrowse(&ref, 0, 0, "_KivoIP-Mic._udp", "", onBrowse, &received),
                 kDNSServiceErr_NoError);
        // The rows cover an add with more coming, a name with non-ASCII text, a dot and a single
        // backslash, a removal (no Add flag) and an error. Names must come through unescaped.
        const std::vector<BrowseReply> script = {
            {kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing, 2, 0, "Mic 1", "_KivoIP-Mic._udp.",
             "local."},
            {kDNSServiceFlagsAdd, 3, 0, "Küche.Mic\\2", "_KivoIP-Mic._udp.", "local."},
            {0, 2, 0, "Mic 1", "_KivoIP-Mic._udp.", "local."},
            {0, 0, kDNSServiceErr_ServiceNotRunning, "", "", ""},
        };
        for (const BrowseReply& reply : script) {
            dnssd_fake::QueueBrowseReply(0, reply.flags, reply.interfaceIndex, reply.error,
                                         reply.name, reply.regtype, reply.domain);
        }
        while (readableNow(ref))
            QCOMPARE(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);

        // Must precede the loop: a failed QCOMPARE leaves the test, which keeps received.browse[i]
        // within range.
        QCOMPARE(received.browse.size(), script.size());
        for (size_t i = 0; i < script.size(); ++i) {
            QCOMPARE(received.browse[i].flags, script[i].flags);
            QCOMPARE(received.browse[i].interfaceIndex, script[i].interfaceIndex);
            QCOMPARE(received.browse[i].error, script[i].error);
            QCOMPARE(received.browse[i].name, script[i].name);
            QCOMPARE(received.browse[i].regtype, script[i].regtype);
            QCOMPARE(received.browse[i].domain, script[i].domain);
        }
    }

    void resolveAndAddressRepliesCarryTheirFields()
    {
        Received received;
        DNSServiceRef resolve = nullptr;
        DNSServiceRef address = nullptr;
        QCOMPARE(DNSServiceResolve(&resolve, 0, 2, "Mic 1", "_KivoIP-Mic._udp.", "local.",
                                   onResolve, &received),
                 kDNSServiceErr_NoError);
        QCOMPARE(DNSServiceGetAddrInfo(&address, 0, 2, kDNSServiceProtocol_IPv4, "kivo-020.local.",
                                       onAddress, &received),
                 kDNSServiceErr_NoError);
        QCOMPARE(dnssd_fake::Operations().at(0).kind, Kind::Resolve);
        QCOMPARE(dnssd_fake::Operations().at(0).name, std::string("Mic 1"));
        QCOMPARE(dnssd_fake::Operations().at(1).kind, Kind::GetAddrInfo);
        QCOMPARE(dnssd_fake::Operations().at(1).protocol, kDNSServiceProtocol_IPv4);

        // The full name is in escaped form: \032 is a decimal escape for a space, so "Mic\0321"
        // reads "Mic 1". onResolve ignores this argument, so the test doesn't check it.
        dnssd_fake::QueueResolveReply(0, kDNSServiceFlagsAdd, 2, 0,
                                      "Mic\\0321._KivoIP-Mic._udp.local.", "kivo-020.local.",
                                      39030);
        dnssd_fake::QueueAddrReply(1, kDNSServiceFlagsAdd, 2, 0, "kivo-020.local.", "192.0.2.20");
        // An empty address text is expected to reach onAddress as a null pointer, recorded there
        // as "".
        dnssd_fake::QueueAddrReply(1, 0, 2, kDNSServiceErr_Timeout, "kivo-020.local.", "");
        QCOMPARE(DNSServiceProcessResult(resolve), kDNSServiceErr_NoError);
        while (readableNow(address))
            DNSServiceProcessResult(address);

        QCOMPARE(received.resolveHosts, std::vector<std::string>{"kivo-020.local."});
        QCOMPARE(received.resolvePorts, std::vector<uint16_t>{39030});  // sent in network order
        QCOMPARE(received.addresses, (std::vector<std::string>{"192.0.2.20", ""}));
    }

    void deallocateWithQueuedRepliesDropsThem()
    {
        Received received;
        DNSServiceRef first = nullptr;
        DNSServiceRef second = nullptr;
        QCOMPARE(DNSServiceBrowse(&first, 0, 0, "_KivoIP-Mic._udp", "", onBrowse, &received),
                 kDNSServiceErr_NoError);
        QCOMPARE(DNSServiceBrowse(&second, 0, 0, "_KivoIP-Mic._udp", "", onBrowse, &received),
                 kDNSServiceErr_NoError);
        dnssd_fake::QueueBrowseReply(0, kDNSServiceFlagsAdd, 2, 0, "A", "t.", "local.");
        dnssd_fake::QueueBrowseReply(1, kDNSServiceFlagsAdd, 2, 0, "B", "t.", "local.");
        dnssd_fake::QueueBrowseReply(1, kDNSServiceFlagsAdd, 2, 0, "C", "t.", "local.");

        DNSServiceRefDeallocate(first);
        // The ended operation stays in the list, marked as deallocated, so index 1 still means the
        // second browse.
        QVERIFY(dnssd_fake::Operations().at(0).deallocated);
        QCOMPARE(dnssd_fake::LiveOperationCount(), 1);
        QCOMPARE(dnssd_fake::PendingReplies(0), size_t(0));

        // A callback that deallocates its own operation while another reply is queued.
        received.deallocateOnReply = second;
        // B is delivered and its callback ends the operation, so C must never arrive. The call
        // must still return normally although its ref was deallocated during the callback.
        QCOMPARE(DNSServiceProcessResult(second), kDNSServiceErr_NoError);
        QCOMPARE(dnssd_fake::LiveOperationCount(), 0);
        QCOMPARE(received.browse.size(), size_t(1));
        QCOMPARE(received.browse[0].name, std::string("B"));

        // Replies for a deallocated operation are dropped, as the daemon's would be.
        dnssd_fake::QueueBrowseReply(1, kDNSServiceFlagsAdd, 2, 0, "D", "t.", "local.");
        QCOMPARE(dnssd_fake::PendingReplies(1), size_t(0));
        // Deallocating null must do nothing; the test passes this step by not crashing.
        DNSServiceRefDeallocate(nullptr);
    }

    void failNextStartFailsOnceForThatKind_data()
    {
        // Both values travel as int, a type Qt's data tables already know, and kind is cast back
        // in the test.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("error");
        QTest::newRow("browse") << int(Kind::Browse) << int(kDNSServiceErr_ServiceNotRunning);
        QTest::newRow("resolve") << int(Kind::Resolve) << int(kDNSServiceErr_NoMemory);
        QTest::newRow("address") << int(Kind::GetAddrInfo) << int(kDNSServiceErr_BadParam);
    }
    void failNextStartFailsOnceForThatKind()
    {
        QFETCH(int, kind);
        QFETCH(int, error);
        Received received;
        // The braced list is evaluated left to right, so the starts run as browse, resolve,
        // address. The checks below use Kind's integer value as the position, so this order must
        // match the enum's.
        const auto startEach = [&](std::vector<DNSServiceRef>& refs) {
            // Clearing the refs first means that a null afterwards shows a start that set nothing.
            // In the second round it also drops the first round's refs, whose operations stay live
            // until Reset.
            refs.assign(3, nullptr);
            return std::vector<DNSServiceErrorType>{
                DNSServiceBrowse(&refs[0], 0, 0, "_KivoIP-Mic._udp", "", onBrowse, &received),
                DNSServiceResolve(&refs[1], 0, 0, "Mic", "_KivoIP-Mic._udp", "", onResolve,
                                  &received),
                DNSServiceGetAddrInfo(&refs[2], 0, 0, kDNSServiceProtocol_IPv4, "h.local.",
                                      onAddress, &received),
            };
        };
        dnssd_fake::FailNextStart(Kind(kind), error);
        std::vector<DNSServiceRef> refs;
        const std::vector<DNSServiceErrorType> firstRound = startEach(refs);
        for (int k = 0; k < 3; ++k) {
            // For the "resolve" row, kind is 1: position 1 must give kDNSServiceErr_NoMemory and a
            // null ref, while 0 and 2 succeed.
            QCOMPARE(firstRound[k], k == kind ? error : kDNSServiceErr_NoError);
            QCOMPARE(refs[k] == nullptr, k == kind);
        }
        QCOMPARE(dnssd_fake::Operations().size(), size_t(2));  // the failed start is not listed
        QCOMPARE(startEach(refs), std::vector<DNSServiceErrorType>(3, kDNSServiceErr_NoError));
        // Two operations from the first round plus three from the second.
        QCOMPARE(dnssd_fake::LiveOperationCount(), 5);
    }

    void callbackMayStartAnOperation()
    {
        Received received;
        DNSServiceRef browse = nullptr;
        QCOMPARE(DNSServiceBrowse(&browse, 0, 0, "_KivoIP-Mic._udp", "", onBrowseStartResolve,
                                  &received),
                 kDNSServiceErr_NoError);
        dnssd_fake::QueueBrowseReply(0, kDNSServiceFlagsAdd, 2, 0, "Mic 1", "_KivoIP-Mic._udp.",
                                     "local.");
        // The resolve is added to the operations while this browse reply is still being delivered,
        // so delivery must cope with the list growing under it.
        QCOMPARE(DNSServiceProcessResult(browse), kDNSServiceErr_NoError);
        QVERIFY(received.startedFromCallback);
        QCOMPARE(dnssd_fake::Operations().at(1).kind, Kind::Resolve);
        QCOMPARE(dnssd_fake::Operations().at(1).name, std::string("Mic 1"));
        QCOMPARE(dnssd_fake::Operations().at(1).regtype, std::string("_KivoIP-Mic._udp."));
    }

    void resetDeallocatesLiveOperationsAndScriptedErrors()
    {
        Received received;
        DNSServiceRef ref = nullptr;
        QCOMPARE(DNSServiceBrowse(&ref, 0, 0, "_KivoIP-Mic._udp", "", onBrowse, &received),
                 kDNSServiceErr_NoError);
        dnssd_fake::QueueBrowseReply(0, kDNSServiceFlagsAdd, 2, 0, "A", "t.", "local.");
        // Left unused on purpose: if Reset kept it, the browse at the end would fail with this
        // error.
        dnssd_fake::FailNextStart(Kind::Browse, kDNSServiceErr_Unknown);
        // Reset ends the operation behind ref, so the old value must not be used or deallocated
        // again; the next browse overwrites it.
        dnssd_fake::Reset();
        QVERIFY(dnssd_fake::Operations().empty());
        QCOMPARE(dnssd_fake::LiveOperationCount(), 0);
        QCOMPARE(DNSServiceBrowse(&ref, 0, 0, "_KivoIP-Mic._udp", "", onBrowse, &received),
                 kDNSServiceErr_NoError);
    }
};

// Supplies a main that needs no GUI. The moc include after it is required because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDnssdFake)
#include "test_dnssd_fake.moc"
