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
#include <QTcpSocket>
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

// What curl gets for an HTTPS request: the status and body, or status 0; with `-D -` among the
// `options`, the answer's header lines lead the body.
HttpAnswer Curl(const QString& url, const QString& caFile, const QString& user = {},
                const QStringList& options = {})
{
    QProcess curl;
    // -w prints a newline and the status after the body, so a body "x\n" with status 200 comes out
    // as "x\n\n200". When no HTTP answer came, curl prints 000, which reads as 0.
    QStringList arguments{"-s", "--max-time", "10", "--cacert", caFile, "-w", "\n%{http_code}"};
    // No user means no Authorization header at all, which is another case than a user with an
    // empty password ("prometheus:").
    if (!user.isEmpty())
        arguments << "-u" << user;
    curl.start("curl", arguments + options + QStringList{url});
    // Longer than curl's own limit of 10 s, so a server that hangs is reported by curl as status
    // 000 and is not cut off here.
    curl.waitForFinished(20000);
    QByteArray out = curl.readAllStandardOutput();
    // The last newline is the one -w added, whatever newlines the body has. Without any output the
    // index is -1, the text after it is empty, and the status is 0.
    const qsizetype lastLine = out.lastIndexOf('\n');
    return {out.mid(lastLine + 1).toInt(), {}, out.left(lastLine)};
}

bool WriteFile(const QString& path, const QByteArray& content)
{
    // Opening for writing empties an existing file, so rows can reuse a name. The file is closed
    // on return, which flushes it before the caller starts a process that reads it.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A certificate and its key, NAME.pem and NAME.key in `folder`: self-signed, or signed by the
// authority `ca` (ca.pem and ca.key there) for a client, with `extensions` (-addext's).
bool MakeCertificate(const QString& folder, const QString& name, const QStringList& key,
                     const QStringList& extensions, const QString& ca = {})
{
    // -nodes leaves the key unencrypted, since neither the exporter nor curl is given a
    // passphrase.
    QStringList arguments{"req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=" + name};
    arguments << "-newkey" << key << "-keyout" << folder + "/" + name + ".key"
              << "-out" << folder + "/" + name + ".pem";
    // With an authority named, -x509 still writes a certificate, but signed with the authority's
    // key instead of its own. The authority's two files must therefore exist already.
    if (!ca.isEmpty())
        arguments << "-CA" << folder + "/" + ca + ".pem"
                  << "-CAkey" << folder + "/" + ca + ".key";
    for (const QString& extension : extensions)
        arguments << "-addext" << extension;
    QProcess openssl;
    openssl.start("openssl", arguments);
    // waitForFinished is also false when openssl could not be started, so a missing tool fails
    // here and not later as a missing file.
    return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
}

// The arguments that follow -newkey. It is a list because an elliptic curve key takes its curve as
// a further option, where RSA needs a single word.
const QStringList kEcKey{"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};

// A self-signed certificate for the exporter's address, cert.pem and its key key.pem, in `folder`.
bool MakeCertificate(const QString& folder)
{
    // The address has to be in subjectAltName, because clients check the host of the URL against
    // it and not against the common name. The renames refuse to replace an existing file, so the
    // folder must not hold cert.pem or key.pem yet.
    return MakeCertificate(folder, "kivoip exporter test", kEcKey,
                           {"subjectAltName=IP:127.0.28.1"}) &&
           QFile::rename(folder + "/kivoip exporter test.pem", folder + "/cert.pem") &&
           QFile::rename(folder + "/kivoip exporter test.key", folder + "/key.pem");
}

// What promtool says of a web configuration: whether it takes it, and its words.
std::pair<bool, QByteArray> PromtoolChecks(const QString& webConfig)
{
    QProcess promtool;
    // One stream for both channels, so a failing check can show promtool's words whichever channel
    // they went to.
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start("promtool", {"check", "web-config", webConfig});
    promtool.waitForFinished(30000);
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return {promtool.exitStatus() == QProcess::NormalExit && promtool.exitCode() == 0,
            promtool.readAll()};
}

// Whether something listens at `port` of `host` within 10 s.
bool Listening(const QString& host, quint16 port)
{
    // A refused connection fails at once, so 100 tries with pauses of 100 ms make up the 10 s. A
    // connection left unanswered takes up to 1 s a try, and the whole wait then grows.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A new socket for each try, so that nothing of a failed connection carries over to the
        // next.
        QTcpSocket socket;
        socket.connectToHost(host, port);
        if (socket.waitForConnected(1000))
            return true;
        QTest::qWait(100);
    }
    return false;
}

// One client's try at the exporter's TLS port: curl's options, the certificate it shows (the
// name of one made by the test, or none), the path, and the status it must get (0: none, the
// handshake refused).
struct Attempt {
    // Needed because Qt's meta-type system must be able to make an empty value before it copies a
    // row's data in.
    Attempt() = default;
    // The defaults describe the common case, a client without a certificate that gets the metrics.
    // A row {"TLS 1.3", tls13} expects 200 from /metrics, and {"TLS 1.1", tls11, {}, 0} a refusal.
    Attempt(QString what, QStringList options, QString identity = {}, int status = 200,
            QString path = "/metrics")
        : what(std::move(what)), options(std::move(options)), identity(std::move(identity)),
          status(status), path(std::move(path))
    {
    }
    QString what;
    QStringList options;
    QString identity;
    int status = 200;
    QString path;
};

// The server's certificate and key, an authority for clients, two clients it signed (with the
// names client-a.example and client-b.example) and a stranger naming itself client-a.example.
class Pki {
public:
    // The order matters: the authority is made before the two clients it signs. The chain stops at
    // the first failure, and the caller then sees false.
    bool Make()
    {
        const QString folder = dir_.path();
        // Marks a certificate as one for a client and not an authority. The stranger gets the same
        // extensions, so it differs from client-a in its signer and not in its form.
        const QStringList client{"basicConstraints=critical,CA:FALSE",
                                 "extendedKeyUsage=clientAuth"};
        // RSA, so that suites with and without ECDHE can both be offered.
        return MakeCertificate(folder, "server", {"rsa:2048"}, {"subjectAltName=IP:127.0.28.1"}) &&
               MakeCertificate(folder, "ca", kEcKey, {}) &&
               MakeCertificate(folder, "client-a", kEcKey,
                               client + QStringList{"subjectAltName=DNS:client-a.example"}, "ca") &&
               MakeCertificate(folder, "client-b", kEcKey,
                               client + QStringList{"subjectAltName=DNS:client-b.example"}, "ca") &&
               MakeCertificate(folder, "stranger", kEcKey,
                               client + QStringList{"subjectAltName=DNS:client-a.example"});
    }
    // Gives the path only and does not check that the file exists, so it also serves for files
    // still to be written, such as web.yml.
    QString File(const QString& name) const { return dir_.filePath(name); }

private:
    // Removes the folder with its keys and certificates when the object goes.
    QTemporaryDir dir_;
};

}  // namespace

// The table holds lists of attempts, which Qt can carry only once the element type is declared. It
// has to come after the complete type and before the tests that use it.
Q_DECLARE_METATYPE(Attempt)

class ExporterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips every test of the class. Outside the private network the
        // fixed addresses and the DNS-SD daemon the tests count on are not given.
        if (!qEnvironmentVariableIsSet("OSTREL_PRIVATE_NETWORK"))
            QSKIP("runs only inside scripts/with-network");
    }

    void servesTheFleetToPromtoolAndPrometheus()
    {
        // The second name has quotes and a backslash, the characters that a label value must
        // escape in the metrics text.
        auto live =
            testrig::PublishedFleet({testrig::SimDevice("192.0.2.130", sim::Model::Overvox)
                                         .HostName("mic-130")
                                         .InstanceName("Mic 130"),
                                     testrig::SimDevice("192.0.2.131", sim::Model::OvervoxAmp)
                                         .HostName("mic-131")
                                         .InstanceName("Mic \"131\" \\ A")});
        // A fleet of its own, so that this one device can be taken down later while the other two
        // go on answering.
        auto stopped =
            testrig::PublishedFleet({testrig::SimDevice("192.0.2.132", sim::Model::Flatvox)
                                         .HostName("mic-132")
                                         .InstanceName("Mic 132")});
        QVERIFY(live && stopped);
        // Starts from the device's present state and changes two fields, so that the rest keeps
        // the values the simulation gave it.
        sim::DeviceState muted = live->Device(0).State();
        muted.micMute = true;
        muted.micLevel = -12;
        live->Device(0).SetState(muted);

        // Polling every second keeps the waits below short.
        MonitorProcess exporter(EXPORTER_PATH,
                                {"--web.listen-address", kExporterListen, "--interval", "1"});
        const QString metricsUrl = QStringLiteral("http://%1/metrics").arg(kExporterListen);
        // With the opening brace the text matches samples only and not the HELP and TYPE lines,
        // which name the metric without one. Three matches mean that all three devices were found.
        QVERIFY(GetUntil(metricsUrl, [](const HttpAnswer& a) {
                    return a.body.count("kivoip_device_up{") == 3;
                }).status == 200);
        stopped.reset();  // its goodbye: up 0 from now on
        // The answer that ends the wait is kept, and the checks below all read this one scrape, so
        // they cannot mix two states of the fleet.
        const HttpAnswer metrics = GetUntil(metricsUrl, [](const HttpAnswer& a) {
            return a.body.contains("kivoip_device_up{address=\"192.0.2.132\",name=\"Mic 132\"} 0");
        });
        QCOMPARE(metrics.status, 200);
        // The content type of the Prometheus text format, which tells a scraper how to parse the
        // body.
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
        // This check reads the metrics from standard input.
        promtool.start("promtool", {"check", "metrics"});
        QVERIFY(promtool.waitForStarted());
        promtool.write(metrics.body);
        // Ends the input. Without it promtool would go on waiting for more, and the wait below
        // would run out.
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
        // Any output counts as a failure too, so a remark about a metric's name or help text fails
        // the test even with exit code 0.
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
        // A scrape each second, so that the first samples come soon after the start.
        config.write(QStringLiteral("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                    "scrape_configs:\n"
                                    "  - job_name: kivoip\n"
                                    "    static_configs: [{targets: ['%1']}]\n")
                         .arg(kExporterListen)
                         .toUtf8());
        // Closed here so that the text is on disk before Prometheus reads it.
        config.close();
        // Declared after the temporary folder and so destroyed before it: if a check below returns
        // early, the server is ended before its data folder is removed.
        QProcess prometheus;
        prometheus.setProcessChannelMode(QProcess::MergedChannels);
        prometheus.start("prometheus",
                         {"--config.file=" + config.fileName(),
                          "--storage.tsdb.path=" + work.filePath("data"),
                          QStringLiteral("--web.listen-address=%1").arg(kPrometheusListen)});
        QVERIFY(prometheus.waitForStarted());
        // Turns the query's JSON into a map from address to value. Each series carries its value
        // as a pair of time and text, such as [1700000000, "1"], so element 1 is the value as a
        // string.
        const auto upByAddress = [](const HttpAnswer& answer) {
            std::map<QString, QString> up;
            // A body that is empty or not JSON yields an empty array and so an empty map. The wait
            // below can therefore use this from the first try, while the server is still starting.
            const QJsonArray result =
                QJsonDocument::fromJson(answer.body)["data"]["result"].toArray();
            for (const QJsonValue& series : result)
                up[series["metric"]["address"].toString()] = series["value"][1].toString();
            return up;
        };
        // Three series appear only after the server has scraped the exporter, so this waits for
        // the first scrape as well as for the server.
        const HttpAnswer query = GetUntil(
            QStringLiteral("http://%1/api/v1/query?query=kivoip_device_up").arg(kPrometheusListen),
            [&upByAddress](const HttpAnswer& a) { return upByAddress(a).size() == 3; });
        // Stopped before the result is judged, so that a wrong answer does not leave the server
        // running.
        prometheus.terminate();
        QVERIFY(prometheus.waitForFinished(30000));
        // The stopped device must be present with 0 and not simply absent, and the two others must
        // be up.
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
        // This fleet is not announced by the test. The exporter learns of the device from its
        // command line alone, which is what lets it poll with the daemon hung.
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("192.0.2.133", sim::Model::Overvox));
        fleet.Start();
        // Made before the exporter, so that the daemon is already silent at the exporter's first
        // request to it. It stays so while this object lives.
        testrig::StoppedDaemon stopped;
        QVERIFY(stopped.Stopped());
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address", kExporterListen,
                                                "--interval", "1", "192.0.2.133"});
        const QString metricsUrl = QStringLiteral("http://%1/metrics").arg(kExporterListen);
        // The name label is empty: the name would come from DNS-SD, which gives nothing here.
        const QByteArray up = "kivoip_device_up{address=\"192.0.2.133\",name=\"\"} 1\n";
        QVERIFY(GetUntil(metricsUrl, [&up](const HttpAnswer& a) {
                    return a.body.contains(up);
                }).status == 200);
        // Ten scrapes with pauses of half a second cover about 5 s, several polling intervals, so
        // a single good answer at the start is not enough.
        for (int scrape = 0; scrape < 10; ++scrape) {
            QElapsedTimer took;
            took.start();
            const HttpAnswer answer = Get(metricsUrl);
            // A scrape that waited for the daemon would take far longer than a second; the failure
            // message gives the time it took.
            QVERIFY2(answer.status == 200 && took.elapsed() < 1000,
                     QByteArray::number(took.elapsed()).constData());
            // The device's latest answer is a few intervals old at most (under a loaded machine
            // and the sanitizers), never the daemon's 25 s time-out.
            const QByteArray sample = "kivoip_device_last_answer_timestamp_seconds{address=\""
                                      "192.0.2.133\",name=\"\"} ";
            // The value runs from just after the sample's closing space to the end of its line.
            const qsizetype at = answer.body.indexOf(sample) + sample.size();
            const double answered =
                answer.body.mid(at, answer.body.indexOf('\n', at) - at).toDouble();
            // Milliseconds to seconds, the unit of the metric.
            const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
            // With polls every second the age stays small. Had polling stopped while a request to
            // the daemon was pending, the age would pass this bound during the loop.
            QVERIFY2(now - answered < 8, QByteArray::number(now - answered).constData());
            QTest::qWait(500);
        }
        QCOMPARE(exporter.Stop(), 0);
    }

    // avahi-daemon hung while the exporter runs (stopped: it keeps its bus name and answers
    // nothing): kivoip_exporter_dnssd_connected 0 within a few seconds, said once on standard
    // error; 1 again once it answers, and said so.
    void showsADaemonThatStopsAnswering()
    {
        MonitorProcess exporter(EXPORTER_PATH,
                                {"--web.listen-address", kExporterListen, "--interval", "1"});
        const QString metricsUrl = QStringLiteral("http://%1/metrics").arg(kExporterListen);
        // Makes the condition for one value of the gauge. The text is captured by value, since the
        // returned function is used after this call has ended, and its newline makes the match
        // cover the whole value.
        const auto connected = [](const char* value) {
            return [sample = QByteArray("kivoip_exporter_dnssd_connected ") + value +
                             '\n'](const HttpAnswer& a) { return a.body.contains(sample); };
        };
        // One line on standard error, the event that says `message`.
        const auto saidOnce = [&exporter](const QString& message) {
            // Both calls below expect exactly one line, which holds only if Errors() hands over
            // what has come since it was last read.
            const QString said = exporter.Errors();
            // The start and the end of the line are checked; what stands between the program's
            // name and the tab before "error" is left open.
            return said.startsWith("prometheus-kivoip-exporter: ") && said.count('\n') == 1 &&
                   said.endsWith("\terror\tmessage=" + message + '\n');
        };
        // The condition is put to the returned answer once more, so a wait that ran out fails
        // here. The gauge must be 1 before the daemon is stopped, or the later 0 would prove no
        // change.
        QVERIFY(connected("1")(GetUntil(metricsUrl, connected("1"))));
        {
            // The daemon is stopped for this block only. It resumes at the closing brace, which
            // the wait after the block depends on.
            testrig::StoppedDaemon stopped;
            QVERIFY(stopped.Stopped());
            QVERIFY(connected("0")(GetUntil(metricsUrl, connected("0"), 20)));
            // Said once, however long it stays so.
            QTest::qWait(3000);
            QVERIFY(saidOnce("avahi-daemon not answering; polling the devices known, browsing "
                             "again when it answers"));
        }
        QVERIFY(connected("1")(GetUntil(metricsUrl, connected("1"), 40)));
        // Leaves time for the message to arrive, and for an unwanted second one to show itself.
        QTest::qWait(500);
        QVERIFY(saidOnce("avahi-daemon answering again"));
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
        // The certificate and key take the names that the example configuration refers to.
        QVERIFY(QFile::copy(work.filePath("key.pem"), work.filePath("kivoip-exporter.key")));
        const QString webConfig = work.filePath("web.yml");
        // The example file itself is used, so a change to it that the exporter or promtool cannot
        // take makes this test fail.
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
        // The certificate is self-signed, so it serves as its own authority, both for curl and for
        // Prometheus.
        const QString ca = work.filePath("cert.pem");
        HttpAnswer scrape;
        // Until the exporter listens, curl gives status 0, so the request is repeated, up to 50
        // times with a pause of 100 ms before each.
        for (int attempt = 0; attempt < 50 && scrape.status != 200; ++attempt) {
            QTest::qWait(100);
            scrape = Curl(url, ca, "prometheus:scrape secret");
        }
        QCOMPARE(scrape.status, 200);
        QVERIFY(scrape.body.contains("kivoip_exporter_devices "));
        // In turn: no credentials, a wrong password, an empty one, and the right password under
        // another user's name.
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
        // The same credentials and authority as curl used above, so Prometheus also verifies the
        // certificate and does not just accept it.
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
        // This metric is there even when no device is. No fleet is published in this test, so only
        // the presence of a result is asked for: it proves that a scrape got through TLS and the
        // password.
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

    // Served as the web configuration says, each setting as promtool takes it: the TLS versions
    // and suites, the curves, the client certificates asked for, verified and matched against the
    // allowed names, and the headers.
    void servesAsTheWebConfigurationSays_data()
    {
        QTest::addColumn<QByteArray>("tls");  // tls_server_config's lines beside the key pair
        QTest::addColumn<QByteArray>("http");  // http_server_config's lines
        QTest::addColumn<QList<Attempt>>("attempts");
        QTest::addColumn<QByteArrayList>("headers");  // in every answer
        // --tlsv1.0 sets only the lowest version, so --tls-max is needed to pin it. OpenSSL's
        // usual security level would keep curl from offering so old a version; level 0 lifts that,
        // and a refusal then comes from the exporter.
        const QStringList tls10{"--tlsv1.0", "--tls-max", "1.0", "--ciphers", "DEFAULT@SECLEVEL=0"};
        const QStringList tls11{"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"};
        // Pinned from both sides, or curl would settle on TLS 1.3 whenever the server offers it.
        const QStringList tls12{"--tlsv1.2", "--tls-max", "1.2"};
        const QStringList tls13{"--tlsv1.3"};
        // --ciphers governs the suites up to TLS 1.2 and not those of 1.3, so the version is
        // pinned along with the suite.
        const auto tls12Suite = [&tls12](const QString& suite) {
            return tls12 + QStringList{"--ciphers", suite};
        };
        // No TLS setting beside the key pair: this row shows the defaults. AES128-SHA exchanges
        // the key with RSA alone, without forward secrecy, and is refused although TLS 1.2 itself
        // is accepted.
        QTest::newRow("TLS 1.2 and 1.3 only, forward secrecy only")
            << QByteArray() << QByteArray()
            << QList<Attempt>{{"TLS 1.3", tls13},
                              {"TLS 1.2", tls12},
                              {"TLS 1.1", tls11, {}, 0},
                              {"TLS 1.0", tls10, {}, 0},
                              {"RSA key exchange", tls12Suite("AES128-SHA"), {}, 0}}
            << QByteArrayList();
        // Lowering the minimum opens the old version and must not close the new one.
        QTest::newRow("min_version TLS10")
            << QByteArray("  min_version: TLS10\n") << QByteArray()
            << QList<Attempt>{{"TLS 1.0", tls10}, {"TLS 1.3", tls13}} << QByteArrayList();
        // The setting moves the lower bound up: TLS 1.2, accepted by default, is now refused.
        QTest::newRow("min_version TLS13")
            << QByteArray("  min_version: TLS13\n") << QByteArray()
            << QList<Attempt>{{"TLS 1.2", tls12, {}, 0}, {"TLS 1.3", tls13}} << QByteArrayList();
        QTest::newRow("max_version TLS12")
            << QByteArray("  max_version: TLS12\n") << QByteArray()
            << QList<Attempt>{{"TLS 1.3", tls13, {}, 0}, {"TLS 1.2", tls12}} << QByteArrayList();
        // The configuration uses the standard's suite names and curl those of OpenSSL:
        // TLS_RSA_WITH_AES_128_CBC_SHA is AES128-SHA. Naming it lets in what the first row
        // refuses, while a modern suite left out of the list is refused.
        QTest::newRow("cipher_suites")
            << QByteArray("  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "
                          "TLS_RSA_WITH_AES_128_CBC_SHA]\n"
                          "  prefer_server_cipher_suites: false\n")
            << QByteArray()
            << QList<Attempt>{{"listed", tls12Suite("ECDHE-RSA-AES256-GCM-SHA384")},
                              {"listed, no forward secrecy", tls12Suite("AES128-SHA")},
                              {"not listed", tls12Suite("ECDHE-RSA-AES128-GCM-SHA256"), {}, 0}}
            << QByteArrayList();
        // A client that offers only X25519 shares no curve with the server, so the handshake
        // fails. The certificate's key is RSA, so the curves concern the key exchange alone. The
        // http2 line shows that this setting is taken as well.
        QTest::newRow("curve_preferences")
            << QByteArray("  curve_preferences: [CurveP384]\n") << QByteArray("  http2: true\n")
            << QList<Attempt>{{"P-384", {"--curves", "P-384"}},
                              {"X25519", {"--curves", "X25519"}, {}, 0}}
            << QByteArrayList();
        QTest::newRow("NoClientCert")
            << QByteArray("  client_auth_type: NoClientCert\n") << QByteArray()
            << QList<Attempt>{{"none", {}}} << QByteArrayList();
        // The certificate is asked for but neither required nor verified, so a client without one
        // and a stranger both get through.
        QTest::newRow("RequestClientCert")
            << QByteArray("  client_auth_type: RequestClientCert\n") << QByteArray()
            << QList<Attempt>{{"none", {}}, {"a stranger", {}, "stranger"}} << QByteArrayList();
        // A certificate must be shown, but who signed it does not matter.
        QTest::newRow("RequireAnyClientCert")
            << QByteArray("  client_auth_type: RequireAnyClientCert\n") << QByteArray()
            << QList<Attempt>{{"none", {}, {}, 0}, {"a stranger", {}, "stranger"}}
            << QByteArrayList();
        // Showing none is accepted; one that is shown must be signed by the authority.
        QTest::newRow("VerifyClientCertIfGiven")
            << QByteArray("  client_auth_type: VerifyClientCertIfGiven\n"
                          "  client_ca_file: ca.pem\n")
            << QByteArray()
            << QList<Attempt>{{"none", {}},
                              {"signed", {}, "client-a"},
                              {"a stranger", {}, "stranger", 0}}
            << QByteArrayList();
        // Run for both versions because the refusal comes at different moments: in TLS 1.3 the
        // client finishes its side of the handshake before the server has judged its certificate.
        // Either way no HTTP answer may come.
        for (const QStringList& version : {tls12, tls13})
            QTest::addRow("RequireAndVerifyClientCert, %s", qPrintable(version.first()))
                << QByteArray("  client_auth_type: RequireAndVerifyClientCert\n"
                              "  client_ca_file: ca.pem\n")
                << QByteArray()
                << QList<Attempt>{{"none", version, {}, 0},
                                  {"signed", version, "client-a"},
                                  {"a stranger", version, "stranger", 0}}
                << QByteArrayList();
        // The name counts only along with the signature: client-b is signed but not listed, and
        // the stranger carries the listed name without the authority's signature.
        QTest::newRow("client_allowed_sans")
            << QByteArray("  client_auth_type: RequireAndVerifyClientCert\n"
                          "  client_ca_file: ca.pem\n"
                          "  client_allowed_sans: [client-a.example]\n")
            << QByteArray()
            << QList<Attempt>{{"allowed", {}, "client-a"},
                              {"signed, not allowed", {}, "client-b", 0},
                              {"a stranger with the name", {}, "stranger", 0}}
            << QByteArrayList();
        // The headers are expected on every page, the 404 included. The one configured as an empty
        // string must not appear in any answer.
        QTest::newRow("headers") << QByteArray()
                                 << QByteArray("  headers:\n"
                                               "    X-Frame-Options: deny\n"
                                               "    Strict-Transport-Security: max-age=31536000\n"
                                               "    X-XSS-Protection: ''\n")
                                 << QList<Attempt>{{"metrics", {}},
                                                   {"front page", {}, {}, 200, "/"},
                                                   {"not found", {}, {}, 404, "/nothing"}}
                                 << QByteArrayList{"X-Frame-Options: deny",
                                                   "Strict-Transport-Security: max-age=31536000"};
    }

    void servesAsTheWebConfigurationSays()
    {
        QFETCH(QByteArray, tls);
        QFETCH(QByteArray, http);
        QFETCH(QList<Attempt>, attempts);
        QFETCH(QByteArrayList, headers);
        // Making the RSA key takes time, so the set is made by the first row that runs and reused
        // by the later ones.
        if (!pki_) {
            pki_ = std::make_unique<Pki>();
            QVERIFY(pki_->Make());
        }
        // Written anew for each row, beside the certificates, because the file names in it are
        // relative to its own folder.
        const QString webConfig = pki_->File("web.yml");
        // The row's lines are indented by two spaces and follow directly, so they become further
        // settings of the same section.
        QByteArray content =
            "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n" + tls;
        // The section's name is written only when the row has lines for it; otherwise the
        // configuration leaves the section out.
        if (!http.isEmpty())
            content += "http_server_config:\n" + http;
        QVERIFY(WriteFile(webConfig, content));
        // promtool takes every one, but for the allowed names, which are newer than it.
        const auto [taken, said] = PromtoolChecks(webConfig);
        QVERIFY2(taken || tls.contains("client_allowed_sans"), said.constData());

        const QString host = "127.0.28.1";
        const quint16 port = 19495;
        MonitorProcess exporter(EXPORTER_PATH, {"--web.listen-address",
                                                QStringLiteral("%1:%2").arg(host).arg(port),
                                                "--web.config.file=" + webConfig});
        // Waits for the port before the first attempt. Otherwise a status of 0 could mean an
        // exporter still starting and would pass for a refused handshake.
        QVERIFY2(Listening(host, port), qPrintable(exporter.Errors()));
        for (const Attempt& attempt : attempts) {
            // Puts the answer's header lines in front of the body, where the header checks below
            // look for them.
            QStringList options = attempt.options + QStringList{"-D", "-"};
            // Only an attempt with an identity shows a certificate, and the matching key goes with
            // it to prove possession.
            if (!attempt.identity.isEmpty())
                options << "--cert" << pki_->File(attempt.identity + ".pem") << "--key"
                        << pki_->File(attempt.identity + ".key");
            const HttpAnswer answer =
                Curl(QStringLiteral("https://%1:%2%3").arg(host).arg(port).arg(attempt.path),
                     pki_->File("server.pem"), {}, options);
            QVERIFY2(answer.status == attempt.status,
                     qPrintable(attempt.what + ": " + QString::number(answer.status)));
            // The line end is part of the match, so a longer value that merely begins with the
            // expected one does not pass.
            for (const QByteArray& header : headers)
                QVERIFY2(answer.body.contains(header + "\r\n"),
                         qPrintable(attempt.what + ": " + answer.body.left(400)));
            QVERIFY2(!answer.body.contains("X-XSS-Protection"), "a blank header is not sent");
        }
        QCOMPARE(exporter.Stop(), 0);
        // The refused handshakes of these rows must leave nothing on standard error either.
        QCOMPARE(exporter.Errors(), QString());
    }

    // A renewed certificate is served from the next handshake on, without a restart; one that
    // does not load leaves the last one served, and is logged.
    void servesARenewedCertificateWithoutRestart()
    {
        QTemporaryDir work;
        QVERIFY(MakeCertificate(work.path()));
        const QString first = work.filePath("first.pem");
        // Kept aside, since cert.pem is about to be replaced and curl still needs the first
        // certificate to tell which one is served.
        QVERIFY(QFile::copy(work.filePath("cert.pem"), first));
        const QString webConfig = work.filePath("web.yml");
        QVERIFY(
            WriteFile(webConfig, "tls_server_config: {cert_file: cert.pem, key_file: key.pem}\n"));
        const char* listen = "127.0.28.1:19496";
        MonitorProcess exporter(EXPORTER_PATH,
                                {"--web.listen-address", listen, "--web.config.file=" + webConfig});
        QVERIFY(Listening("127.0.28.1", 19496));
        const QString url = QStringLiteral("https://%1/metrics").arg(listen);
        // Shows that the first certificate is served; without this, its refusal further down would
        // prove nothing.
        QCOMPARE(Curl(url, first).status, 200);

        // The same name and address but a new key, so trusting one certificate does not make curl
        // accept the other.
        QTemporaryDir renewed;
        QVERIFY(MakeCertificate(renewed.path()));
        // As certbot and the like replace them: each file renamed into place.
        for (const char* file : {"key.pem", "cert.pem"}) {
            // QFile::rename does not replace an existing file, so the old one is removed first.
            // The test makes no request between the two files, so no handshake of its own falls on
            // a mixed pair.
            QVERIFY(QFile::remove(work.filePath(file)));
            QVERIFY(QFile::rename(renewed.filePath(file), work.filePath(file)));
        }
        const QString second = work.filePath("second.pem");
        QVERIFY(QFile::copy(work.filePath("cert.pem"), second));
        // Asked once, without a retry: the very next handshake must use the new pair.
        QCOMPARE(Curl(url, second).status, 200);
        // Curl trusts only the old certificate here, so status 0 shows that it is no longer
        // served.
        QCOMPARE(Curl(url, first).status, 0);

        // The key stays good and only the certificate is spoilt, so the pair as a whole cannot
        // load.
        QVERIFY(WriteFile(work.filePath("cert.pem"), "not a certificate\n"));
        // Still the second certificate and not the first: the last pair that loaded is what stays
        // in use.
        QCOMPARE(Curl(url, second).status, 200);
        QCOMPARE(exporter.Stop(), 0);
        const QString errors = exporter.Errors();
        QVERIFY2(errors.contains("the TLS certificate and key changed but do not load, the last "
                                 "ones are served"),
                 qPrintable(errors));
    }

    // A web configuration that cannot be used stops the exporter at start, saying why; every one
    // promtool refuses is among them.
    void refusesAnUnusableWebConfiguration_data()
    {
        QTest::addColumn<QByteArray>("content");  // of web.yml; empty: no such file
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("promtoolTakesIt");
        // Left open on purpose: each row that uses it appends its setting and the closing brace,
        // so the certificate and key are in order and only that setting is at fault.
        const QByteArray tls = "tls_server_config: {cert_file: cert.pem, key_file: key.pem, ";
        // A hash of the right form, so the rows that use it are refused for the cost or for the
        // repeated user and not for the hash.
        const QByteArray hash = "$2y$10$5l8Xy6tYIvCm3Z1cjnXFseXrbtmcXl6HbEP2K0TrpJCBqbbwZW.vS";
        QTest::newRow("no file") << QByteArray() << "cannot be read: No such file or directory"
                                 << false;
        QTest::newRow("not YAML") << QByteArray("tls_server_config: [\n") << "yaml-cpp" << false;
        QTest::newRow("not a mapping") << QByteArray("- one\n") << "is not a mapping" << false;
        QTest::newRow("no certificate file")
            << QByteArray("tls_server_config: {cert_file: none.pem, key_file: key.pem}\n")
            << "none.pem: No such file or directory" << false;
        QTest::newRow("a folder for a certificate")
            << QByteArray("tls_server_config: {cert_file: ., key_file: key.pem}\n")
            << "Is a directory" << false;
        QTest::newRow("no key") << QByteArray("tls_server_config: {cert_file: cert.pem}\n")
                                << "needs a key_file" << false;
        // The file exists and can be read but holds no certificate, so the message is about
        // loading and not about a missing file.
        QTest::newRow("a key for a certificate")
            << QByteArray("tls_server_config: {cert_file: key.pem, key_file: key.pem}\n")
            << "the TLS certificate and key do not load" << false;
        QTest::newRow("no bcrypt hash") << QByteArray("basic_auth_users: {prometheus: secret}\n")
                                        << "not a bcrypt hash" << false;
        // The cost is the number between the second and third dollar signs. The change is made on
        // a copy, and 3 lies just below the lowest cost accepted.
        QTest::newRow("a bcrypt cost of 3") << "basic_auth_users: {prometheus: '" +
                                                   QByteArray(hash).replace("$10$", "$03$") + "'}\n"
                                            << "the bcrypt cost 3 is outside 4 to 31" << false;
        QTest::newRow("a user twice")
            << "basic_auth_users:\n  prometheus: '" + hash + "'\n  prometheus: '" + hash + "'\n"
            << "basic_auth_users.prometheus is given twice" << false;
        QTest::newRow("an unknown setting")
            << QByteArray("rate_limit: {interval: 1s, burst: 2}\n")
            << "rate_limit is not a setting of the web configuration format" << false;
        QTest::newRow("an unknown TLS version") << tls + "min_version: TLS14}\n"
                                                << "min_version 'TLS14' is none of TLS10" << false;
        // The only row promtool accepts. Each version is valid by itself, but a range from 1.3
        // down to 1.2 contains none, and the exporter refuses it at start.
        QTest::newRow("versions that meet nowhere")
            << tls + "min_version: TLS13, max_version: TLS12}\n"
            << "min_version TLS13 is above max_version TLS12" << true;
        QTest::newRow("an insecure suite")
            << tls + "cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]}\n"
            << "'TLS_RSA_WITH_RC4_128_SHA' is not a suite the format takes" << false;
        QTest::newRow("an unknown curve") << tls + "curve_preferences: [Curve25519]}\n"
                                          << "'Curve25519' is none of CurveP256" << false;
        QTest::newRow("an unknown client_auth_type")
            << tls + "client_auth_type: Always}\n"
            << "client_auth_type 'Always' is none of NoClientCert" << false;
        // No client_auth_type is given here, so the authorities would have no certificate to
        // check.
        QTest::newRow("client authorities for no client certificate")
            << tls + "client_ca_file: cert.pem}\n"
            << "client_auth_type asks for no client certificate" << false;
        // This type also lets in clients that show no certificate, and for them the list of names
        // could not be applied.
        QTest::newRow("allowed names with no certificate required")
            << tls + "client_auth_type: VerifyClientCertIfGiven, client_ca_file: cert.pem, "
                     "client_allowed_sans: [a.example]}\n"
            << "client_allowed_sans needs a client_auth_type that requires" << false;
        QTest::newRow("a header the format does not set")
            << QByteArray("http_server_config: {headers: {Server: kivoip}}\n")
            << "Server cannot be set" << false;
        // The value is compared with its case: deny would be taken, DENY is not.
        QTest::newRow("a header value the format does not take")
            << QByteArray("http_server_config: {headers: {X-Frame-Options: DENY}}\n")
            << "X-Frame-Options 'DENY' is none of deny, sameorigin" << false;
        QTest::newRow("http2 neither true nor false")
            << QByteArray("http_server_config: {http2: maybe}\n")
            << "http2 is neither true nor false" << false;
    }

    void refusesAnUnusableWebConfiguration()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, said);
        QFETCH(bool, promtoolTakesIt);
        QTemporaryDir work;
        // A good pair is made for every row, so a row fails for its own fault and not for want of
        // a certificate.
        QVERIFY(MakeCertificate(work.path()));
        const QString webConfig = work.filePath("web.yml");
        // For the row without content the file is not written, and promtool and the exporter are
        // both given a path that does not exist.
        if (!content.isEmpty())
            QVERIFY(WriteFile(webConfig, content));
        // Holds promtool to the row as well, so a change in what it accepts shows up here.
        QCOMPARE(PromtoolChecks(webConfig).first, promtoolTakesIt);
        QProcess exporter;
        exporter.start(EXPORTER_PATH, {"--web.listen-address", "127.0.28.1:19494",
                                       "--web.config.file", webConfig});
        // The exporter has to end by itself. If it accepted the configuration it would keep
        // serving, and this wait would fail after 10 s.
        QVERIFY(exporter.waitForFinished(10000));
        // 1 stands for a configuration that cannot be used; an unusable command line option gives
        // 2, as the telemetry path test expects.
        QCOMPARE(exporter.exitCode(), 1);
        const QString errors = QString::fromUtf8(exporter.readAllStandardError());
        QVERIFY2(errors.startsWith("prometheus-kivoip-exporter: ") && errors.contains(said),
                 qPrintable(errors));
    }

    // A telemetry path that would hide one of the exporter's own pages, or that no request could
    // ask for, stops it at start.
    void refusesATelemetryPathItCannotServe_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("said");
        // The end of the message shared by the three rows with a page of the exporter's own; each
        // puts its path in front.
        const QString own =
            QStringLiteral("a page of the exporter's own (/, /probe and /sd are taken)");
        QTest::newRow("the front page") << "/"
                                        << "'/': " + own;
        QTest::newRow("/probe") << "/probe"
                                << "'/probe': " + own;
        QTest::newRow("/sd") << "/sd"
                             << "'/sd': " + own;
        // A request's query is not part of its path, so a page registered under this text could
        // not be reached.
        QTest::newRow("a query") << "/metrics?format=text"
                                 << "'/metrics?format=text': a path without a query (as /metrics)";
    }

    void refusesATelemetryPathItCannotServe()
    {
        QFETCH(QString, path);
        QFETCH(QString, said);
        QProcess exporter;
        exporter.start(EXPORTER_PATH,
                       {"--web.listen-address", "127.0.28.1:19494", "--web.telemetry-path", path});
        // As with the configuration, a path that was accepted would leave the exporter running,
        // and the wait would run out.
        QVERIFY(exporter.waitForFinished(10000));
        QCOMPARE(exporter.exitCode(), 2);
        const QString errors = QString::fromUtf8(exporter.readAllStandardError());
        // The newline after the expected text ends the message there, so extra words behind it
        // would fail the check.
        QVERIFY2(
            errors.startsWith("prometheus-kivoip-exporter: --web.telemetry-path " + said + "\n"),
            qPrintable(errors));
    }

private:
    // Qt Test runs all rows on the same object, so what the first row made is still here for the
    // next.
    std::unique_ptr<Pki> pki_;  // made once, for every row
};

// Makes an application object without a display: the waits, sockets and HTTP requests of the tests
// need an event loop but no window system.
QTEST_GUILESS_MAIN(ExporterTest)

#include "test_exporter.moc"
