// kivoip watch end to end: simulated devices published through the private network's own
// avahi-daemon, stopped, restarted, changed behind the watch's back, silenced and hostile, and the
// daemon itself restarted, all seen by one watch. Runs inside scripts/with-network.
#include "monitor_process.h"
#include "private_network.h"
#include "sim_devices.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using testrig::EventOf;
using testrig::MonitorProcess;
using testrig::Timeless;
namespace sim = testrig::sim;

namespace {

// Each device its own fleet, so that one can be stopped (its publication withdrawn) alone.
std::unique_ptr<sim::Fleet> PublishedAlone(const sim::DeviceConfig& config)
{
    return testrig::PublishedFleet({config});
}

}  // namespace

class CliWatchTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("OSTREL_PRIVATE_NETWORK"))
            QSKIP("runs only inside scripts/with-network");
    }

    void followsTheFleetThroughEverythingThatHappensToIt()
    {
        const sim::DeviceConfig amp = testrig::SimDevice("192.0.2.120", sim::Model::OvervoxAmp)
                                          .HostName("kivo-120")
                                          .InstanceName("Ceiling 120");
        const sim::DeviceConfig flat = testrig::SimDevice("192.0.2.121", sim::Model::Flatvox)
                                           .HostName("kivo-121")
                                           .InstanceName("Table \"121\"");
        auto ampFleet = PublishedAlone(amp);
        auto flatFleet = PublishedAlone(flat);
        QVERIFY(ampFleet && flatFleet);
        // A device named on the command line whose status replies are cut short: hostile.
        sim::Fleet hostile;
        hostile.Add(testrig::SimDevice("192.0.2.122").Faults({*sim::ParseFault("status=short:5")}));
        hostile.Start();

        MonitorProcess watch(KIVOIP_PATH, {"watch", "--json", "--interval", "1", "192.0.2.122"});

        // Found through DNS-SD, with what the device itself says.
        QCOMPARE(Timeless(watch.WaitForEvent(EventOf("192.0.2.120", "found"))),
                 (QJsonObject{{"address", "192.0.2.120"},
                              {"name", "Ceiling 120"},
                              {"event", "found"},
                              {"model", "Overvox_AMP"},
                              {"firmware", "1.07"},
                              {"host", "kivo-120.local"}}));
        QCOMPARE(watch.WaitForEvent(EventOf("192.0.2.121", "found"))["name"].toString(),
                 QStringLiteral("Table \"121\""));
        // The hostile device is an error, and the watch goes on.
        QVERIFY(watch.WaitForEvent(EventOf("192.0.2.122", "error"))["message"].toString().contains(
            "no status reply"));

        // Settings changed behind the watch's back: one event per setting, in the table's order.
        sim::DeviceState changed = ampFleet->Device(0).State();
        changed.micMute = true;
        changed.speakerLevel = -30;
        changed.micPeqIndex = 2;
        ampFleet->Device(0).SetState(changed);
        QCOMPARE(Timeless(watch.WaitForEvent(EventOf("192.0.2.120", "changed"))),
                 (QJsonObject{{"address", "192.0.2.120"},
                              {"name", "Ceiling 120"},
                              {"event", "changed"},
                              {"setting", "mic-mute"},
                              {"from", false},
                              {"to", true}}));
        QCOMPARE(Timeless(watch.WaitForEvent(EventOf("192.0.2.120", "changed"))),
                 (QJsonObject{{"address", "192.0.2.120"},
                              {"name", "Ceiling 120"},
                              {"event", "changed"},
                              {"setting", "mic-preset"},
                              {"from", "Normal"},
                              {"to", "Ambient Noise"}}));
        QCOMPARE(watch.WaitForEvent(EventOf("192.0.2.120", "changed"))["to"].toInt(), -30);

        // Stopped: its goodbye makes it lost at once. Restarted: back.
        flatFleet.reset();
        QCOMPARE(watch.WaitForEvent(EventOf("192.0.2.121", "lost"))["reason"].toString(),
                 QStringLiteral("goodbye"));
        flatFleet = PublishedAlone(flat);
        QVERIFY(flatFleet);
        QVERIFY(!watch.WaitForEvent(EventOf("192.0.2.121", "back")).isEmpty());

        // Silent without a goodbye (a cable pulled): lost after three missed polls, then back.
        ampFleet->Device(0).SetListening(false);
        QCOMPARE(watch.WaitForEvent(EventOf("192.0.2.120", "lost"))["reason"].toString(),
                 QStringLiteral("no answer to 3 polls"));
        ampFleet->Device(0).SetListening(true);
        QVERIFY(!watch.WaitForEvent(EventOf("192.0.2.120", "back")).isEmpty());

        // The daemon restarted: said once each way, and the devices stay watched throughout.
        const QStringList daemon = testrig::DaemonCommandLine();
        QVERIFY(!daemon.isEmpty());
        testrig::StopDaemon();
        const QJsonObject gone = watch.WaitForEvent(EventOf(QString(), "error"));
        const bool restarted = testrig::StartDaemon(daemon);
        QVERIFY(restarted);
        QVERIFY2(gone["message"].toString().startsWith("avahi-daemon not running"),
                 qPrintable(watch.Lines()));
        QCOMPARE(gone["address"], QJsonValue());
        const QJsonObject back = watch.WaitForEvent(EventOf(QString(), "error"));
        QCOMPARE(back["message"].toString(), QStringLiteral("avahi-daemon back; browsing again"));
        // Still polled: a change after the restart is seen.
        changed.micMute = false;
        ampFleet->Device(0).SetState(changed);
        QCOMPARE(watch.WaitForEvent(EventOf("192.0.2.120", "changed"))["setting"].toString(),
                 QStringLiteral("mic-mute"));

        QCOMPARE(watch.Stop(), 0);
        // Nothing was said twice about the daemon, and nothing went to standard error.
        QCOMPARE(watch.Lines().count("avahi-daemon not running"), 1);
        QCOMPARE(watch.Errors(), QString());
    }

    // Text lines: time, address, name, event, fields; a reader that goes away ends the watch
    // quietly with 0. A model code none of the models reports is shown with its code, as every
    // other command shows it.
    void textLinesAndAClosedOutput_data()
    {
        QTest::addColumn<int>("modelCode");
        QTest::addColumn<QString>("model");
        QTest::newRow("Flatvox") << int(sim::Model::Flatvox) << "Flatvox";
        QTest::newRow("unknown model") << 11 << "unknown model (code 11)";
    }

    void textLinesAndAClosedOutput()
    {
        QFETCH(int, modelCode);
        QFETCH(QString, model);
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("192.0.2.123", sim::Model(modelCode)));
        fleet.Start();

        QProcess pipeline;
        pipeline.start("bash",
                       {"-c", QStringLiteral("'%1' watch --interval 1 192.0.2.123 | head -n 1; "
                                             "echo \"watch exit ${PIPESTATUS[0]}\" >&2")
                                  .arg(KIVOIP_PATH)});
        QVERIFY(pipeline.waitForFinished(60000));
        const QString line = QString::fromUtf8(pipeline.readAllStandardOutput());
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\t"
                                    "192\\.0\\.2\\.123\t-\tfound\tmodel=" +
                                    QRegularExpression::escape(model) +
                                    "\tfirmware=1\\.07\thost=\n$")
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));
        // The reader gone, the watch ended by itself, quietly, with 0.
        QCOMPARE(QString::fromUtf8(pipeline.readAllStandardError()),
                 QStringLiteral("watch exit 0\n"));
    }

    // A daemon that stops answering while the watch runs (stopped, not gone) is an error event,
    // and so is its answering again.
    void tellsOfADaemonThatStopsAnswering()
    {
        MonitorProcess watch(KIVOIP_PATH, {"watch", "--json", "--interval", "1"});
        QTest::qWait(3000);  // browsing, with the daemon answering
        {
            testrig::StoppedDaemon stopped;
            QVERIFY(stopped.Stopped());
            QCOMPARE(watch.WaitForEvent(EventOf(QString(), "error"), 20)["message"].toString(),
                     QStringLiteral("avahi-daemon not answering; polling the devices known, "
                                    "browsing again when it answers"));
        }
        QCOMPARE(watch.WaitForEvent(EventOf(QString(), "error"), 40)["message"].toString(),
                 QStringLiteral("avahi-daemon answering again"));
        QCOMPARE(watch.Stop(), 0);
        QCOMPARE(watch.Errors(), QString());
    }

    // A hung avahi-daemon (stopped: it keeps its bus name and answers nothing) holds DNS-SD
    // alone: a device named on the command line is found and followed on time.
    void eventsComeOnTimeWhileTheDaemonIsStopped()
    {
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("192.0.2.124", sim::Model::Overvox));
        fleet.Start();
        testrig::StoppedDaemon stopped;
        QVERIFY(stopped.Stopped());
        MonitorProcess watch(KIVOIP_PATH, {"watch", "--json", "--interval", "1", "192.0.2.124"});
        QVERIFY(!watch.WaitForEvent(EventOf("192.0.2.124", "found"), 3).isEmpty());
        sim::DeviceState muted = fleet.Device(0).State();
        muted.micMute = true;
        fleet.Device(0).SetState(muted);
        QCOMPARE(watch.WaitForEvent(EventOf("192.0.2.124", "changed"), 3)["setting"].toString(),
                 QStringLiteral("mic-mute"));
        QCOMPARE(watch.Stop(), 0);
    }
};

QTEST_GUILESS_MAIN(CliWatchTest)

#include "test_cli_watch.moc"
