// The window's discovery pass through a real avahi-daemon, among simulated devices published on
// DNS-SD. Needs its own daemon, so it runs only inside scripts/with-network.
#include "app/dialog_layout.h"
#include "app/main_dialog.h"
#include "sim/simulator.h"

#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <csignal>

using namespace ostrel;
namespace sim = kivoip::sim;

namespace {

constexpr int kPassTimeoutMs = 90000;
const QString kDone = QStringLiteral("Updated IP addresses for located devices");

QString AddressOf(int i)
{
    // 192.0.2.0/24 holds 253 devices; bigger fleets use the benchmark range.
    return i < 200 ? QString("192.0.2.%1").arg(20 + i) : QString("198.18.0.%1").arg(i - 199);
}

// Publishes the devices and waits until the daemon has established every one of them.
std::unique_ptr<sim::Fleet> PublishedFleet(const std::vector<sim::DeviceConfig>& devices)
{
    auto fleet = std::make_unique<sim::Fleet>();
    for (const sim::DeviceConfig& config : devices)
        fleet->add(config);
    fleet->start();
    fleet->publish();
    for (int i = 0; i < 600; ++i) {
        const auto status = fleet->publishStatus();
        if (status.size() == devices.size() &&
            std::all_of(status.begin(), status.end(), [](const sim::PublishStatus& s) {
                return s.state == sim::PublishStatus::State::Established;
            }))
            return fleet;
        QThread::msleep(50);
    }
    return nullptr;
}

std::vector<sim::DeviceConfig> Fleet(int count)
{
    std::vector<sim::DeviceConfig> devices;
    const sim::Model models[] = {sim::Model::Overvox, sim::Model::OvervoxAmp, sim::Model::Flatvox};
    for (int i = 0; i < count; ++i) {
        sim::DeviceConfig config;
        config.address = AddressOf(i).toStdString();
        config.hostName = QString("kivo-%1").arg(i, 3, 10, QChar('0')).toStdString();
        config.instanceName = QString("Mic %1").arg(i, 3, 10, QChar('0')).toStdString();
        config.state.model = models[i % 3];
        devices.push_back(config);
    }
    return devices;
}

QStringList Listed(COstrelReridDiscoveryDlg& dialog)
{
    auto* list = static_cast<QListWidget*>(dialog.Control(kDeviceList));
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// The command that starts this network's avahi-daemon.
QStringList DaemonCommandLine()
{
    return QString::fromLocal8Bit(qgetenv("OSTREL_AVAHI_DAEMON")).split(' ', Qt::SkipEmptyParts);
}

void StopDaemon()
{
    QProcess::execute("avahi-daemon", {"--kill"});
    for (int i = 0; i < 100 && QFile::exists("/run/avahi-daemon/pid"); ++i)
        QThread::msleep(50);
}

bool StartDaemon(const QStringList& commandLine)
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

}  // namespace

class DiscoveryEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void threeModelsWithTheirNames();
    void aFleetOf256IsListedCompleteInOnePass();
    void aFullTableTakesNoMore();
    void aDeviceThatLeavesStaysListedUntilRescan();
    void daemonStoppedAndStartedAgain();
};

void DiscoveryEndToEndTest::initTestCase()
{
    if (qgetenv("OSTREL_PRIVATE_NETWORK") != "1")
        QSKIP("runs only inside scripts/with-network");
}

void DiscoveryEndToEndTest::threeModelsWithTheirNames()
{
    std::vector<sim::DeviceConfig> devices = Fleet(3);
    const char* names[] = {"Overvox 020", "Hall B. 2nd floor", "K\xC3\xBC" "che \xE2\x9C\x93 Flatvox"};
    for (int i = 0; i < 3; ++i)
        devices[size_t(i)].instanceName = names[i];
    const auto fleet = PublishedFleet(devices);
    QVERIFY(fleet);

    COstrelReridDiscoveryDlg dialog;
    QSignalSpy traces(static_cast<QLineEdit*>(dialog.Control(kDiscoveryTrace)), &QLineEdit::textChanged);
    QCOMPARE(dialog.StatusText(), "Browsing for Ostrel hardware");
    QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
    QStringList listed = Listed(dialog);
    listed.sort();
    QCOMPARE(listed, (QStringList{"192.0.2.20", "192.0.2.21", "192.0.2.22"}));
    QVERIFY(!dialog.DiscoveryTimerActive());

    QStringList written;
    for (const QList<QVariant>& args : traces)
        written << args[0].toString();
    for (const char* name : names) {
        const QString text = QString::fromUtf8(name);
        QVERIFY2(written.contains("Browsing for instances of " + text + "._KivoIP-Mic"), qPrintable(text));
        QVERIFY2(written.contains("Resolving instance of " + text + " _KivoIP-Mic._udp."), qPrintable(text));
    }
    QVERIFY(written.contains("Looking up kivo-002.local. on veth0"));
    QVERIFY(written.contains("kivo-002.local. at 192.0.2.22"));

    // From discovery to the device: the Flatvox answers its status query.
    auto* list = static_cast<QListWidget*>(dialog.Control(kDeviceList));
    list->setCurrentRow(int(Listed(dialog).indexOf("192.0.2.22")));
    QCOMPARE(dialog.StatusText(), "Connected to device 192.0.2.22");
    QCOMPARE(dialog.DeviceModel(), 9);
    QVERIFY(dialog.Control(kSurfaceMuteCheck)->isEnabled());
}

void DiscoveryEndToEndTest::aFleetOf256IsListedCompleteInOnePass()
{
    const auto fleet = PublishedFleet(Fleet(256));
    QVERIFY(fleet);
    COstrelReridDiscoveryDlg dialog;
    QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
    const QStringList listed = Listed(dialog);
    QCOMPARE(listed.size(), 256);
    QSet<QString> expected;
    for (int i = 0; i < 256; ++i)
        expected.insert(AddressOf(i));
    QCOMPARE(QSet<QString>(listed.begin(), listed.end()), expected);
    QCOMPARE(dialog.DiscoveryOperationCount(), size_t(0));
}

void DiscoveryEndToEndTest::aFullTableTakesNoMore()
{
    const auto fleet = PublishedFleet(Fleet(300));
    QVERIFY(fleet);
    COstrelReridDiscoveryDlg dialog;
    QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
    const QStringList listed = Listed(dialog);
    QCOMPARE(listed.size(), 256);
    QCOMPARE(QSet<QString>(listed.begin(), listed.end()).size(), 256);
}

void DiscoveryEndToEndTest::aDeviceThatLeavesStaysListedUntilRescan()
{
    auto fleet = PublishedFleet(Fleet(2));
    QVERIFY(fleet);
    COstrelReridDiscoveryDlg dialog;
    QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
    QCOMPARE(Listed(dialog).size(), 2);
    fleet.reset();  // both withdraw their services
    QTest::qWait(1500);
    QCOMPARE(Listed(dialog).size(), 2);
    static_cast<QPushButton*>(dialog.Control(kRescanButton))->click();
    QCOMPARE(Listed(dialog), QStringList{});
    QTest::qWait(3000);
    // Nobody answers the new browse: the pass goes on, the list stays empty.
    QCOMPARE(dialog.StatusText(), "Browsing for Ostrel hardware");
    QVERIFY(dialog.DiscoveryTimerActive());
    QCOMPARE(Listed(dialog), QStringList{});
}

void DiscoveryEndToEndTest::daemonStoppedAndStartedAgain()
{
    const QStringList daemon = DaemonCommandLine();
    QVERIFY(!daemon.isEmpty());
    {
        // Gone in the middle of a pass: every live operation ends with an error, the pass ends.
        auto fleet = PublishedFleet(Fleet(3));
        QVERIFY(fleet);
        COstrelReridDiscoveryDlg dialog;
        QCOMPARE(dialog.StatusText(), "Browsing for Ostrel hardware");
        StopDaemon();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
        QCOMPARE(dialog.DiscoveryOperationCount(), size_t(0));

        // Not running when a pass starts.
        static_cast<QPushButton*>(dialog.Control(kRescanButton))->click();
        QCOMPARE(dialog.StatusText(), "Error starting discovery: -65563");
        QVERIFY(!dialog.DiscoveryTimerActive());

        // Back again: the next "Rescan" finds the devices.
        QVERIFY(StartDaemon(daemon));
        fleet.reset();
        fleet = PublishedFleet(Fleet(3));
        QVERIFY(fleet);
        static_cast<QPushButton*>(dialog.Control(kRescanButton))->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
        QCOMPARE(Listed(dialog).size(), 3);
    }
    StopDaemon();
    COstrelReridDiscoveryDlg dialog;
    QCOMPARE(dialog.StatusText(), "Error starting discovery: -65563");
    QVERIFY(StartDaemon(daemon));
}

QTEST_MAIN(DiscoveryEndToEndTest)
#include "test_discovery_e2e.moc"
