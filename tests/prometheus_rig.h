// HTTP as the exporter's tests ask it (Qt Network, one request at a time), and a real Prometheus
// server run as an ordinary process with a configuration and storage of its own.
#pragma once

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace testrig {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    QByteArray contentType, body;
};

inline HttpAnswer Get(const QString& url,
                      const std::vector<std::pair<QByteArray, QByteArray>>& headers = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
}

// Asks until `ready` says the answer is the one waited for, up to `seconds`.
inline HttpAnswer GetUntil(const QString& url, const std::function<bool(const HttpAnswer&)>& ready,
                           int seconds = 60)
{
    HttpAnswer answer;
    for (int attempt = 0; attempt < seconds * 2; ++attempt) {
        answer = Get(url);
        if (ready(answer))
            break;
        QTest::qWait(500);
    }
    return answer;
}

class PrometheusServer {
public:
    PrometheusServer(const QByteArray& configuration, const QString& listen) : listen_(listen)
    {
        QFile config(work_.filePath("prometheus.yml"));
        if (!config.open(QIODevice::WriteOnly) || config.write(configuration) < 0)
            return;
        config.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("prometheus", {"--config.file=" + config.fileName(),
                                      "--storage.tsdb.path=" + work_.filePath("data"),
                                      "--web.listen-address=" + listen});
        process_.waitForStarted();
    }
    ~PrometheusServer()
    {
        process_.terminate();
        if (!process_.waitForFinished(30000))
            process_.kill();
    }
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    bool Running() const { return process_.state() == QProcess::Running; }
    // What the server said, for a failure's message.
    QByteArray Said() { return process_.readAll(); }

    // The value of each series of `query` by its `label`, asked until `ready` holds or a minute
    // has passed; the last answer either way.
    std::map<QString, QString>
    ValuesUntil(const QString& query, const QString& label,
                const std::function<bool(const std::map<QString, QString>&)>& ready)
    {
        const auto values = [&label](const HttpAnswer& answer) {
            std::map<QString, QString> byLabel;
            const QJsonArray result =
                QJsonDocument::fromJson(answer.body)["data"]["result"].toArray();
            for (const QJsonValue& series : result)
                byLabel[series["metric"][label].toString()] = series["value"][1].toString();
            return byLabel;
        };
        const HttpAnswer answer =
            GetUntil(QStringLiteral("http://%1/api/v1/query?query=%2").arg(listen_, query),
                     [&](const HttpAnswer& a) { return ready(values(a)); });
        return values(answer);
    }

private:
    const QString listen_;
    QTemporaryDir work_;
    QProcess process_;
};

}  // namespace testrig
