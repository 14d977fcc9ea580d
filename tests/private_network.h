// Helpers for the tests that run inside scripts/with-network: simulated fleets published through
// the network's own avahi-daemon, and the daemon stopped and started again.
#pragma once

#include "sim/simulator.h"
#include "sim_devices.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <csignal>

#include <algorithm>
#include <memory>
#include <vector>

namespace testrig {

namespace sim = kivoip::sim;

inline QString AddressOf(int i)
{
    // 192.0.2.0/24 holds 253 devices; bigger fleets use the benchmark range.
    return i < 200 ? QString("192.0.2.%1").arg(20 + i) : QString("198.18.0.%1").arg(i - 199);
}

// Publishes the devices and waits until the daemon has established every one of them.
inline std::unique_ptr<sim::Fleet> PublishedFleet(const std::vector<sim::DeviceConfig>& devices)
{
    auto fleet = std::make_unique<sim::Fleet>();
    for (const sim::DeviceConfig& config : devices)
        fleet->Add(config);
    fleet->Start();
    fleet->Publish();
    for (int i = 0; i < 600; ++i) {
        const auto status = fleet->PublishStatus();
        if (status.size() == devices.size() &&
            std::all_of(status.begin(), status.end(), [](const sim::PublishStatus& s) {
                return s.state == sim::PublishStatus::State::Established;
            }))
            return fleet;
        QThread::msleep(50);
    }
    return nullptr;
}

inline std::vector<sim::DeviceConfig> Fleet(int count)
{
    std::vector<sim::DeviceConfig> devices;
    const sim::Model models[] = {sim::Model::Overvox, sim::Model::OvervoxAmp, sim::Model::Flatvox};
    for (int i = 0; i < count; ++i) {
        devices.push_back(
            SimDevice(AddressOf(i).toStdString(), models[i % 3])
                .HostName(QString("kivo-%1").arg(i, 3, 10, QChar('0')).toStdString())
                .InstanceName(QString("Mic %1").arg(i, 3, 10, QChar('0')).toStdString()));
    }
    return devices;
}

// Waits until the daemon knows exactly `count` services of the type: those an earlier test
// published may still be withdrawing. True when it does.
inline bool DaemonKnowsExactly(int count)
{
    for (int attempt = 0; attempt < 60; ++attempt) {
        QProcess browse;
        browse.start("avahi-browse", {"-pt", "_KivoIP-Mic._udp"});
        browse.waitForFinished(10000);
        const QByteArray lines = browse.readAllStandardOutput();
        if (lines.count("\n+;") + (lines.startsWith("+;") ? 1 : 0) == count)
            return true;
        QThread::msleep(250);
    }
    return false;
}

// The command that starts this network's avahi-daemon.
inline QStringList DaemonCommandLine()
{
    return QString::fromLocal8Bit(qgetenv("OSTREL_AVAHI_DAEMON")).split(' ', Qt::SkipEmptyParts);
}

inline void StopDaemon()
{
    QProcess::execute("avahi-daemon", {"--kill"});
    for (int i = 0; i < 100 && QFile::exists("/run/avahi-daemon/pid"); ++i)
        QThread::msleep(50);
}

// The network's avahi-daemon stopped with SIGSTOP while this lives: it keeps its bus name and
// answers nothing, as a hung daemon does. Continued at the end.
class StoppedDaemon {
public:
    StoppedDaemon()
    {
        QFile file("/run/avahi-daemon/pid");
        if (file.open(QIODevice::ReadOnly))
            pid_ = file.readAll().trimmed().toInt();
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0)
            pid_ = 0;
    }
    ~StoppedDaemon()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGCONT);
    }
    StoppedDaemon(const StoppedDaemon&) = delete;
    StoppedDaemon& operator=(const StoppedDaemon&) = delete;

    bool Stopped() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

inline bool StartDaemon(const QStringList& commandLine)
{
    if (commandLine.isEmpty() || QProcess::execute(commandLine[0], commandLine.mid(1)) != 0)
        return false;
    for (int i = 0; i < 200; ++i) {
        QProcess state;
        state.start("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                                  "org.freedesktop.Avahi.Server.GetState"});
        state.waitForFinished();
        if (state.readAllStandardOutput().contains("int32 2"))
            return true;
        QThread::msleep(50);
    }
    return false;
}

}  // namespace testrig
