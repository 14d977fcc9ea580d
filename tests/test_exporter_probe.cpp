// The exporter's /probe and /sd through the real program, inside scripts/with-network: a table of
// targets, and the documented Prometheus set-ups that scrape /probe, run by a real Prometheus
// server from the configuration files the documentation shows: targets from the exporter's /sd,
// and from plain SRV records in the site's DNS.
#include "hostile_peer.h"
#include "monitor_process.h"
#include "private_network.h"
#include "prometheus_rig.h"
#include "sim_devices.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

using testrig::Get;
using testrig::GetUntil;
using testrig::HttpAnswer;
using testrig::MonitorProcess;
using testrig::PrometheusServer;
namespace sim = testrig::sim;

namespace {

// The exporter and the Prometheus server on the private network's own loopback.
constexpr const char* kExporterListen = "127.0.30.1:19490";
constexpr const char* kPrometheusListen = "127.0.30.1:19090";

QString ProbeUrl(const QString& query)
{
    return QStringLiteral("http://%1/probe%2").arg(kExporterListen, query);
}

// Whether the exporter answers its front page, once it has started.
bool Serving()
{
    return GetUntil(QStringLiteral("http://%1/").arg(kExporterListen), [](const HttpAnswer& a) {
               return a.status == 200;
           }).status == 200;
}

// A probe asked by curl while the test goes on, with the scraper's time-out; null when curl
// does not start.
std::unique_ptr<QProcess> ProbeUnderWay(const QString& query, int scrapeTimeoutSeconds)
{
    auto curl = std::make_unique<QProcess>();
    curl->start(
        "curl",
        {"-s", "-H",
         QStringLiteral("X-Prometheus-Scrape-Timeout-Seconds: %1").arg(scrapeTimeoutSeconds),
         ProbeUrl(query)});
    return curl->waitForStarted() ? std::move(curl) : nullptr;
}

// A configuration of the documentation, pointed at this test's exporter and site, scraping
// every second.
QByteArray DocumentedConfiguration(const QString& name)
{
    QFile file(QStringLiteral(PROMETHEUS_DOCS_DIR "/%1").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll()
        .replace("kivoip-exporter.example.org:9490", kExporterListen)
        .replace("example.org", "site.test")
        .replace("scrape_interval: 15s", "scrape_interval: 1s");
}

// A DNS server's address on the network's loopback, where a socket takes queries and answers none.
constexpr const char* kSilentDns = "127.0.30.53";

// A file mounted over another while this lives (the private network has a mount namespace of
// its own).
class BoundOver {
public:
    BoundOver(const QString& file, const QString& over)
        : over_(over), bound_(QProcess::execute("mount", {"--bind", file, over}) == 0)
    {
    }
    ~BoundOver()
    {
        if (bound_)
            QProcess::execute("umount", {over_});
    }
    BoundOver(const BoundOver&) = delete;
    BoundOver& operator=(const BoundOver&) = delete;
    bool Bound() const { return bound_; }

private:
    const QString over_;
    const bool bound_;
};

// The site's DNS (tests/site-dns) while this lives.
class SiteDns {
public:
    SiteDns() : started_(QProcess::execute(SITE_DNS_PATH, {"start"})) {}
    ~SiteDns()
    {
        if (started_ == 0)
            QProcess::execute(SITE_DNS_PATH, {"stop"});
    }
    SiteDns(const SiteDns&) = delete;
    SiteDns& operator=(const SiteDns&) = delete;
    int Started() const { return started_; }  // 0, 77 when it cannot run here

private:
    const int started_;
};

}  // namespace

class ExporterProbeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("OSTREL_PRIVATE_NETWORK"))
            QSKIP("runs only inside scripts/with-network");
    }

    // Each kind of target, with the scraper's time-out of 2 s: every answer within it, a device
    // asked once per probe, and a silent device holding up no other probe.
    void answersEachKindOfTarget()
    {
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("192.0.2.140", sim::Model::OvervoxAmp));
        fleet.Add(testrig::SimDevice("192.0.2.141")
                      .Faults({{sim::Step::Any, 0, sim::FaultKind::Drop, 0}}));
        fleet.Start();
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen});
        QVERIFY(Serving());

        const struct {
            const char* what;
            const char* query;
            int status;
            const char* said;
        } targets[] = {
            {"good", "?target=192.0.2.140", 200,
             "kivoip_speaker_level_db{address=\"192.0.2.140\",name=\"\"} -20\n"},
            {"good, success", "?target=192.0.2.140", 200, "\nkivoip_probe_success 1\n"},
            {"silent", "?target=192.0.2.141", 200,
             "kivoip_device_up{address=\"192.0.2.141\",name=\"\"} 0\n"},
            {"silent, success", "?target=192.0.2.141", 200, "\nkivoip_probe_success 0\n"},
            {"missing", "", 400, "No target: ask /probe?target=ADDRESS"},
            {"empty", "?target=", 400, "No target"},
            {"bad syntax", "?target=mic%201!", 400,
             "'mic 1!' is neither an IPv4 address nor a host name.\n"},
            {"range", "?target=192.0.2.0/24", 400, "is a range; a probe asks one device"},
            {"multicast", "?target=224.0.0.251", 400, "'224.0.0.251' reaches into 224.0.0.0"},
            {"reserved", "?target=240.0.0.1", 400, "(multicast, reserved and broadcast"},
            {"broadcast", "?target=255.255.255.255", 400, "where no device can answer.\n"},
            {"this host", "?target=0.0.0.0", 400, "'0.0.0.0' is in 0.0.0.0/8"},
            {"this network", "?target=0.1.2.3", 400, "'0.1.2.3' is in 0.0.0.0/8"},
            {"unresolvable name", "?target=no-such-mic.invalid", 200, "\nkivoip_probe_success 0\n"},
        };
        for (const auto& target : targets) {
            QElapsedTimer took;
            took.start();
            const HttpAnswer answer =
                Get(ProbeUrl(target.query), {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
            const QByteArray row = QByteArray(target.what) + ": " + answer.body;
            QVERIFY2(answer.status == target.status, row.constData());
            QVERIFY2(answer.body.contains(target.said), row.constData());
            QVERIFY2(took.elapsed() < 2000, row.constData());
            // A one-line reason.
            if (target.status == 400)
                QVERIFY2(answer.body.count('\n') == 1, row.constData());
        }
        // Two probes each, one status query per probe; the refused targets were asked nothing.
        QCOMPARE(fleet.Device(0).Counters().received, uint64_t(2));
        QCOMPARE(fleet.Device(1).Counters().received, uint64_t(2));

        // A time-out header that is no number of seconds above 0 is refused too.
        for (const char* timeout : {"soon", "0", "0.0", "-1"}) {
            const HttpAnswer answer = Get(ProbeUrl("?target=192.0.2.140"),
                                          {{"X-Prometheus-Scrape-Timeout-Seconds", timeout}});
            QVERIFY2(answer.status == 400, timeout);
            QVERIFY2(answer.body.contains("is no number of seconds above 0"), timeout);
        }

        // While a silent device's probe waits, another probe is answered at once.
        const auto silent = ProbeUnderWay("?target=192.0.2.141", 2);
        QVERIFY(silent);
        QTest::qWait(200);
        QElapsedTimer took;
        took.start();
        QVERIFY(Get(ProbeUrl("?target=192.0.2.140")).body.contains("kivoip_probe_success 1\n"));
        QVERIFY2(took.elapsed() < 500, QByteArray::number(took.elapsed()).constData());
        QVERIFY(silent->waitForFinished(5000));
        QVERIFY(silent->readAllStandardOutput().contains("kivoip_probe_success 0\n"));

        // The exporter's own figures: the 6 probes run (the 400s are none), 3 of them failed.
        const HttpAnswer metrics = Get(QStringLiteral("http://%1/metrics").arg(kExporterListen));
        for (const char* sample :
             {"\nkivoip_exporter_probes_total 7\n", "\nkivoip_exporter_probe_failures_total 4\n",
              "\nkivoip_exporter_probe_duration_seconds_total "})
            QVERIFY2(metrics.body.contains(sample), metrics.body.constData());
        QCOMPARE(exporter.Stop(), 0);
    }

    // One Prometheus server, from one address, probing live devices among many silent ones, more
    // of whose probes wait at once than the connections one address may hold waiting for their
    // request: every scrape is answered, the live devices with 1, the silent ones with 0.
    void prometheusProbesLiveAmongSilentDevices()
    {
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("192.0.2.140"));
        fleet.Add(testrig::SimDevice("192.0.2.141", sim::Model::Flatvox));
        fleet.Start();
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen});
        QVERIFY(Serving());
        std::map<QString, QString> expected{{"192.0.2.140", "1"}, {"192.0.2.141", "1"}};
        // No device on these: switched off.
        for (int silent = 150; silent < 210; ++silent)
            expected[QStringLiteral("192.0.2.%1").arg(silent)] = "0";
        QByteArray targets;
        for (const auto& [target, success] : expected)
            targets += (targets.isEmpty() ? "" : ", ") + target.toLatin1();
        // Each silent device's probe waits 0.75 s of every second.
        PrometheusServer prometheus("global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
                                    "scrape_configs:\n"
                                    "  - job_name: kivoip-probe\n"
                                    "    metrics_path: /probe\n"
                                    "    static_configs: [{targets: [" +
                                        targets +
                                        "]}]\n"
                                        "    relabel_configs:\n"
                                        "      - {source_labels: [__address__], target_label: "
                                        "__param_target}\n"
                                        "      - {source_labels: [__param_target], target_label: "
                                        "instance}\n"
                                        "      - {target_label: __address__, replacement: '" +
                                        QByteArray(kExporterListen) + "'}\n",
                                    kPrometheusListen);
        QVERIFY(prometheus.Running());
        const auto success =
            prometheus.ValuesUntil("kivoip_probe_success", "instance",
                                   [&expected](const auto& v) { return v == expected; });
        QVERIFY2(success == expected, prometheus.Said().constData());
        // Some seconds more of scrapes; not one of them went unanswered since the start.
        QTest::qWait(5000);
        const auto answered =
            prometheus.ValuesUntil("min_over_time(up[1m])", "instance", [&expected](const auto& v) {
                return v.size() == expected.size();
            });
        QCOMPARE(answered.size(), expected.size());
        for (const auto& [instance, up] : answered)
            QVERIFY2(up == "1", qPrintable(instance + " had a scrape that failed"));
        QCOMPARE(exporter.Stop(), 0);
    }

    // Names whose lookup never ends (a DNS server that takes queries and never answers), many at
    // once, beside a name that resolves: that one is probed all the same, and each of the others
    // is answered by its deadline.
    void namesThatNeverResolveHoldUpNoOther()
    {
        QTemporaryDir dir;
        const auto write = [&dir](const char* name, const QByteArray& content) {
            QFile file(dir.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
        };
        QVERIFY(write("resolv.conf", QByteArray("nameserver ") + kSilentDns + "\n"));
        QVERIFY(write("hosts", "127.0.0.1 localhost\n192.0.2.140 mic140.site.invalid\n"));
        // Takes every query and answers none.
        const int swallower = testrig::BoundSocket(kSilentDns, 53);
        QVERIFY(swallower >= 0);
        BoundOver resolvConf(dir.filePath("resolv.conf"), "/etc/resolv.conf");
        BoundOver hosts(dir.filePath("hosts"), "/etc/hosts");
        if (!resolvConf.Bound() || !hosts.Bound())
            QSKIP("cannot mount over /etc/resolv.conf and /etc/hosts here");
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("192.0.2.140"));
        fleet.Start();
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen});
        QVERIFY(Serving());

        std::vector<std::unique_ptr<QProcess>> never;
        for (int i = 0; i < 24; ++i) {
            never.push_back(
                ProbeUnderWay(QStringLiteral("?target=never-%1.site.invalid").arg(i), 2));
            QVERIFY(never.back());
        }
        QTest::qWait(300);
        const HttpAnswer found = Get(ProbeUrl("?target=mic140.site.invalid"),
                                     {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
        QVERIFY2(found.body.contains("\nkivoip_probe_success 1\n"), found.body.constData());
        for (const auto& probe : never) {
            QVERIFY(probe->waitForFinished(5000));
            const QByteArray answer = probe->readAllStandardOutput();
            QVERIFY2(answer.contains("# The probe failed: not looked up within the probe's time\n"),
                     answer.constData());
            QVERIFY2(answer.contains("\nkivoip_probe_success 0\n"), answer.constData());
        }
        ::close(swallower);
        QCOMPARE(exporter.Stop(), 0);
    }

    // SIGTERM ends the exporter at once, probes of silent devices waiting or not.
    void stopsAtOnceWithProbesWaiting()
    {
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen});
        QVERIFY(Serving());
        std::vector<std::unique_ptr<QProcess>> waiting;
        for (int i = 0; i < 8; ++i) {
            waiting.push_back(ProbeUnderWay(QStringLiteral("?target=192.0.2.%1").arg(150 + i), 10));
            QVERIFY(waiting.back());
        }
        QTest::qWait(500);
        QElapsedTimer took;
        took.start();
        QCOMPARE(exporter.Stop(), 0);
        QVERIFY2(took.elapsed() < 1000, QByteArray::number(took.elapsed()).constData());
        for (const auto& probe : waiting)
            QVERIFY(probe->waitForFinished(5000));
    }

    // Set-up (b): Prometheus takes the devices from /sd and scrapes /probe for each one; a
    // device that stops answering gets kivoip_probe_success 0, the others keep 1.
    void prometheusProbesTheDevicesOfServiceDiscovery()
    {
        auto fleet = testrig::PublishedFleet(
            {testrig::SimDevice("192.0.2.142").HostName("mic-142").InstanceName("Mic 142"),
             testrig::SimDevice("192.0.2.143", sim::Model::Flatvox)
                 .HostName("mic-143")
                 .InstanceName("Mic \"143\""),
             testrig::SimDevice("192.0.2.144").HostName("mic-144").InstanceName("Mic 144")});
        QVERIFY(fleet);
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen});
        const HttpAnswer sd =
            GetUntil(QStringLiteral("http://%1/sd").arg(kExporterListen),
                     [](const HttpAnswer& a) { return a.body.count("\"targets\"") == 3; });
        QCOMPARE(sd.contentType, QByteArray("application/json"));
        std::map<QString, QJsonObject> labels;
        for (const QJsonValue& group : QJsonDocument::fromJson(sd.body).array()) {
            QCOMPARE(group["targets"].toArray().size(), 1);
            labels[group["targets"][0].toString()] = group["labels"].toObject();
        }
        QCOMPARE(labels.size(), size_t(3));
        QCOMPARE(labels["192.0.2.143"], (QJsonObject{{"__meta_kivoip_instance", "Mic \"143\""},
                                                     {"__meta_kivoip_host", "mic-143.local"},
                                                     {"__meta_kivoip_domain", "local"},
                                                     {"__meta_kivoip_address", "192.0.2.143"}}));

        PrometheusServer prometheus(DocumentedConfiguration("probe-http-sd.yml"),
                                    kPrometheusListen);
        QVERIFY(prometheus.Running());
        const std::map<QString, QString> live{
            {"192.0.2.142", "1"}, {"192.0.2.143", "1"}, {"192.0.2.144", "1"}};
        auto success = prometheus.ValuesUntil("kivoip_probe_success", "instance",
                                              [&live](const auto& v) { return v == live; });
        QVERIFY2(success == live, prometheus.Said().constData());
        QCOMPARE(prometheus
                     .ValuesUntil("kivoip_device_up", "device",
                                  [](const auto& v) { return v.size() == 3; })
                     .at("Mic \"143\""),
                 QString("1"));

        fleet->Device(2).SetListening(false);
        const std::map<QString, QString> oneStopped{
            {"192.0.2.142", "1"}, {"192.0.2.143", "1"}, {"192.0.2.144", "0"}};
        success = prometheus.ValuesUntil("kivoip_probe_success", "instance",
                                         [&oneStopped](const auto& v) { return v == oneStopped; });
        QVERIFY2(success == oneStopped, prometheus.Said().constData());
        QCOMPARE(exporter.Stop(), 0);
    }

    // Set-up (c): Prometheus finds the devices in plain SRV records of the site's DNS and scrapes
    // /probe with each one's host name; no DNS-SD on Prometheus's side. A device that stops gets
    // kivoip_probe_success 0.
    void prometheusProbesTheDevicesOfSrvRecords()
    {
        SiteDns site;
        if (site.Started() == 77)
            QSKIP("no site DNS here: needs dnsmasq and root");
        QCOMPARE(site.Started(), 0);
        sim::Fleet mic51, mic52;
        mic51.Add(testrig::SimDevice("198.51.100.51", sim::Model::Flatvox));
        mic52.Add(testrig::SimDevice("198.51.100.52"));
        mic51.Start();
        mic52.Start();
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen});

        PrometheusServer prometheus(DocumentedConfiguration("probe-dns-srv.yml"),
                                    kPrometheusListen);
        QVERIFY(prometheus.Running());
        const std::map<QString, QString> live{{"mic51.site.test", "1"}, {"mic52.site.test", "1"}};
        auto success = prometheus.ValuesUntil("kivoip_probe_success", "instance",
                                              [&live](const auto& v) { return v == live; });
        QVERIFY2(success == live, prometheus.Said().constData());

        // The exporter's own browse finds them in the site's DNS-SD records too, beside which the
        // plain SRV records live: its /sd lists them from the wide-area domain.
        const HttpAnswer sd =
            GetUntil(QStringLiteral("http://%1/sd").arg(kExporterListen), [](const HttpAnswer& a) {
                return a.body.contains("\"198.51.100.51\"") && a.body.contains("\"198.51.100.52\"");
            });
        QVERIFY2(sd.body.contains("\"__meta_kivoip_domain\":\"site.test\""), sd.body.constData());
        mic52.Stop();
        const std::map<QString, QString> oneStopped{{"mic51.site.test", "1"},
                                                    {"mic52.site.test", "0"}};
        success = prometheus.ValuesUntil("kivoip_probe_success", "instance",
                                         [&oneStopped](const auto& v) { return v == oneStopped; });
        QVERIFY2(success == oneStopped, prometheus.Said().constData());
        QCOMPARE(exporter.Stop(), 0);
    }
};

QTEST_GUILESS_MAIN(ExporterProbeTest)

#include "test_exporter_probe.moc"
