// kivoip scan against simulated devices and hostile peers on loopback (127.0.8.x): exactly the
// devices that answer with a status reply from the address asked are listed.
#include "hostile_peer.h"
#include "kivoip_process.h"
#include "sim/simulator.h"
#include "sim_devices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <vector>

namespace sim = kivoip::sim;
using testrig::BoundSocket;
using testrig::Describe;
using testrig::HostilePeer;
using testrig::Kivoip;
using testrig::Result;
using testrig::RunProgram;
using testrig::SendFrom;
using testrig::SimDevice;

namespace {

// A well-formed status reply of an Overvox with firmware "6.66".
const std::vector<uint8_t> kStatusReply = {0x80, 0, 0, '6', '.', '6', '6', 0, 0, 0, 0, 0x2C};

}  // namespace

class CliScanTest : public QObject {
    Q_OBJECT

private slots:
    void listsExactlyTheDevicesThatAnswer()
    {
        sim::Fleet fleet;
        fleet.Add(SimDevice("127.0.8.10", sim::Model::Overvox).Version("1.07"));
        fleet.Add(SimDevice("127.0.8.11", sim::Model::OvervoxAmp).Version("2.13"));
        fleet.Add(SimDevice("127.0.8.12", sim::Model::Flatvox).Version("1.08"));
        // A device whose status reply comes cut short, one that never answers.
        fleet.Add(SimDevice("127.0.8.13", sim::Model::Overvox)
                      .Version("1.07")
                      .Faults({*sim::ParseFault("status=short:5")}));
        fleet.Add(SimDevice("127.0.8.14", sim::Model::Overvox)
                      .Version("1.07")
                      .Faults({*sim::ParseFault("status=noreply")}));
        fleet.Start();

        const int elsewhere = BoundSocket("127.0.8.200", 39030);  // outside the range scanned
        const int otherPort = BoundSocket("127.0.8.22", 40000);
        QVERIFY(elsewhere >= 0 && otherPort >= 0);
        HostilePeer junk("127.0.8.20", [](int fd, const sockaddr_in& asker) {
            SendFrom(fd, asker, std::vector<uint8_t>(16, 0xFF));
        });
        HostilePeer empty("127.0.8.21",
                          [](int fd, const sockaddr_in& asker) { SendFrom(fd, asker, {}); });
        // Well-formed replies, but not from the control port of the address asked.
        HostilePeer spoofing("127.0.8.22", [&](int, const sockaddr_in& asker) {
            SendFrom(elsewhere, asker, kStatusReply);
            SendFrom(otherPort, asker, kStatusReply);
        });
        QVERIFY(junk.Listening() && empty.Listening() && spoofing.Listening());

        const Result text = Kivoip({"scan", "127.0.8.0/25"});
        QVERIFY2(text.exitCode == 0, Describe(text));
        QCOMPARE(text.out, "127.0.8.10\tOvervox\t1.07\n"
                           "127.0.8.11\tOvervox_AMP\t2.13\n"
                           "127.0.8.12\tFlatvox\t1.08\n");
        QCOMPARE(text.err, QString());  // no progress where standard error is no terminal

        const Result json =
            Kivoip({"scan", "127.0.8.12-127.0.8.22", "127.0.8.10", "--json", "--rate", "50"});
        QVERIFY2(json.exitCode == 0, Describe(json));
        const QJsonArray devices = QJsonDocument::fromJson(json.out.toUtf8()).array();
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].toObject(), (QJsonObject{{"address", "127.0.8.10"},
                                                     {"model", "Overvox"},
                                                     {"modelCode", 8},
                                                     {"firmware", "1.07"}}));
        QCOMPARE(devices[1].toObject(), (QJsonObject{{"address", "127.0.8.12"},
                                                     {"model", "Flatvox"},
                                                     {"modelCode", 9},
                                                     {"firmware", "1.08"}}));
        ::close(elsewhere);
        ::close(otherPort);
    }

    // Another service answering on the control port (here an HTTP-style error text, whose byte 2
    // is 'T' and bytes 3 to 6 "P/1.") is shown as what kivoip can tell of it: a model code none
    // of the models reports, never one of them.
    void anotherServicesAnswerIsNoModel_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("out");
        QTest::newRow("scan") << QStringList{"scan", "127.0.8.30"}
                              << "127.0.8.30\tunknown model (code 84)\tP/1.\n";
        QTest::newRow("status") << QStringList{"status", "127.0.8.30"}
                                << "127.0.8.30  unknown model (code 84)  firmware P/1.\n";
    }

    void anotherServicesAnswerIsNoModel()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, out);
        HostilePeer http("127.0.8.30", [](int fd, const sockaddr_in& asker) {
            const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            SendFrom(fd, asker, std::vector<uint8_t>(text.begin(), text.end()));
        });
        QVERIFY(http.Listening());
        const Result text = Kivoip(arguments);
        QVERIFY2(text.exitCode == 0 && text.out.startsWith(out), Describe(text));
        const Result json = Kivoip(arguments + QStringList{"--json"});
        const QJsonObject entry = QJsonDocument::fromJson(json.out.toUtf8()).array()[0].toObject();
        QVERIFY2(entry.contains("model") && entry["model"].isNull(), Describe(json));
        QCOMPARE(entry["modelCode"].toInt(), 84);
        QCOMPARE(entry["firmware"].toString(), QStringLiteral("P/1."));
    }

    void badRangesAreUsageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no range") << QStringList{"scan"};
        QTest::newRow("prefix too long") << QStringList{"scan", "127.0.8.0/33"};
        QTest::newRow("no prefix") << QStringList{"scan", "127.0.8.0/"};
        QTest::newRow("not an address") << QStringList{"scan", "127.0.8.300"};
        QTest::newRow("backwards") << QStringList{"scan", "127.0.8.40-127.0.8.20"};
        QTest::newRow("host name") << QStringList{"scan", "localhost"};
        QTest::newRow("more than a /16") << QStringList{"scan", "127.0.8.0/24", "10.0.0.0/15"};
        // The limit is for the whole request, not each range.
        QTest::newRow("three /16s")
            << QStringList{"scan", "10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"};
        QTest::newRow("a /16 and one address") << QStringList{"scan", "10.1.0.0/16", "127.0.8.10"};
        // Nothing can answer there, whatever --force says.
        QTest::newRow("every address") << QStringList{"scan", "0.0.0.0/0", "--force"};
        QTest::newRow("multicast") << QStringList{"scan", "224.0.0.251", "--force"};
        QTest::newRow("a span into multicast")
            << QStringList{"scan", "127.0.8.10", "223.255.255.255-224.0.0.0", "--force"};
        QTest::newRow("reserved") << QStringList{"scan", "240.0.0.0/8", "--force"};
        QTest::newRow("broadcast") << QStringList{"scan", "127.0.8.10", "255.255.255.255"};
        QTest::newRow("bad rate") << QStringList{"scan", "127.0.8.0/24", "--rate", "0"};
    }

    void badRangesAreUsageErrors()
    {
        QFETCH(QStringList, arguments);
        sim::Fleet fleet;
        fleet.Add(SimDevice("127.0.8.10", sim::Model::Overvox).Version("1.07"));
        fleet.Start();
        const Result result = Kivoip(arguments);
        QVERIFY2(result.exitCode == 2, Describe(result));
        QCOMPARE(result.out, QString());
        QVERIFY2(result.err.startsWith("kivoip: ") &&
                     result.err.endsWith("run 'kivoip scan --help' for usage\n"),
                 Describe(result));
        QVERIFY(fleet.Device(0).Log().empty());  // nothing sent
    }

    // watch and the exporter read ranges by the same rule as scan: what scan refuses, they
    // refuse, in the same words and with exit status 2, before anything is sent.
    void everyCommandRefusesTheSameRanges_data()
    {
        QTest::addColumn<QStringList>("ranges");
        QTest::addColumn<QString>("words");  // the first line of standard error, after the program
        QTest::newRow("multicast")
            << QStringList{"224.0.0.0/30"}
            << "'224.0.0.0/30' reaches into 224.0.0.0-255.255.255.255 (multicast, "
               "reserved and broadcast addresses), where no device can answer";
        QTest::newRow("reserved") << QStringList{"127.0.8.10", "240.0.0.1"}
                                  << "'240.0.0.1' reaches into 224.0.0.0-255.255.255.255";
        QTest::newRow("every address")
            << QStringList{"0.0.0.0/0"} << "'0.0.0.0/0' is every IPv4 address";
        QTest::newRow("a /15") << QStringList{"10.0.0.0/15"}
                               << "the ranges hold 131072 addresses, more than a /16";
        QTest::newRow("two /16s") << QStringList{"10.1.0.0/16", "10.2.0.0/16"}
                                  << "the ranges hold 131072 addresses, more than a /16";
    }

    void everyCommandRefusesTheSameRanges()
    {
        QFETCH(QStringList, ranges);
        QFETCH(QString, words);
        sim::Fleet fleet;
        fleet.Add(SimDevice("127.0.8.10", sim::Model::Overvox));
        fleet.Start();
        const std::pair<QString, Result> results[] = {
            {"kivoip", Kivoip(QStringList{"scan"} + ranges)},
            {"kivoip", Kivoip(QStringList{"watch"} + ranges)},
            {"prometheus-kivoip-exporter", RunProgram(EXPORTER_PATH, ranges)}};
        for (const auto& [program, result] : results) {
            QVERIFY2(result.exitCode == 2, qPrintable(Describe(result)));
            QVERIFY2(result.err.startsWith(program + ": " + words), qPrintable(Describe(result)));
            QCOMPARE(result.out, QString());
        }
        QVERIFY(fleet.Device(0).Log().empty());  // nothing sent
    }

    // The exporter writes no command output: kivoip's output options are unknown to it.
    void exporterTakesNoOutputOptions()
    {
        for (const QString option : {"--json", "--quiet"}) {
            const Result result = RunProgram(EXPORTER_PATH, {"127.0.8.10", option});
            QVERIFY2(result.exitCode == 2, qPrintable(Describe(result)));
            QVERIFY2(result.err.startsWith("prometheus-kivoip-exporter: unknown option '" + option +
                                           "'\n"),
                     qPrintable(Describe(result)));
        }
    }

    // Up to 65,536 addresses in all, a /16's worth, are scanned without --force. The scan asks
    // one address a second from 127.0.8.10 on and is stopped once the first has been asked, long
    // before it leaves 127.0.8.x.
    void aSixteensWorthNeedsNoForce_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("one span") << QStringList{"scan", "127.0.8.10-127.1.8.9", "--rate", "1"};
        QTest::newRow("two ranges together")
            << QStringList{"scan", "127.0.8.10-127.0.8.255", "127.0.9.0-127.1.8.9", "--rate", "1"};
    }

    void aSixteensWorthNeedsNoForce()
    {
        QFETCH(QStringList, arguments);
        sim::Fleet fleet;
        fleet.Add(SimDevice("127.0.8.10", sim::Model::Overvox).Version("1.07"));
        fleet.Start();
        QProcess scan;
        scan.start(KIVOIP_PATH, arguments);
        QVERIFY(scan.waitForStarted());
        for (int i = 0; i < 400 && fleet.Device(0).Counters().received == 0 &&
                        scan.state() == QProcess::Running;
             ++i)
            QTest::qWait(25);
        const bool asked = fleet.Device(0).Counters().received > 0;
        scan.kill();
        scan.waitForFinished();
        QVERIFY2(asked, scan.readAllStandardError().constData());
    }
};

QTEST_GUILESS_MAIN(CliScanTest)

#include "test_cli_scan.moc"
