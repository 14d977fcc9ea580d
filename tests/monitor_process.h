// A long-running program (kivoip watch, the exporter) as a user starts it: its output read line by line as it
// comes, and stopped with SIGTERM.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <functional>
#include <vector>
#include <signal.h>

namespace testrig {

class MonitorProcess {
public:
    MonitorProcess(const QString& program, const QStringList& arguments)
    {
        process_.start(program, arguments);
        process_.waitForStarted();
    }
    ~MonitorProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // The earliest event not yet taken that `matches`, waiting up to `seconds` for it; an empty
    // object when none came. Events are taken in any order, so that two devices' events may
    // come either way round; every line read is kept in Lines().
    QJsonObject WaitForEvent(const std::function<bool(const QJsonObject&)>& matches,
                             int seconds = 60)
    {
        for (int waited = 0; waited < seconds * 10; ++waited) {
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine();
                lines_ += QString::fromUtf8(line);
                events_.push_back(QJsonDocument::fromJson(line).object());
            }
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (matches(*it)) {
                    const QJsonObject event = *it;
                    events_.erase(it);
                    return event;
                }
            }
            if (process_.state() == QProcess::NotRunning)
                break;
            process_.waitForReadyRead(100);
        }
        return {};
    }

    // SIGTERM, as systemd and kill(1) stop it; the exit code, -1 if it did not end normally.
    int Stop()
    {
        ::kill(pid_t(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(20000))
            return -1;
        lines_ += QString::fromUtf8(process_.readAllStandardOutput());
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    qint64 Pid() const { return process_.processId(); }
    QString Errors() { return QString::fromUtf8(process_.readAllStandardError()); }
    const QString& Lines() const { return lines_; }

private:
    QProcess process_;
    QString lines_;
    std::vector<QJsonObject> events_;  // read, not yet taken
};

// An event of the device at `address` of the kind `event`.
inline std::function<bool(const QJsonObject&)> EventOf(const QString& address, const QString& event)
{
    return [address, event](const QJsonObject& object) {
        return object["address"].toString() == address && object["event"].toString() == event;
    };
}

// The event without its time, for comparing whole.
inline QJsonObject Timeless(QJsonObject event)
{
    event.remove("time");
    return event;
}

}  // namespace testrig
