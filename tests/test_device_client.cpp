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
    std::vector<std::string> reported;
    client.SetFailureReporter([&](const std::string& text) { reported.push_back(text); });
    QVERIFY(!client.Connect({"255.255.255.255", INADDR_BROADCAST}));
    QVERIFY(!client.IsConnected());
    const std::string why = "Connection error " + std::to_string(EACCES) + " on 255.255.255.255";
    QCOMPARE(client.Error(), why);

    struct NoHooks : firmware::UpdateHooks {
        void ShowStatus(const std::string&) override {}
        void StepProgress() override {}
        bool ServeWaitingMessages() override { return false; }
    } hooks;
    const firmware::FirmwareImage image{std::vector<uint8_t>(250, 0x5A)};
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client.Exchange(control::IdentifyFrame()));
    QVERIFY(!client.QueryStatus());
    QVERIFY(!client.AskStatus());
    const firmware::UpdateResult update = client.UpdateFirmware(image, hooks);
    QCOMPARE(int(update.ending), int(firmware::UpdateEnding::Error));
    QCOMPARE(update.errorText, why);
    QVERIFY(clock.elapsed() < 1000);
    QCOMPARE(reported, std::vector<std::string>(5, why));
}

QTEST_GUILESS_MAIN(DeviceClientTest)
#include "test_device_client.moc"
