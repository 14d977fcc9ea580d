// A device that stops answering during an update, through the window: flash setup waits its own
// time, every later step the loader's (12 and 14 s, shortened here to keep them apart quickly).
#include "sim_rig.h"

#include "dnssd/dnssd_fake.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace ostrel;
using namespace testrig;

namespace {
constexpr device::Timeouts kWaits{1000, {1500, 2500}};
}

class FirmwareTimeoutTest : public QObject {
    Q_OBJECT
private slots:
    void init() { dnssd_fake::Reset(); }
    void missingReplyEndsWithTheTimeOut_data();
    void missingReplyEndsWithTheTimeOut();
};

void FirmwareTimeoutTest::missingReplyEndsWithTheTimeOut_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("waitMs");
    // A 5,050-byte image: setup, upload, 50 blocks, tail, copy, reset.
    QTest::newRow("setup") << int(sim::Step::Setup) << 1 << 1 << kWaits.loader.flashSetupMs;
    QTest::newRow("block 25") << int(sim::Step::Block) << 26 << 2 + 26 << kWaits.loader.loaderMs;
    QTest::newRow("tail") << int(sim::Step::Tail) << 1 << 2 + 51 << kWaits.loader.loaderMs;
}

void FirmwareTimeoutTest::missingReplyEndsWithTheTimeOut()
{
    QFETCH(int, step);
    QFETCH(int, nth);
    Rig rig({ListedDevice("127.0.3.1", sim::Model::Overvox)});
    QTemporaryDir dir;
    QFile file(dir.filePath("image.ldr"));
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(5050, 'x'));
    file.close();
    rig.dialog.SetFirmwareFileChooser(
        [&](const ostrel::FirmwareFileFilter&) { return std::optional<QString>(file.fileName()); });
    rig.dialog.DeviceClient().SetTimeouts(kWaits);
    rig.Select(0);
    rig.Received();
    rig.fleet.Device(0).AddFault({sim::Step(step), nth, sim::FaultKind::NoReply, 0});

    QElapsedTimer clock;
    clock.start();
    rig.dialog.Widgets().uploadButton->click();
    QFETCH(int, waitMs);
    // The step's own wait, not the other one.
    QVERIFY(clock.elapsed() >= waitMs - 100);
    QVERIFY(clock.elapsed() < waitMs + 900);
    QCOMPARE(rig.dialog.StatusText(), "Connection timed out on 127.0.3.1");
    QTEST(int(rig.Received().size()), "sent");
    QVERIFY(!rig.dialog.Widgets().progressBar->isVisible());
    QVERIFY(rig.dialog.Widgets().rescanButton->isEnabled());
    QVERIFY(rig.dialog.Widgets().deviceList->isEnabled());
    QVERIFY(!rig.dialog.Widgets().uploadButton->isEnabled());
    QVERIFY(!rig.dialog.Widgets().Control<QCheckBox>(device::SettingId::MicMute)->isEnabled());

    // The device still selected, a click on it asks it again, and its reply enables the controls.
    rig.fleet.Device(0).ClearFaults();
    rig.Received();
    rig.Click(0);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 00 00 00 00 00 00 00 00 00"});
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.3.1");
    QVERIFY(rig.dialog.Widgets().uploadButton->isEnabled());
    QVERIFY(rig.dialog.Widgets().Control<QCheckBox>(device::SettingId::MicMute)->isEnabled());
}

QTEST_MAIN(FirmwareTimeoutTest)
#include "test_window_firmware_timeouts.moc"
