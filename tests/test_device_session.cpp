// The device session driven by a loop of the test's own, as an event loop drives it, against the
// simulated device on loopback (127.0.12.x): which datagram each rule takes as the reply, and how
// an exchange ends without one.
#include "device/device_session.h"
#include "device/status_reply.h"
#include "sim/simulator.h"
#include "sim_devices.h"

#include <QTest>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <climits>

namespace sim = kivoip::sim;
using control::FailureKind;
using device::DeviceSession;
// The failure an exchange ends with; none when the request's own reply is taken.
using Ending = std::optional<FailureKind>;
using device::ReplyRule;

Q_DECLARE_METATYPE(ReplyRule)
Q_DECLARE_METATYPE(Ending)

namespace {

constexpr auto kAddress = "127.0.12.1";
constexpr auto kWait = std::chrono::milliseconds(2000);
// An abandoned request's wait, well before its delayed reply comes.
constexpr auto kShortWait = std::chrono::milliseconds(100);

// The caller's loop: waits on the session's socket until its wake-up, and hands it what came.
const device::ExchangeOutcome& RunToEnd(DeviceSession& session)
{
    while (!session.Done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*session.NextWakeUp() -
                                                                       DeviceSession::Clock::now());
        pollfd readable{session.Socket(), POLLIN, 0};
        if (::poll(&readable, 1, int(std::clamp<int64_t>(left.count(), 0, INT_MAX))) > 0)
            session.OnReadable();
        else
            session.Service();
    }
    return session.Outcome();
}

control::Bytes Frame(const QString& name)
{
    return name == "identify" ? control::IdentifyFrame() : control::StatusQueryFrame();
}

}  // namespace

class DeviceSessionTest : public QObject {
    Q_OBJECT
private slots:
    void eachRuleTakesItsReply_data();
    void eachRuleTakesItsReply();
};

void DeviceSessionTest::eachRuleTakesItsReply_data()
{
    QTest::addColumn<QStringList>("faults");
    // Sent first, and given up after a short wait: its reply comes late, during the exchange.
    QTest::addColumn<QString>("abandoned");
    QTest::addColumn<QString>("request");
    QTest::addColumn<ReplyRule>("rule");
    QTest::addColumn<int>("modelCode");  // -1: any model
    QTest::addColumn<Ending>("failure");

    const int flatvox = int(sim::Model::Flatvox);
    const QString none;
    QTest::newRow("command's reply")
        << QStringList{} << none << "identify" << ReplyRule::Command << -1 << Ending();
    QTest::newRow("any reply") << QStringList{} << none << "identify" << ReplyRule::AnyReply << -1
                               << Ending();
    QTest::newRow("status reply") << QStringList{} << none << "status" << ReplyRule::StatusReply
                                  << -1 << Ending();
    QTest::newRow("status reply of the model asked for")
        << QStringList{} << none << "status" << ReplyRule::StatusReply << flatvox << Ending();
    QTest::newRow("window's status")
        << QStringList{} << none << "status" << ReplyRule::WindowStatus << -1 << Ending();
    QTest::newRow("late reply dropped")
        << QStringList{"identify=delay:300", "status=delay:600"} << "identify"
        << "status" << ReplyRule::StatusReply << -1 << Ending();
    QTest::newRow("status reply to a command taken as late")
        << QStringList{"status=delay:300", "identify=delay:600"} << "status"
        << "identify" << ReplyRule::Command << -1 << Ending();
    QTest::newRow("time-out") << QStringList{"status=noreply"} << none << "status"
                              << ReplyRule::StatusReply << -1 << Ending(FailureKind::TimedOut);
    QTest::newRow("only a status reply to a command")
        << QStringList{"identify=noreply", "status=delay:300"} << "status"
        << "identify" << ReplyRule::Command << -1 << Ending(FailureKind::TimedOut);
    QTest::newRow("no status reply")
        << QStringList{"status=short:5"} << none << "status" << ReplyRule::StatusReply << -1
        << Ending(FailureKind::NoStatusReply);
    QTest::newRow("status reply of another model")
        << QStringList{} << none << "status" << ReplyRule::StatusReply << flatvox + 1
        << Ending(FailureKind::NoStatusReply);
    QTest::newRow("window's status too short")
        << QStringList{"status=short:5"} << none << "status" << ReplyRule::WindowStatus << -1
        << Ending(FailureKind::IncompleteStatus);
    // The device's port closes on the abandoned request: the next one is refused.
    QTest::newRow("port unreachable")
        << QStringList{"port-unreachable"} << "status"
        << "status" << ReplyRule::AnyReply << -1 << Ending(FailureKind::Receive);
}

void DeviceSessionTest::eachRuleTakesItsReply()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, abandoned);
    QFETCH(QString, request);
    QFETCH(ReplyRule, rule);
    QFETCH(int, modelCode);
    QFETCH(Ending, failure);

    std::vector<sim::Fault> rules;
    for (const QString& text : faults)
        rules.push_back(*sim::ParseFault(text.toStdString()));
    sim::Fleet fleet;
    sim::Device& device =
        fleet.Add(testrig::SimDevice(kAddress, sim::Model::Flatvox).Version("2.13").Faults(rules));
    fleet.Start();
    control::ControlChannel channel;
    QVERIFY(channel.Open(::inet_addr(kAddress)));
    DeviceSession session(channel);

    if (!abandoned.isEmpty()) {
        session.Start(Frame(abandoned), ReplyRule::AnyReply,
                      DeviceSession::Clock::now() + kShortWait);
        QVERIFY(RunToEnd(session).failure == control::Failure{FailureKind::TimedOut});
    }
    const std::optional<int> model = modelCode < 0 ? std::nullopt : std::optional<int>(modelCode);
    session.Start(Frame(request), rule, DeviceSession::Clock::now() + kWait, model);
    const device::ExchangeOutcome& outcome = RunToEnd(session);

    QVERIFY(session.Done());
    QVERIFY(!session.NextWakeUp());
    if (failure) {
        QVERIFY(outcome.failure);
        QCOMPARE(int(outcome.failure->kind), int(*failure));
        QCOMPARE(outcome.failure->errorNumber, failure == FailureKind::Receive ? ECONNREFUSED : 0);
        QVERIFY(!outcome.status);
        return;
    }
    QVERIFY(!outcome.failure);
    QCOMPARE(outcome.datagramLength, outcome.reply.size());
    const bool statusReply = device::IsStatusReply(outcome.reply, outcome.datagramLength);
    if (request == "identify") {
        // The device's answer to the command, never the late status reply.
        QVERIFY(!statusReply);
        QVERIFY(!outcome.status);
        QCOMPARE(device.LedBlinks(), 1);
        return;
    }
    QVERIFY(statusReply);
    QVERIFY(outcome.status);
    QCOMPARE(outcome.status->modelCode, int(sim::Model::Flatvox));
    QCOMPARE(outcome.status->firmwareVersion, std::string("2.13"));
}

QTEST_GUILESS_MAIN(DeviceSessionTest)
#include "test_device_session.moc"
