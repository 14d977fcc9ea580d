// The device client on its own: a client whose channel could not be made.
#include "device/device_client.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>

class DeviceClientTest : public QObject {
    Q_OBJECT
private slots:
    void withoutAChannelEveryExchangeSaysWhyAtOnce();
};

// A UDP socket may not be connected to the broadcast address without permission to broadcast:
// the channel is never made. Every exchange then fails at once with the same reason, reported as
// it happens, instead of waiting for the reply to a datagram that never went out.
void DeviceClientTest::withoutAChannelEveryExchangeSaysWhyAtOnce()
{
    device::DeviceClient client(device::Timeouts{2000, {2000, 2000}});
    std::vector<control::Failure> reported;
    client.SetFailureReporter(
        [&](const control::Failure& failure) { reported.push_back(failure); });
    const auto connected = client.Connect({"255.255.255.255", INADDR_BROADCAST});
    QVERIFY(!client.IsConnected());
    const control::Failure why{control::FailureKind::Connect, EACCES};
    QVERIFY(!connected && connected.error() == why);

    struct NoHooks : firmware::UpdateHooks {
        void UpdateInProgress() override {}
        void StepProgress() override {}
        bool ServeWaitingMessages() override { return false; }
    } hooks;
    const firmware::FirmwareImage image{std::vector<uint8_t>(250, 0x5A)};
    QElapsedTimer clock;
    clock.start();
    const auto exchanged = client.Exchange(control::IdentifyFrame());
    QVERIFY(!exchanged && exchanged.error() == why);
    const auto queried = client.QueryStatus();
    QVERIFY(!queried && queried.error() == why);
    const auto asked = client.AskStatus();
    QVERIFY(!asked && asked.error() == why);
    const firmware::UpdateResult update = client.UpdateFirmware(image, hooks);
    QCOMPARE(int(update.ending), int(firmware::UpdateEnding::NotStarted));
    QVERIFY(update.failure == why);
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(reported == std::vector<control::Failure>(5, why));
}

QTEST_GUILESS_MAIN(DeviceClientTest)
#include "test_device_client.moc"
