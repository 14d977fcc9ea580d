// The exporter end to end, inside scripts/with-network: published simulated devices, one of
// them stopped; its /metrics checked by promtool, and scraped by a real Prometheus server that
// then answers a query about them.
#include "monitor_process.h"
#include "prometheus_rig.h"
#include "private_network.h"
#include "sim_devices.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <map>
#include <memory>

using testrig::Get;
using testrig::GetUntil;
using testrig::HttpAnswer;
using testrig::MonitorProcess;
namespace sim = testrig::sim;

namespace {

// The exporter and the Prometheus server on the private network's own loopback.
constexpr const char* kExporterListen = "127.0.28.1:19490";
constexpr const char* kPrometheusListen = "127.0.28.1:19090";

// What curl gets for an HTTPS request: the status and body, or status 0.
HttpAnswer Curl(const QString& url, const QString& caFile, const QString& user = {})
{
    QProcess curl;
    QStringList arguments{"-s", "--max-time",     "10", "--cacert", caFile,
                          "-w", "\n%{http_code}", url};
    if (!user.isEmpty())
        arguments << "-u" << user;
    curl.start("curl", arguments);
    curl.waitForFinished(20000);
    QByteArray out = curl.readAllStandardOutput();
    const qsizetype lastLine = out.lastIndexOf('\n');
    return {out.mid(lastLine + 1).toInt(), {}, out.left(lastLine)};
}

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A self-signed certificate for the exporter's address, and its key, in `folder`.
bool MakeCertificate(const QString& folder)
{
    return QProcess::execute("openssl",
                             {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                              "/CN=kivoip exporter test", "-addext", "subjectAltName=IP:127.0.28.1",
                              "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem"}) == 0;
}

}  // namespace

class ExporterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("OSTREL_PRIVATE_NETWORK"))
            QSKIP("runs only inside scripts/with-network");
    }

    void servesTheFleetToPromtoolAndPrometheus()
    {
        auto live =
            testrig::PublishedFleet({testrig::SimDevice("192.0.2.130", sim::Model::Overvox)
                                         .HostName("mic-130")
                                         .InstanceName("Mic 130"),
                                     testrig::SimDevice("192.0.2.131", sim::Model::OvervoxAmp)
                                         .HostName("mic-131")
                                         .InstanceName("Mic \"131\" \\ A")});
        auto stopped =
            testrig::PublishedFleet({testrig::SimDevice("192.0.2.132", sim::Model::Flatvox)
                                         .HostName("mic-132")
                                         .InstanceName("Mic 132")});
        QVERIFY(live && stopped);
        sim::DeviceState muted = live->Device(0).State();
        muted.micMute = true;
        muted.micLevel = -12;
        live->Device(0).SetState(muted);

        MonitorProcess exporter(EXPORTER_PATH,
                                {"--web.listen-address", kExporterListen, "--interval", "1"});
        const QString metricsUrl = QStringLiteral("http://%1/metrics").arg(kExporterListen);
        QVERIFY(GetUntil(metricsUrl, [](const HttpAnswer& a) {
                    return a.body.count("kivoip_device_up{") == 3;
                }).status == 200);
        stopped.reset();  // its goodbye: up 0 from now on
        const HttpAnswer metrics = GetUntil(metricsUrl, [](const HttpAnswer& a) {
            return a.body.contains("kivoip_device_up{address=\"192.0.2.132\",name=\"Mic 132\"} 0");
        });
        QCOMPARE(metrics.status, 200);
        QCOMPARE(metrics.contentType, QByteArray("text/plain; version=0.0.4; charset=utf-8"));
        for (const char* sample : {
                 "kivoip_device_up{address=\"192.0.2.130\",name=\"Mic 130\"} 1\n",
                 "kivoip_device_up{address=\"192.0.2.131\",name=\"Mic \\\"131\\\" \\\\ A\"} 1\n",
                 "kivoip_device_info{address=\"192.0.2.130\",name=\"Mic 130\",model=\"Overvox\","
                 "firmware=\"1.07\",host=\"mic-130.local\"} 1\n",
                 "kivoip_mic_mute{address=\"192.0.2.130\",name=\"Mic 130\"} 1\n",
                 "kivoip_mic_level_db{address=\"192.0.2.130\",name=\"Mic 130\"} -12\n",
                 "kivoip_speaker_preset{address=\"192.0.2.131\",name=\"Mic \\\"131\\\" \\\\ A\","
                 "preset=\"Flat\"} 0\n",
                 "kivoip_exporter_devices 3\n",
                 "kivoip_exporter_dnssd_connected 1\n",
             })
            QVERIFY2(metrics.body.contains(sample), sample);
        // The Overvox has no speaker: no speaker gauge for it.
        QVERIFY(!metrics.body.contains("kivoip_speaker_level_db{address=\"192.0.2.130\""));

        // promtool: a well-formed exposition, and nothing to lint.
        QProcess promtool;
        promtool.start("promtool", {"check", "metrics"});
        QVERIFY(promtool.waitForStarted());
        promtool.write(metrics.body);
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
        QVERIFY2(promtool.exitCode() == 0 && said.isEmpty(), said.constData());

        // Other paths: 404; the root: a short page.
        QCOMPARE(Get(QStringLiteral("http://%1/nothing").arg(kExporterListen)).status, 404);
        const HttpAnswer front = Get(QStringLiteral("http://%1/").arg(kExporterListen));
        QCOMPARE(front.status, 200);
        QVERIFY(front.body.contains("/metrics"));

        // A real Prometheus server scrapes it and answers the query.
        QTemporaryDir work;
        QFile config(work.filePath("prometheus.yml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                    "scrape_configs:\n"
                                    "  - job_name: kivoip\n"
                                    "    static_configs: [{targets: ['%1']}]\n")
                         .arg(kExporterListen)
                         .toUtf8());
        config.close();
        QProcess prometheus;
        prometheus.setProcessChannelMode(QProcess::MergedChannels);
        prometheus.start("prometheus",
                         {"--config.file=" + config.fileName(),
                          "--storage.tsdb.path=" + work.filePath("data"),
                          QStringLiteral("--web.listen-address=%1").arg(kPrometheusListen)});
        QVERIFY(prometheus.waitForStarted());
        const auto upByAddress = [](const HttpAnswer& answer) {
            std::map<QString, QString> up;
            const QJsonArray result =
                QJsonDocument::fromJson(answer.body)["data"]["result"].toArray();
            for (const QJsonValue& series : result)
                up[series["metric"]["address"].toString()] = series["value"][1].toString();
            return up;
        };
        const HttpAnswer query = GetUntil(
            QStringLiteral("http://%1/api/v1/query?query=kivoip_device_up").arg(kPrometheusListen),
            [&upByAddress](const HttpAnswer& a) { return upByAddress(a).size() == 3; });
        prometheus.terminate();
        QVERIFY(prometheus.waitForFinished(30000));
        QVERIFY2(upByAddress(query) == (std::map<QString, QString>{{"192.0.2.130", "1"},
                                                                   {"192.0.2.131", "1"},
                                                                   {"192.0.2.132", "0"}}),
                 query.body.constData());

        QCOMPARE(exporter.Stop(), 0);
        QCOMPARE(exporter.Errors(), QString());
    }

    // A hung avahi-daemon (stopped: it keeps its bus name and answers nothing) holds DNS-SD
    // alone: every scrape is answered at once, and a device named on the command line is polled
    // every interval.
    void scrapesAndPollsWhileTheDaemonIsStopped()
    {
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("192.0.2.133", sim::Model::Overvox));
        fleet.Start();
        testrig::StoppedDaemon stopped;
        QVERIFY(stopped.Stopped());
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen,
                                                "--interval", "1", "192.0.2.133"});
        const QString metricsUrl = QStringLiteral("http://%1/metrics").arg(kExporterListen);
        const QByteArray up = "kivoip_device_up{address=\"192.0.2.133\",name=\"\"} 1\n";
        QVERIFY(GetUntil(metricsUrl, [&up](const HttpAnswer& a) {
                    return a.body.contains(up);
                }).status == 200);
        for (int scrape = 0; scrape < 10; ++scrape) {
            QElapsedTimer took;
            took.start();
            const HttpAnswer answer = Get(metricsUrl);
            QVERIFY2(answer.status == 200 && took.elapsed() < 1000,
                     QByteArray::number(took.elapsed()).constData());
            // The device's latest answer is a few intervals old at most (under a loaded machine
            // and the sanitizers), never the daemon's 25 s time-out.
            const QByteArray sample = "kivoip_device_last_answer_timestamp_seconds{address=\""
                                      "192.0.2.133\",name=\"\"} ";
            const qsizetype at = answer.body.indexOf(sample) + sample.size();
            const double answered =
                answer.body.mid(at, answer.body.indexOf('\n', at) - at).toDouble();
            const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
            QVERIFY2(now - answered < 8, QByteArray::number(now - answered).constData());
            QTest::qWait(500);
        }
        QCOMPARE(exporter.Stop(), 0);
    }

    // The web configuration the monitoring guide shows, with TLS and basic authentication, as
    // promtool accepts it: a real Prometheus server scrapes through them; without the password,
    // or with a wrong one, 401.
    void servesOverTlsWithBasicAuthentication()
    {
        QTemporaryDir work;
        QVERIFY(MakeCertificate(work.path()));
        // Relative paths: the configuration's own folder's.
        QVERIFY(QFile::copy(work.filePath("cert.pem"), work.filePath("kivoip-exporter.crt")));
        QVERIFY(QFile::copy(work.filePath("key.pem"), work.filePath("kivoip-exporter.key")));
        const QString webConfig = work.filePath("web.yml");
        QVERIFY(QFile::copy(WEB_CONFIG_EXAMPLE, webConfig));
        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start("promtool", {"check", "web-config", webConfig});
        QVERIFY(promtool.waitForFinished(30000));
        QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());

        const char* listen = "127.0.28.1:19493";
        MonitorProcess exporter(EXPORTER_PATH,
                                {"--web.listen-address", listen, "--web.config.file=" + webConfig});
        const QString url = QStringLiteral("https://%1/metrics").arg(listen);
        const QString ca = work.filePath("cert.pem");
        HttpAnswer scrape;
        for (int attempt = 0; attempt < 50 && scrape.status != 200; ++attempt) {
            QTest::qWait(100);
            scrape = Curl(url, ca, "prometheus:scrape secret");
        }
        QCOMPARE(scrape.status, 200);
        QVERIFY(scrape.body.contains("kivoip_exporter_devices "));
        for (const QString& user :
             {QString(), QStringLiteral("prometheus:wrong"), QStringLiteral("prometheus:"),
              QStringLiteral("other:scrape secret")})
            QVERIFY2(Curl(url, ca, user).status == 401, qPrintable(user));
        // The password that matched once is known again, the wrong ones did not replace it.
        QCOMPARE(Curl(url, ca, "prometheus:scrape secret").status, 200);
        // Plain HTTP gets no answer from the TLS port.
        QCOMPARE(Get(QStringLiteral("http://%1/metrics").arg(listen)).status, 0);

        QFile config(work.filePath("prometheus.yml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            QStringLiteral("global: {scrape_interval: 1s}\n"
                           "scrape_configs:\n"
                           "  - job_name: kivoip\n"
                           "    scheme: https\n"
                           "    tls_config: {ca_file: '%1'}\n"
                           "    basic_auth: {username: prometheus, password: scrape secret}\n"
                           "    static_configs: [{targets: ['%2']}]\n")
                .arg(ca, listen)
                .toUtf8());
        config.close();
        const char* prometheusListen = "127.0.28.1:19091";
        QProcess prometheus;
        prometheus.setProcessChannelMode(QProcess::MergedChannels);
        prometheus.start("prometheus",
                         {"--config.file=" + config.fileName(),
                          "--storage.tsdb.path=" + work.filePath("data"),
                          QStringLiteral("--web.listen-address=%1").arg(prometheusListen)});
        QVERIFY(prometheus.waitForStarted());
        const HttpAnswer query = GetUntil(
            QStringLiteral("http://%1/api/v1/query?query=kivoip_exporter_devices")
                .arg(prometheusListen),
            [](const HttpAnswer& a) {
                return !QJsonDocument::fromJson(a.body)["data"]["result"].toArray().isEmpty();
            });
        prometheus.terminate();
        QVERIFY(prometheus.waitForFinished(30000));
        QVERIFY2(!QJsonDocument::fromJson(query.body)["data"]["result"].toArray().isEmpty(),
                 query.body.constData());
        QCOMPARE(exporter.Stop(), 0);
    }

    // A web configuration that cannot be used stops the exporter at start, saying why.
    void refusesAnUnusableWebConfiguration_data()
    {
        QTest::addColumn<QByteArray>("content");  // of web.yml; empty: no such file
        QTest::addColumn<QString>("said");
        QTest::newRow("no file") << QByteArray() << "cannot be read";
        QTest::newRow("not YAML") << QByteArray("tls_server_config: [\n") << "yaml-cpp";
        QTest::newRow("not a mapping") << QByteArray("- one\n") << "is not a mapping";
        QTest::newRow("no certificate file")
            << QByteArray("tls_server_config: {cert_file: none.pem, key_file: key.pem}\n")
            << "cert_file: cannot read";
        QTest::newRow("no key") << QByteArray("tls_server_config: {cert_file: cert.pem}\n")
                                << "needs both";
        QTest::newRow("a key for a certificate")
            << QByteArray("tls_server_config: {cert_file: key.pem, key_file: key.pem}\n")
            << "the TLS certificate and key do not load";
        QTest::newRow("no bcrypt hash")
            << QByteArray("basic_auth_users: {prometheus: secret}\n") << "not a bcrypt hash";
        QTest::newRow("client certificates")
            << QByteArray("tls_server_config: {cert_file: cert.pem, key_file: key.pem, "
                          "client_auth_type: RequireAndVerifyClientCert}\n")
            << "client_auth_type is not supported";
    }

    void refusesAnUnusableWebConfiguration()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, said);
        QTemporaryDir work;
        QVERIFY(MakeCertificate(work.path()));
        const QString webConfig = work.filePath("web.yml");
        if (!content.isEmpty())
            QVERIFY(WriteFile(webConfig, content));
        QProcess exporter;
        exporter.start(EXPORTER_PATH, {"--web.listen-address", "127.0.28.1:19494",
                                       "--web.config.file", webConfig});
        QVERIFY(exporter.waitForFinished(10000));
        QCOMPARE(exporter.exitCode(), 1);
        const QString errors = QString::fromUtf8(exporter.readAllStandardError());
        QVERIFY2(errors.startsWith("prometheus-kivoip-exporter: ") && errors.contains(said),
                 qPrintable(errors));
    }
};

QTEST_GUILESS_MAIN(ExporterTest)

#include "test_exporter.moc"
