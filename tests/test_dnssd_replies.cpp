// The replies as values: each C callback hands its member function every field of the reply it
// was called with, and an address reply its IPv4 address, none for any other family.

#include "dnssd/replies.h"

#include <QtTest>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

// Makes the type known to QVariant, through which addColumn and QFETCH pass the expected address.
// It stands outside the namespaces because the macro specialises a Qt template.
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// Plays the object behind a callback's context pointer. The three optionals start empty, so a test
// can see which member function ran as well as what it was given.
struct Receiver {
    void TakeBrowse(const dnssd::BrowseReply& reply) { browse = reply; }
    void TakeResolve(const dnssd::ResolveReply& reply) { resolve = reply; }
    void TakeAddress(const dnssd::AddressReply& reply) { address = reply; }

    std::optional<dnssd::BrowseReply> browse;
    std::optional<dnssd::ResolveReply> resolve;
    std::optional<dnssd::AddressReply> address;
};

// A distinct value to stand for an operation's handle; never dereferenced.
DNSServiceRef SomeRef()
{
    // Static, so its address stays the same for the whole run: every call gives an equal handle,
    // and a test can compare the received one with a fresh SomeRef().
    static int operation;
    return reinterpret_cast<DNSServiceRef>(&operation);
}

std::optional<std::string> Dotted(const std::optional<in_addr>& address)
{
    // None stays none, so the comparison tells an absent address from one that is merely zero,
    // which would read 0.0.0.0.
    if (!address)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &*address, text, sizeof text);
    return std::string(text);
}

}  // namespace

class TestDnssdReplies : public QObject {
    Q_OBJECT

private slots:
    void browseReplyReachesItsMember()
    {
        Receiver receiver;
        // Assigned to the C library's own function type, so a callback whose signature strays from
        // it does not compile.
        const DNSServiceBrowseReply callback = dnssd::BrowseCallback<&Receiver::TakeBrowse>;
        callback(SomeRef(), kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing, 3,
                 kDNSServiceErr_NoError, "Mic 1", "_KivoIP-Mic._udp.", "local.", &receiver);
        QVERIFY(receiver.browse);
        QCOMPARE(receiver.browse->ref, SomeRef());
        // Or-ing two enumerators gives a plain integer type, and QCOMPARE wants the same type on
        // both sides; hence the cast.
        QCOMPARE(receiver.browse->flags,
                 DNSServiceFlags(kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing));
        QCOMPARE(receiver.browse->interfaceIndex, 3u);
        QCOMPARE(receiver.browse->error, kDNSServiceErr_NoError);
        QCOMPARE(QByteArray(receiver.browse->name), QByteArray("Mic 1"));
        QCOMPARE(QByteArray(receiver.browse->type), QByteArray("_KivoIP-Mic._udp."));
        QCOMPARE(QByteArray(receiver.browse->domain), QByteArray("local."));
        QVERIFY(!receiver.resolve && !receiver.address);
    }

    void resolveReplyReachesItsMember()
    {
        Receiver receiver;
        // The shortest TXT record: one string of length zero, so one zero byte.
        const unsigned char txt[1] = {0};
        const DNSServiceResolveReply callback = dnssd::ResolveCallback<&Receiver::TakeResolve>;
        // An error with the other fields filled in: the reply must pass the code on and still
        // reach the member function. The port goes in network byte order, as the library hands it
        // over.
        callback(SomeRef(), kDNSServiceFlagsAdd, 2, kDNSServiceErr_Timeout,
                 "Mic\\0321._KivoIP-Mic._udp.local.", "kivo-020.local.", htons(8890), sizeof txt,
                 txt, &receiver);
        QVERIFY(receiver.resolve);
        QCOMPARE(receiver.resolve->ref, SomeRef());
        QCOMPARE(receiver.resolve->flags, DNSServiceFlags(kDNSServiceFlagsAdd));
        QCOMPARE(receiver.resolve->interfaceIndex, 2u);
        QCOMPARE(receiver.resolve->error, kDNSServiceErr_Timeout);
        QCOMPARE(QByteArray(receiver.resolve->hostTarget), QByteArray("kivo-020.local."));
        QVERIFY(!receiver.browse && !receiver.address);
    }

    void addressReplyCarriesOnlyAnIpv4Address_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<std::optional<std::string>>("expected");
        QTest::newRow("IPv4") << AF_INET << std::optional<std::string>("192.0.2.20");
        QTest::newRow("IPv6") << AF_INET6 << std::optional<std::string>();
        QTest::newRow("no address") << AF_UNSPEC << std::optional<std::string>();
    }
    void addressReplyCarriesOnlyAnIpv4Address()
    {
        QFETCH(int, family);
        QFETCH(std::optional<std::string>, expected);
        // Large and aligned enough for the socket address of either family, and zeroed so that the
        // fields not set below have a known value.
        sockaddr_storage storage{};
        if (family == AF_INET) {
            auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
            ipv4->sin_family = AF_INET;
            inet_pton(AF_INET, "192.0.2.20", &ipv4->sin_addr);
        } else if (family == AF_INET6) {
            // The flow information lies at offset 4, after two bytes of family and two of port,
            // just where sockaddr_in keeps its address. A callback that skipped the family check
            // would therefore produce a believable address, not the expected none.
            auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
            ipv6->sin6_family = AF_INET6;
            // Read as an IPv4 socket address, it would say 192.0.2.20.
            std::memcpy(&ipv6->sin6_flowinfo, "\xc0\x00\x02\x14", 4);
        }
        // The row without an address passes a null pointer, which the callback must turn into an
        // empty optional without reading through it.
        const auto* address =
            family == AF_UNSPEC ? nullptr : reinterpret_cast<const sockaddr*>(&storage);

        Receiver receiver;
        const DNSServiceGetAddrInfoReply callback = dnssd::AddressCallback<&Receiver::TakeAddress>;
        callback(SomeRef(), kDNSServiceFlagsAdd, 4, kDNSServiceErr_NoError, "kivo-020.local.",
                 address, 120, &receiver);
        QVERIFY(receiver.address);
        QCOMPARE(receiver.address->ref, SomeRef());
        QCOMPARE(receiver.address->flags, DNSServiceFlags(kDNSServiceFlagsAdd));
        QCOMPARE(receiver.address->interfaceIndex, 4u);
        QCOMPARE(QByteArray(receiver.address->hostName), QByteArray("kivo-020.local."));
        QCOMPARE(Dotted(receiver.address->ipv4), expected);
    }
};

QTEST_GUILESS_MAIN(TestDnssdReplies)
#include "test_dnssd_replies.moc"
