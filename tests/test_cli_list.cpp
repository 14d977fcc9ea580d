// kivoip list end to end: simulated devices published through the private network's own
// avahi-daemon, found by the program. Runs inside scripts/with-network; skipped otherwise.
#include "kivoip_process.h"
#include "private_network.h"
#include "sim_devices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <functional>

using testrig::Describe;
using testrig::Kivoip;
using testrig::Result;
namespace sim = testrig::sim;

namespace {

// Publishing takes the daemon a moment: lists until the output shows what is expected, a few
// times over.
Result ListUntil(const QStringList& options, const std::function<bool(const Result&)>& shows)
{
    Result result{};
    for (int attempt = 0; attempt < 10; ++attempt) {
        result = Kivoip(QStringList{"list", "--timeout", "20"} + options);
        if (result.exitCode != 0 || shows(result))
            return result;
        QTest::qWait(500);
    }
    return result;
}

QJsonArray Devices(const Result& result)
{
    return QJsonDocument::fromJson(result.out.toUtf8()).array();
}

}  // namespace

class CliListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("OSTREL_PRIVATE_NETWORK"))
            QSKIP("runs only inside scripts/with-network");
    }

    // Nothing published: the pass never ends, and the time-out ends the command with an error.
    void timeoutEndsAnUnfinishedPass()
    {
        QElapsedTimer timer;
        timer.start();
        const Result result = Kivoip({"list", "--timeout", "2"});
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err, "kivoip: discovery not finished after 2 s; 0 devices found so far\n");
        QVERIFY(timer.elapsed() >= 2000 && timer.elapsed() < 10000);
    }

    // The pass ends when every answer is in, not at a tick: more devices than the window's table
    // holds are all listed, within the default time-out.
    void listsEveryDeviceOfALargeFleet()
    {
        const auto fleet = testrig::PublishedFleet(testrig::Fleet(300));
        QVERIFY(fleet);
        const Result result = Kivoip({"list"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(result.out.count('\n'), 300);
        QCOMPARE(result.err, QString());
    }

    // The daemon going away mid-pass is an error, never a partial list that looks whole. The pass
    // is under way once the daemon has told the program's browse its first news, which a monitor
    // of the system bus sees.
    void daemonStoppedMidPassIsAnError()
    {
        const QStringList daemon = testrig::DaemonCommandLine();
        QVERIFY(!daemon.isEmpty());
        QProcess monitor;
        monitor.start("dbus-monitor",
                      {"--system", "type=signal,interface=org.freedesktop.Avahi.ServiceBrowser"});
        QByteArray monitored;
        const auto monitoredUntil = [&](const char* text) {
            while (!monitored.contains(text) && monitor.waitForReadyRead(10000))
                monitored += monitor.readAllStandardOutput();
            return monitored.contains(text);
        };
        // A monitor is told that it lost its name on becoming one.
        QVERIFY2(monitoredUntil("member=NameLost"), monitored.constData());
        QProcess list;
        list.start(KIVOIP_PATH, {"list", "--timeout", "30"});
        QVERIFY(list.waitForStarted());
        QVERIFY2(monitoredUntil("interface=org.freedesktop.Avahi.ServiceBrowser;"),
                 monitored.constData());
        monitor.kill();
        monitor.waitForFinished();
        testrig::StopDaemon();
        const bool finished = list.waitForFinished(20000);
        const QString err = QString::fromUtf8(list.readAllStandardError());
        QVERIFY(testrig::StartDaemon(daemon));
        QVERIFY(finished);
        QCOMPARE(list.exitCode(), 1);
        // Devices of an earlier test may still be withdrawing: the count is not fixed here.
        QVERIFY2(QRegularExpression("^kivoip: avahi-daemon stopped during discovery "
                                    "\\(Daemon connection failed\\); \\d+ devices? found so far\n$")
                     .match(err)
                     .hasMatch(),
                 qPrintable(err));
        QCOMPARE(list.readAllStandardOutput(), QByteArray());
    }

    // No daemon to browse with: said in Avahi's own words, with --json an empty array.
    void noDaemonIsSaidInAvahisWords()
    {
        const QStringList daemon = testrig::DaemonCommandLine();
        QVERIFY(!daemon.isEmpty());
        testrig::StopDaemon();
        const Result text = Kivoip({"list"});
        const Result json = Kivoip({"list", "--json"});
        QVERIFY(testrig::StartDaemon(daemon));
        QVERIFY2(text.exitCode == 1, Describe(text));
        QCOMPARE(text.err, "kivoip: cannot browse for devices: avahi-daemon: Daemon not running\n");
        QCOMPARE(text.out, QString());
        QVERIFY2(json.exitCode == 1, Describe(json));
        QCOMPARE(json.err, text.err);
        QVERIFY2(QJsonDocument::fromJson(json.out.toUtf8()).isArray() && Devices(json).isEmpty(),
                 Describe(json));
    }

    void listsThePublishedFleet()
    {
        QProcess simulator;
        simulator.setReadChannel(QProcess::StandardError);
        simulator.start(KIVOIP_SIM_PATH, {"--fleet", "3", "--base", "192.0.2.20", "--publish",
                                          "--log", "/dev/null"});
        QVERIFY(simulator.waitForReadyRead(10000));

        const Result text = ListUntil({}, [](const Result& r) { return r.out.count('\n') >= 3; });
        QVERIFY2(text.exitCode == 0, Describe(text));
        QCOMPARE(text.out, "192.0.2.20\tkivo-001.local\tOvervox 001\n"
                           "192.0.2.21\tkivo-002.local\tOvervox_AMP 002\n"
                           "192.0.2.22\tkivo-003.local\tFlatvox 003\n");
        QCOMPARE(text.err, QString());

        const Result json =
            ListUntil({"--json"}, [](const Result& r) { return Devices(r).size() >= 3; });
        QVERIFY2(json.exitCode == 0, Describe(json));
        const QJsonArray devices = Devices(json);
        QCOMPARE(devices.size(), 3);
        QCOMPARE(devices[1].toObject(), (QJsonObject{{"address", "192.0.2.21"},
                                                     {"host", "kivo-002.local"},
                                                     {"instance", "Overvox_AMP 002"}}));

        // --quiet: a pass that found its devices says nothing.
        const Result quiet = Kivoip({"list", "--quiet", "--status"});
        QVERIFY2(quiet.exitCode == 0, Describe(quiet));
        QCOMPARE(quiet.out, QString());
        QCOMPARE(quiet.err, QString());

        // With each device's model and firmware beside it, asked of the device itself.
        const Result withStatus =
            ListUntil({"--status"}, [](const Result& r) { return r.out.count('\n') >= 3; });
        QVERIFY2(withStatus.exitCode == 0, Describe(withStatus));
        QCOMPARE(withStatus.out, "192.0.2.20\tkivo-001.local\tOvervox 001\tOvervox\t1.07\n"
                                 "192.0.2.21\tkivo-002.local\tOvervox_AMP 002\tOvervox_AMP\t1.07\n"
                                 "192.0.2.22\tkivo-003.local\tFlatvox 003\tFlatvox\t1.07\n");
        const Result statusJson = ListUntil({"--status", "--json"},
                                            [](const Result& r) { return Devices(r).size() >= 3; });
        QVERIFY2(statusJson.exitCode == 0, Describe(statusJson));
        QCOMPARE(Devices(statusJson)[2].toObject(), (QJsonObject{{"address", "192.0.2.22"},
                                                                 {"host", "kivo-003.local"},
                                                                 {"instance", "Flatvox 003"},
                                                                 {"model", "Flatvox"},
                                                                 {"modelCode", 9},
                                                                 {"firmware", "1.07"}}));

        // A published host name, asked of avahi-daemon: the system resolver here has no mDNS.
        const Result byName = Kivoip({"status", "kivo-002.local", "kivo-none.local", "--json"});
        QVERIFY2(byName.exitCode == 1, Describe(byName));
        const QJsonArray named = Devices(byName);
        QCOMPARE(named.size(), 2);
        QCOMPARE(named[0]["address"].toString(), QStringLiteral("192.0.2.21"));
        QCOMPARE(named[0]["model"].toString(), QStringLiteral("Overvox_AMP"));
        QCOMPARE(named[1]["error"]["code"].toString(), QStringLiteral("bad-address"));
        QVERIFY2(
            byName.err.startsWith("kivoip: kivo-none.local: neither an IPv4 address nor a known "
                                  "host name ("),
            Describe(byName));

        simulator.terminate();
        QVERIFY(simulator.waitForFinished(5000));
    }

    // A host name is looked up over IPv4 first; the private network's loopback is ours alone.
    void hostNameIsLookedUp()
    {
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("127.0.0.1", sim::Model::Flatvox));
        fleet.Start();
        const Result result = Kivoip({"identify", "localhost"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(result.out, "127.0.0.1: identify sent; the device answered\n");
        QCOMPARE(fleet.Device(0).LedBlinks(), 1);
    }

    void instanceNamesKeepSpacesDotsAndUtf8()
    {
        sim::Fleet fleet;
        const QString name = QString::fromUtf8("Salle 3.1 \xE2\x80\x94 M\xC3\xBCller \xE2\x98\x83");
        fleet.Add(testrig::SimDevice("198.18.1.2")
                      .HostName("kivo-dots")
                      .InstanceName(name.toStdString()));
        fleet.Start();
        fleet.Publish();

        // The fleet of the test before may still be withdrawing.
        const auto published = [](const Result& r) {
            const QJsonArray devices = Devices(r);
            return devices.size() == 1 && devices[0]["address"] == "198.18.1.2";
        };
        const Result result = ListUntil({"--json"}, published);
        QVERIFY2(result.exitCode == 0, Describe(result));
        const QJsonArray devices = Devices(result);
        QVERIFY2(published(result), Describe(result));
        QCOMPARE(devices[0]["instance"].toString(), name);
        QCOMPARE(devices[0]["host"].toString(), QStringLiteral("kivo-dots.local"));
        QCOMPARE(devices[0]["address"].toString(), QStringLiteral("198.18.1.2"));

        const Result text = Kivoip({"list"});
        QVERIFY2(text.exitCode == 0, Describe(text));
        QCOMPARE(text.out, "198.18.1.2\tkivo-dots.local\t" + name + "\n");
    }
};

QTEST_GUILESS_MAIN(CliListTest)

#include "test_cli_list.moc"
