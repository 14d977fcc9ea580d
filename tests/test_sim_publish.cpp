// DNS-SD publishing of simulated devices, checked with avahi-browse. Needs its own avahi-daemon,
// so the test runs inside scripts/with-network (ctest starts it there; skipped otherwise).
#include "sim/simulator.h"

#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kivoip::sim;

namespace {

// One resolved service. The defaulted comparison covers all four members, so a match in
// browsedAll() means name, host, address and port agree together.
struct Browsed {
    QString instance, host, address;
    int port = 0;
    bool operator==(const Browsed&) const = default;
};

// avahi-browse -p escapes a label's dots, backslashes and unprintable bytes as \. \\ \DDD.
QString unescapeLabel(const QByteArray& text)
{
    // Collects bytes and decodes them only at the end, because one UTF-8 character can arrive as
    // several escapes: \195\188 becomes C3 BC, which is a single ü.
    QByteArray raw;
    for (int i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            raw += text[i];
        } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            // The three digits are decimal despite a leading zero, so \032 is byte 32, a space.
            // Skipping 3 here plus the loop's own step passes the whole four-character escape.
            raw += char(text.mid(i + 1, 3).toInt());
            i += 3;
        } else {
            // Drops the backslash and keeps the byte after it, so 3\.1 becomes 3.1.
            raw += text[++i];
        }
    }
    return QString::fromUtf8(raw);
}

// Resolved services of our type, keyed by instance name.
QMap<QString, Browsed> browse()
{
    QProcess browser;
    // -r resolves each service, -p selects the semicolon-separated output parsed below, and -t
    // makes the tool exit after listing what it found, which ends the wait.
    browser.start("avahi-browse", {"-rpt", kServiceType});
    browser.waitForFinished(15000);
    QMap<QString, Browsed> found;
    for (const QByteArray& line : browser.readAllStandardOutput().split('\n')) {
        const auto fields = line.split(';');
        // Only lines starting with "=" carry resolved data. Index 8, the port, is the last one
        // read, so nine fields are enough and semicolons in later text do no harm.
        if (fields.size() < 9 || fields[0] != "=")
            continue;
        const Browsed service{unescapeLabel(fields[3]), QString::fromUtf8(fields[6]),
                              QString::fromUtf8(fields[7]), fields[8].toInt()};
        // The same instance may be listed once per interface or protocol; the last line wins.
        found.insert(service.instance, service);
    }
    return found;
}

// Waits until avahi-browse resolves every expected service as expected.
bool browsedAll(const QList<Browsed>& expected, QMap<QString, Browsed>* last)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        *last = browse();
        // Services beyond the expected ones are ignored. A missing name yields a default Browsed
        // with port 0, which differs from the expected entry and leads to another attempt.
        if (std::ranges::all_of(expected,
                                [&](const Browsed& s) { return last->value(s.instance) == s; }))
            return true;
        QTest::qWait(300);
    }
    return false;
}

QByteArray describe(const QMap<QString, Browsed>& services)
{
    QStringList lines;
    for (const Browsed& s : services)
        lines << QString("%1 on %2 = %3:%4").arg(s.instance, s.host, s.address).arg(s.port);
    return lines.join("; ").toUtf8();
}

bool statusAnswered(const char* address)
{
    // UDP has no connection to test, so a device counts as present when any datagram comes back.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(kDefaultPort);
    inet_pton(AF_INET, address, &device.sin_addr);
    const auto query = StatusQuery();
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&device),
           sizeof device);
    pollfd waiting{fd, POLLIN, 0};
    // poll() returns 1 once a reply is readable and 0 after a second of silence; the reply's
    // content is not examined.
    const bool answered = poll(&waiting, 1, 1000) == 1;
    close(fd);
    return answered;
}

}  // namespace

class SimPublishTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Skipping in initTestCase() skips all the test functions too.
        if (!qEnvironmentVariableIsSet("OSTREL_PRIVATE_NETWORK"))
            QSKIP("runs only inside scripts/with-network");
    }

    void commandLineFleetIsBrowsable()
    {
        QProcess sim;
        sim.setReadChannel(QProcess::StandardError);
        sim.start(KIVOIP_SIM_PATH,
                  {"--fleet", "3", "--base", "192.0.2.20", "--publish", "--log", "/dev/null"});
        QVERIFY(sim.waitForStarted());
        QMap<QString, Browsed> found;
        // Addresses count up from the base while names count from 001, so the third device is
        // kivo-003 at 192.0.2.22.
        const QList<Browsed> expected{
            {"Overvox 001", "kivo-001.local", "192.0.2.20", kDefaultPort},
            {"Overvox_AMP 002", "kivo-002.local", "192.0.2.21", kDefaultPort},
            {"Flatvox 003", "kivo-003.local", "192.0.2.22", kDefaultPort}};
        QVERIFY2(browsedAll(expected, &found), describe(found));
        QVERIFY(statusAnswered("192.0.2.21"));
        // Sends SIGTERM on Unix; the simulator must then exit within five seconds with code 0.
        sim.terminate();
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
    }

    void instanceNamesKeepSpacesDotsAndUtf8()
    {
        Fleet fleet;
        // Mixes spaces, a dot and multi-byte characters, which exercises both escape forms in
        // unescapeLabel().
        const QString name = QString::fromUtf8("Salle 3.1 \xE2\x80\x94 M\xC3\xBCller \xE2\x98\x83");
        fleet.Add({"198.18.1.2", kDefaultPort, "kivo-dots", name.toStdString(), {}, {}, {}});
        fleet.Start();
        fleet.Publish();
        QMap<QString, Browsed> found;
        QVERIFY2(browsedAll({{name, "kivo-dots.local", "198.18.1.2", kDefaultPort}}, &found),
                 describe(found));
        QTRY_COMPARE(int(fleet.PublishStatus().at(0).state),
                     int(PublishStatus::State::Established));
    }

    void nameCollisionIsRenamed()
    {
        Fleet fleet;
        fleet.Add({"192.0.2.40", kDefaultPort, "kivo-040", "Twin", {}, {}, {}});
        fleet.Add({"192.0.2.41", kDefaultPort, "kivo-041", "Twin", {}, {}, {}});
        fleet.Start();
        fleet.Publish();
        // Names are read only after both devices are established, since a collision can still
        // change them before that.
        QTRY_VERIFY(std::ranges::all_of(fleet.PublishStatus(), [](const PublishStatus& s) {
            return s.state == PublishStatus::State::Established;
        }));
        const auto status = fleet.PublishStatus();
        QCOMPARE(status[0].instanceName, std::string("Twin"));
        // The replacement name is not fixed here; the browse check below takes whatever the status
        // reports and expects it on the second device's host and address.
        QVERIFY(status[1].instanceName != "Twin");
        const auto events = fleet.Log();
        QVERIFY(std::ranges::any_of(events, [](const LogEntry& e) {
            return e.note.find("collision") != std::string::npos;
        }));
        QMap<QString, Browsed> found;
        QVERIFY2(browsedAll({{"Twin", "kivo-040.local", "192.0.2.40", kDefaultPort},
                             {QString::fromStdString(status[1].instanceName), "kivo-041.local",
                              "192.0.2.41", kDefaultPort}},
                            &found),
                 describe(found));
    }
};

QTEST_GUILESS_MAIN(SimPublishTest)

#include "test_sim_publish.moc"
