// The window's discovery pass through a real avahi-daemon, among simulated devices published on
// DNS-SD. Needs its own daemon, so it runs only inside scripts/with-network.
#include "app/dialog_layout.h"
#include "app/main_dialog.h"
#include "app/widgets/list_box.h"
#include "app/widgets/progress_bar.h"
#include "app/widgets/trackbar.h"
#include "private_network.h"

#include <QCheckBox>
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
using namespace testrig;

namespace {

constexpr int kPassTimeoutMs = 90000;
const QString kDone = QStringLiteral("Updated IP addresses for located devices");

QStringList Listed(COstrelReridDiscoveryDlg& dialog)
{
    auto* list = dialog.Widgets().deviceList;
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

}  // namespace

class DiscoveryEndToEndTest : public QObject {
    Q_OBJECT
    bool siteDnsStarted_ = false;

private slots:
    void initTestCase();
    void threeModelsWithTheirNames();
    void aLargeFleetIsListedInOnePass_data();
    void aLargeFleetIsListedInOnePass();
    void aDeviceThatLeavesStaysListedUntilRescan();
    void daemonStoppedAndStartedAgain();
    void siteDnsDevicesAreListedWithTheLocalOnes();
    void cleanup();
};

void DiscoveryEndToEndTest::cleanup()
{
    if (siteDnsStarted_) {
        siteDnsStarted_ = false;
        QCOMPARE(QProcess::execute(SITE_DNS_PATH, {"stop"}), 0);
    }
}

void DiscoveryEndToEndTest::initTestCase()
{
    if (qgetenv("OSTREL_PRIVATE_NETWORK") != "1")
        QSKIP("runs only inside scripts/with-network");
}

void DiscoveryEndToEndTest::threeModelsWithTheirNames()
{
    std::vector<sim::DeviceConfig> devices = Fleet(3);
    const char* names[] = {"Overvox 020", "Hall B. 2nd floor",
                           "K\xC3\xBC"
                           "che \xE2\x9C\x93 Flatvox"};
    for (int i = 0; i < 3; ++i)
        devices[size_t(i)].instanceName = names[i];
    const auto fleet = PublishedFleet(devices);
    QVERIFY(fleet);

    COstrelReridDiscoveryDlg dialog;
    QSignalSpy traces(dialog.Widgets().discoveryTrace, &QLineEdit::textChanged);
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
        QVERIFY2(written.contains("Browsing for instances of " + text + "._KivoIP-Mic"),
                 qPrintable(text));
        QVERIFY2(written.contains("Resolving instance of " + text + " _KivoIP-Mic._udp."),
                 qPrintable(text));
    }
    QVERIFY(written.contains("Looking up kivo-002.local. on veth0"));
    QVERIFY(written.contains("kivo-002.local. at 192.0.2.22"));

    // From discovery to the device: the Flatvox answers its status query.
    auto* list = dialog.Widgets().deviceList;
    list->setCurrentRow(int(Listed(dialog).indexOf("192.0.2.22")));
    QCOMPARE(dialog.StatusText(), "Connected to device 192.0.2.22");
    QCOMPARE(dialog.DeviceModel(), std::optional<int>(9));
    QVERIFY(dialog.Widgets().Control<QCheckBox>(device::SettingId::SurfaceMute)->isEnabled());
}

// One pass lists a fleet that fills the device table, each device once and every operation
// released at its end; of a larger fleet, the table takes 256 devices and no more.
void DiscoveryEndToEndTest::aLargeFleetIsListedInOnePass_data()
{
    QTest::addColumn<int>("published");
    QTest::newRow("256 devices, a full table") << 256;
    QTest::newRow("300 devices, more than the table holds") << 300;
}

void DiscoveryEndToEndTest::aLargeFleetIsListedInOnePass()
{
    QFETCH(int, published);
    const auto fleet = PublishedFleet(Fleet(published));
    QVERIFY(fleet);
    COstrelReridDiscoveryDlg dialog;
    QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
    const QStringList listed = Listed(dialog);
    QCOMPARE(listed.size(), std::min(published, 256));
    const QSet<QString> distinct(listed.begin(), listed.end());
    QCOMPARE(distinct.size(), listed.size());
    QSet<QString> addresses;
    for (int i = 0; i < published; ++i)
        addresses.insert(AddressOf(i));
    QVERIFY(addresses.contains(distinct));
    QCOMPARE(dialog.DiscoveryOperationCount(), size_t(0));
}

void DiscoveryEndToEndTest::aDeviceThatLeavesStaysListedUntilRescan()
{
    auto fleet = PublishedFleet(Fleet(2));
    QVERIFY(fleet);
    QVERIFY(DaemonKnowsExactly(2));
    COstrelReridDiscoveryDlg dialog;
    QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
    QCOMPARE(Listed(dialog).size(), 2);
    fleet.reset();  // both withdraw their services
    QTest::qWait(1500);
    QCOMPARE(Listed(dialog).size(), 2);
    dialog.Widgets().rescanButton->click();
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
        dialog.Widgets().rescanButton->click();
        QCOMPARE(dialog.StatusText(), "Error starting discovery: -65563");
        QVERIFY(!dialog.DiscoveryTimerActive());

        // Back again: the next "Rescan" finds the devices.
        QVERIFY(StartDaemon(daemon));
        fleet.reset();
        fleet = PublishedFleet(Fleet(3));
        QVERIFY(fleet);
        dialog.Widgets().rescanButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
        QCOMPARE(Listed(dialog).size(), 3);
    }
    StopDaemon();
    COstrelReridDiscoveryDlg dialog;
    QCOMPARE(dialog.StatusText(), "Error starting discovery: -65563");
    QVERIFY(StartDaemon(daemon));
}

// Devices on another subnet, announced only in the site's DNS zone: a browse of the default
// domains finds them beside those on the local link, and a device in both is listed once.
void DiscoveryEndToEndTest::siteDnsDevicesAreListedWithTheLocalOnes()
{
    const int started = QProcess::execute(SITE_DNS_PATH, {"start"});
    if (started == 77)
        QSKIP("no site DNS here: needs dnsmasq and root");
    QCOMPARE(started, 0);
    siteDnsStarted_ = true;
    const auto fleet = PublishedFleet(Fleet(2));  // 192.0.2.20 and .21 by multicast
    QVERIFY(fleet);
    QVERIFY(DaemonKnowsExactly(2));

    const QStringList expected = {"192.0.2.20", "192.0.2.21", "198.51.100.51", "198.51.100.52"};
    COstrelReridDiscoveryDlg dialog;
    QSignalSpy traces(dialog.Widgets().discoveryTrace, &QLineEdit::textChanged);
    // The daemon learns the site's browse domain from its DNS server a moment after it starts.
    for (int pass = 0; pass < 10 && Listed(dialog).size() < expected.size(); ++pass) {
        dialog.Widgets().rescanButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.StatusText(), kDone, kPassTimeoutMs);
    }
    QStringList listed = Listed(dialog);
    listed.sort();
    QCOMPARE(listed, expected);
    QStringList written;
    for (const QList<QVariant>& args : traces)
        written << args[0].toString();
    QVERIFY2(written.contains("Looking up mic51.site.test. on unicast DNS"),
             qPrintable(written.join('\n')));

    QProcess list;
    list.start(KIVOIP_PATH, {"list"});
    QVERIFY(list.waitForFinished(30000));
    QCOMPARE(list.exitCode(), 0);
    QStringList addresses;
    for (const QString& line :
         QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        addresses << line.section('\t', 0, 0);
    QCOMPARE(addresses, expected);
}

QTEST_MAIN(DiscoveryEndToEndTest)
#include "test_discovery_e2e.moc"
