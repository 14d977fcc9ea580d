// The names of the Windows DNS-SD back end, converted without Windows: a PTR record's target to a
// browse reply (labels unescaped, UTF-16 to UTF-8, a TTL of 0 a service gone), and an instance
// back to the name Windows resolves, which browsing gives back unchanged.

#include "dnssd/windns_names.h"

#include <QtTest>

#include <optional>
#include <string>

// Needed for the column of expected answers; an empty optional there means that the target must be
// turned down.
Q_DECLARE_METATYPE(std::optional<dnssd::windns::BrowseAnswer>)

namespace {

using dnssd::windns::BrowseAnswer;

std::u16string U16(const QString& text) { return text.toStdU16String(); }

}  // namespace

class TestDnssdWindnsNames : public QObject {
    Q_OBJECT

private slots:
    void browseAnswers_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<uint>("ttl");
        QTest::addColumn<std::optional<BrowseAnswer>>("expected");
        // Builds a full expected answer; the rows that expect none write an empty optional
        // themselves.
        const auto answer = [](std::string name, std::string type, std::string domain, bool added) {
            return std::optional(
                BrowseAnswer{std::move(name), std::move(type), std::move(domain), added});
        };
        // The target has no final dot, yet type and domain are each expected with one. A TTL above
        // 0 means the service is there.
        QTest::newRow("came") << "Overvox 001._KivoIP-Mic._udp.local" << 120u
                              << answer("Overvox 001", "_KivoIP-Mic._udp.", "local.", true);
        // The final dot must not count as one more, empty label: the domain is still "local.".
        QTest::newRow("went, root dot")
            << "Overvox 001._KivoIP-Mic._udp.local." << 0u
            << answer("Overvox 001", "_KivoIP-Mic._udp.", "local.", false);
        QTest::newRow("escaped dot and backslash")
            << R"(Hall\.2\\B._KivoIP-Mic._udp.local)" << 120u
            << answer(R"(Hall.2\B)", "_KivoIP-Mic._udp.", "local.", true);
        // The three digits are decimal: \032 is byte 32, a space. Read as octal it would be byte
        // 26.
        QTest::newRow("escaped byte") << R"(A\032B._KivoIP-Mic._udp.local)" << 120u
                                      << answer("A B", "_KivoIP-Mic._udp.", "local.", true);
        // Whatever follows the two labels of the type is the domain, however many labels it has.
        QTest::newRow("unicast domain")
            << "Mic._KivoIP-Mic._udp.site.example.org" << 120u
            << answer("Mic", "_KivoIP-Mic._udp.", "site.example.org.", true);
        // The microphone is a surrogate pair in UTF-16 and four bytes in UTF-8, so the halves have
        // to be joined before they are encoded.
        QTest::newRow("UTF-16 to UTF-8")
            << QString::fromUtf8("Süd 🎤._KivoIP-Mic._udp.local") << 120u
            << answer("Süd 🎤", "_KivoIP-Mic._udp.", "local.", true);
        // Half a pair has no UTF-8 form. It becomes U+FFFD, the bytes EF BF BD, and the x after it
        // is kept.
        QTest::newRow("lone surrogate")
            << QString(QChar(0xD800)) + "x._KivoIP-Mic._udp.local" << 120u
            << answer("\xEF\xBF\xBDx", "_KivoIP-Mic._udp.", "local.", true);
        QTest::newRow("the type alone")
            << "_KivoIP-Mic._udp.local" << 120u << std::optional<BrowseAnswer>();
        // The label after the instance lacks the leading underscore of a service type, so the
        // target names no service.
        QTest::newRow("no service label")
            << "Mic.KivoIP-Mic._udp.local" << 120u << std::optional<BrowseAnswer>();
        QTest::newRow("empty instance")
            << "._KivoIP-Mic._udp.local" << 120u << std::optional<BrowseAnswer>();
        QTest::newRow("no domain")
            << "Mic._KivoIP-Mic._udp" << 120u << std::optional<BrowseAnswer>();
    }

    void browseAnswers()
    {
        QFETCH(QString, target);
        QFETCH(uint, ttl);
        QFETCH(std::optional<BrowseAnswer>, expected);
        const auto answer = dnssd::windns::BrowseAnswerOf(U16(target), ttl);
        // Compared before anything is read, so past the return below both optionals are known to
        // hold a value.
        QCOMPARE(answer.has_value(), expected.has_value());
        if (!answer)
            return;
        QCOMPARE(answer->name, expected->name);
        QCOMPARE(answer->type, expected->type);
        QCOMPARE(answer->domain, expected->domain);
        QCOMPARE(answer->added, expected->added);
    }

    void queryNames_data()
    {
        QTest::addColumn<QString>("name");  // empty: a browse
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("expected");
        // An empty domain stands for local, and the query name carries no final dot.
        QTest::newRow("browse, default domain") << ""
                                                << "_KivoIP-Mic._udp"
                                                << ""
                                                << "_KivoIP-Mic._udp.local";
        // The final dots of type and domain are dropped before joining; kept, they would give
        // "_udp..example.org.".
        QTest::newRow("browse, dotted") << ""
                                        << "_KivoIP-Mic._udp."
                                        << "example.org."
                                        << "_KivoIP-Mic._udp.example.org";
        QTest::newRow("instance") << "Overvox 001"
                                  << "_KivoIP-Mic._udp."
                                  << "local."
                                  << "Overvox 001._KivoIP-Mic._udp.local";
        QTest::newRow("instance, default domain") << "Mic"
                                                  << "_KivoIP-Mic._udp"
                                                  << ""
                                                  << "Mic._KivoIP-Mic._udp.local";
        // The reverse of the escaped row of browseAnswers: the dot and the backslash of the name
        // each gain a backslash, and the dots between labels stay bare.
        QTest::newRow("instance escaped") << R"(Hall.2\B)"
                                          << "_KivoIP-Mic._udp."
                                          << "local."
                                          << R"(Hall\.2\\B._KivoIP-Mic._udp.local)";
        QTest::newRow("instance UTF-8")
            << QString::fromUtf8("Süd 🎤") << "_KivoIP-Mic._udp."
            << "local." << QString::fromUtf8("Süd 🎤._KivoIP-Mic._udp.local");
    }

    void queryNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(QString, domain);
        QFETCH(QString, expected);
        const std::u16string query =
            name.isEmpty()
                ? dnssd::windns::BrowseQueryName(type.toStdString(), domain.toStdString())
                : dnssd::windns::InstanceQueryName(name.toStdString(), type.toStdString(),
                                                   domain.toStdString());
        QCOMPARE(QString::fromStdU16String(query), expected);
        // A browse name has no instance label, so there is nothing to convert back.
        if (name.isEmpty())
            return;
        // What browsing then gives back is the instance asked for.
        const auto answer = dnssd::windns::BrowseAnswerOf(query, 120);
        QVERIFY(answer);
        QCOMPARE(QString::fromStdString(answer->name), name);
    }

    void textConversions()
    {
        // C3 opens a two-byte sequence that the text ends before completing: one replacement
        // character.
        QCOMPARE(dnssd::windns::Utf16("\xC3"), std::u16string(u"\uFFFD"));
        // ED A0 80 would encode the surrogate D800, which UTF-8 does not allow. Each of the three
        // bytes is replaced on its own, and the letters around them survive.
        QCOMPARE(dnssd::windns::Utf16("a\xED\xA0\x80z"), std::u16string(u"a\uFFFD\uFFFD\uFFFDz"));
        QCOMPARE(dnssd::windns::Utf8(dnssd::windns::Utf16("Süd 🎤")), std::string("Süd 🎤"));
        // A host gets its final dot when it lacks one and no second when it has it; an empty host
        // stays empty instead of becoming ".".
        QCOMPARE(dnssd::windns::HostTarget(u"kivo-020.local"), std::string("kivo-020.local."));
        QCOMPARE(dnssd::windns::HostTarget(u"kivo-020.local."), std::string("kivo-020.local."));
        QCOMPARE(dnssd::windns::HostTarget(u""), std::string());
    }
};

// The conversions need no event loop, so no application object is made.
QTEST_APPLESS_MAIN(TestDnssdWindnsNames)
#include "test_dnssd_windns_names.moc"
