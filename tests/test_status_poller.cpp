// The status query to many devices over one socket, against simulated devices and hostile peers
// on loopback (127.0.28.x): who answered, who stayed silent, who sent something else.
#include "device/device_facts.h"
#include "device/status_poller.h"
#include "hostile_peer.h"
#include "sim/simulator.h"
#include "sim_devices.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace sim = kivoip::sim;
using device::PollResult;
using namespace std::chrono_literals;

using testrig::BoundSocket;

namespace {

uint32_t Address(const char* text)
{
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// Drives the poller from its own loop until it is idle.
void DriveUntilIdle(device::StatusPoller& poller)
{
    while (!poller.Idle()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(poller.NextWakeUp().value() -
                                                                       device::PollClock::now());
        pollfd readable{poller.Socket(), POLLIN, 0};
        ::poll(&readable, 1, int(std::max<int64_t>(wait.count(), 0)));
        poller.Service();
    }
}

// Asks every address once and drives the poller until every answer is in.
std::map<uint32_t, PollResult> PollOnce(const std::vector<uint32_t>& addresses)
{
    std::map<uint32_t, PollResult> results;
    device::StatusPoller poller(1000, 500ms,
                                [&results](const PollResult& r) { results.emplace(r.address, r); });
    if (const auto opened = poller.Open(); !opened)
        qFatal("cannot open a UDP socket: %s", std::strerror(opened.error().errorNumber));
    for (uint32_t address : addresses)
        poller.Ask(address);
    poller.Ask(addresses.front());  // asked twice while queued: once
    DriveUntilIdle(poller);
    return results;
}

}  // namespace

class StatusPollerTest : public QObject {
    Q_OBJECT

private slots:
    void answersSilenceAndHostileReplies()
    {
        sim::Fleet fleet;
        const auto add = [&fleet](const char* address, sim::Model model, const char* fault) {
            testrig::SimDevice device(address, model);
            if (*fault)
                device.Faults({*sim::ParseFault(fault)});
            fleet.Add(device);
        };
        add("127.0.28.10", sim::Model::Flatvox, "");
        add("127.0.28.11", sim::Model::OvervoxAmp, "");
        add("127.0.28.12", sim::Model::Overvox, "status=short:5");
        add("127.0.28.13", sim::Model::Overvox, "status=long:600");
        add("127.0.28.14", sim::Model::Overvox, "status=noreply");
        add("127.0.28.15", sim::Model::Overvox, "status=wrong-code:0x00");
        // A status reply that fills the receive buffer to its last byte, and one a byte longer.
        add("127.0.28.18", sim::Model::Overvox, "status=long:1500");
        add("127.0.28.19", sim::Model::Overvox, "status=long:1501");
        fleet.Start();
        // A peer that takes the query on the control port and answers from another port with a
        // well-shaped status reply: never taken for the device.
        const int strangerListening = BoundSocket("127.0.28.16", control::kControlPort);
        const int strangerAnswering = BoundSocket("127.0.28.16", control::kControlPort + 1);
        QVERIFY(strangerListening >= 0 && strangerAnswering >= 0);
        std::atomic<bool> strangerAnswered{false};
        std::thread stranger([&] {
            pollfd readable{strangerListening, POLLIN, 0};
            uint8_t query[64];
            sockaddr_in asker{};
            socklen_t length = sizeof asker;
            if (::poll(&readable, 1, 5000) <= 0 ||
                ::recvfrom(strangerListening, query, sizeof query, 0,
                           reinterpret_cast<sockaddr*>(&asker), &length) < 0)
                return;
            const uint8_t overvox = uint8_t(device::ModelCode(device::Model::Overvox));
            std::vector<uint8_t> reply = {0x80, 0, overvox, '6', '.', '6', '6', 0, 0, 0, 0};
            reply.push_back(control::CheckByte(reply));
            strangerAnswered = ::sendto(strangerAnswering, reply.data(), reply.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&asker),
                                        sizeof asker) == ssize_t(reply.size());
        });

        const std::vector<uint32_t> asked{Address("127.0.28.10"), Address("127.0.28.11"),
                                          Address("127.0.28.12"), Address("127.0.28.13"),
                                          Address("127.0.28.14"), Address("127.0.28.15"),
                                          Address("127.0.28.16"), Address("127.0.28.17"),
                                          Address("127.0.28.18"), Address("127.0.28.19")};
        const auto results = PollOnce(asked);
        stranger.join();
        ::close(strangerListening);
        ::close(strangerAnswering);
        QVERIFY(strangerAnswered);

        struct Expected {
            const char* address;
            PollResult::Outcome outcome;
            size_t strayDatagrams;
            size_t strayLength;
        };
        const Expected expected[] = {
            {"127.0.28.10", PollResult::Outcome::Answered, 0, 0},
            {"127.0.28.11", PollResult::Outcome::Answered, 0, 0},
            {"127.0.28.12", PollResult::Outcome::Malformed, 1, 5},
            {"127.0.28.13", PollResult::Outcome::Answered, 0, 0},
            {"127.0.28.14", PollResult::Outcome::Silent, 0, 0},
            {"127.0.28.16", PollResult::Outcome::Silent, 0, 0},
            {"127.0.28.17", PollResult::Outcome::Silent, 0, 0},
            {"127.0.28.18", PollResult::Outcome::Answered, 0, 0},
            {"127.0.28.19", PollResult::Outcome::Malformed, 1, 1501},
        };
        QCOMPARE(results.size(), asked.size());
        for (const Expected& e : expected) {
            const PollResult& result = results.at(Address(e.address));
            QVERIFY2(result.outcome == e.outcome, e.address);
            QCOMPARE(result.strayDatagrams, e.strayDatagrams);
            QCOMPARE(result.strayLength, e.strayLength);
            QCOMPARE(result.status.has_value(), e.outcome == PollResult::Outcome::Answered);
        }
        QCOMPARE(results.at(Address("127.0.28.10")).status->modelCode,
                 device::ModelCode(device::Model::Flatvox));
        QCOMPARE(results.at(Address("127.0.28.11")).status->modelCode,
                 device::ModelCode(device::Model::OvervoxAmp));
        // Padding after a whole status reply leaves it a status reply, as for scan; byte 10 of a
        // status reply is a value, not an ack code: still a status.
        QVERIFY(results.at(Address("127.0.28.15")).outcome == PollResult::Outcome::Answered);
        // Each device was asked once, the one named twice too.
        QCOMPARE(fleet.Device(0).Counters().received, uint64_t(1));
    }

    // A one-off query's result goes to its own caller, by its own deadline; a poll of the same
    // address queued meanwhile shares its query, and its result is the poll's.
    void answersOneOffQueriesToTheirCaller()
    {
        sim::Fleet fleet;
        fleet.Add(testrig::SimDevice("127.0.28.10", sim::Model::Flatvox));
        fleet.Add(testrig::SimDevice("127.0.28.14").Faults({*sim::ParseFault("status=noreply")}));
        fleet.Start();
        std::vector<PollResult> polls;
        device::StatusPoller poller(1000, 2s,
                                    [&polls](const PollResult& r) { polls.push_back(r); });
        QVERIFY(poller.Open());
        std::map<uint32_t, PollResult> oneOffs;
        const auto record = [&oneOffs](const PollResult& r) { oneOffs.emplace(r.address, r); };
        const auto start = device::PollClock::now();
        // The answered one's deadline comes after the silent one's: a wait its answer left
        // behind would still be due once the poller is idle.
        poller.AskOnce(Address("127.0.28.10"), start + 1s, record);
        poller.AskOnce(Address("127.0.28.14"), start + 300ms, record);
        poller.Ask(Address("127.0.28.10"));
        DriveUntilIdle(poller);
        QCOMPARE(oneOffs.size(), size_t(2));
        const PollResult& answered = oneOffs.at(Address("127.0.28.10"));
        QVERIFY(answered.outcome == PollResult::Outcome::Answered);
        QCOMPARE(answered.status->modelCode, device::ModelCode(device::Model::Flatvox));
        // Silent: ended at its deadline, not at the polls' wait of 2 s.
        const PollResult& silent = oneOffs.at(Address("127.0.28.14"));
        QVERIFY(silent.outcome == PollResult::Outcome::Silent);
        QVERIFY(silent.elapsed < 1s);
        QCOMPARE(polls.size(), size_t(1));
        QCOMPARE(polls.front().address, Address("127.0.28.10"));
        QCOMPARE(fleet.Device(0).Counters().received, uint64_t(1));
        QCOMPARE(fleet.Device(1).Counters().received, uint64_t(1));
        // The answer ended the one-off's wait and the poll's: neither wakes the caller later.
        QVERIFY(!poller.NextWakeUp());
    }

    // One-off queries keep the poller's pace, however short their deadlines: one still queued
    // when its deadline comes is never sent, and its caller hears of the silence.
    void sendsNoOneOffPastItsDeadline()
    {
        std::vector<int> listening;
        for (int i = 0; i < 5; ++i) {
            const std::string address = "127.0.28." + std::to_string(30 + i);
            listening.push_back(BoundSocket(address.c_str(), control::kControlPort));
            QVERIFY(listening.back() >= 0);
        }
        // 10 a second: two due at once, the third 100 ms on, the fourth 200 ms on.
        device::StatusPoller poller(10, 2s, [](const PollResult&) { QFAIL("no poll was asked"); });
        QVERIFY(poller.Open());
        int silent = 0;
        const auto deadline = device::PollClock::now() + 150ms;
        for (int i = 0; i < 5; ++i)
            poller.AskOnce(Address("127.0.28.30") + uint32_t(i), deadline,
                           [&silent](const PollResult& r) {
                               silent += r.outcome == PollResult::Outcome::Silent;
                           });
        DriveUntilIdle(poller);
        QCOMPARE(silent, 5);
        std::vector<bool> received;
        for (const int socket : listening) {
            uint8_t datagram[64];
            received.push_back(::recv(socket, datagram, sizeof datagram, MSG_DONTWAIT) > 0);
            ::close(socket);
        }
        QCOMPARE(received, (std::vector<bool>{true, true, true, false, false}));
    }

    // Woken late while it has queries to send, the poller sends every one that came due
    // meanwhile: its rate holds however late its caller's loop comes round.
    void keepsItsPaceWhenWokenLate()
    {
        device::StatusPoller poller(1000, 100ms, [](const PollResult&) {});
        QVERIFY(poller.Open());
        for (uint32_t i = 0; i < 100; ++i)
            poller.Ask(Address("127.0.28.100") + i);
        poller.Service();
        const size_t queuedAfterStart = poller.QueuedCount();
        std::this_thread::sleep_for(30ms);
        poller.Service();
        QVERIFY2(queuedAfterStart - poller.QueuedCount() >= 30,
                 qPrintable(QString::number(queuedAfterStart - poller.QueuedCount())));
    }

    // One Service() sends what is due (a poller that starts has two due: it starts at once) and
    // what falls due over the next burst span, never more than the largest burst ahead of time.
    void sendsInBursts_data()
    {
        QTest::addColumn<int>("perSecond");
        QTest::addColumn<int>("fewest");
        QTest::addColumn<int>("most");
        QTest::newRow("1,000 a second: 10 ms of queries") << 1000 << 12 << 14;
        QTest::newRow("100 a second: one 10 ms on") << 100 << 3 << 3;
        QTest::newRow("10 a second: those due alone") << 10 << 2 << 2;
        // The span holds 100 queries at this rate: the largest burst ahead of those due.
        QTest::newRow("10,000 a second: the largest burst") << 10000 << 33 << 35;
    }
    void sendsInBursts()
    {
        QFETCH(int, perSecond);
        QFETCH(int, fewest);
        QFETCH(int, most);
        device::StatusPoller poller(perSecond, 100ms, [](const PollResult&) {});
        QVERIFY(poller.Open());
        constexpr int kAsked = 1000;
        // The pace starts with the first query asked: those that fell due while the rest were
        // being asked (a slow or busy machine) are due too.
        const auto firstAsked = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kAsked; ++i)
            poller.Ask(Address("127.0.40.0") + i);
        poller.Service();
        const std::chrono::duration<double> asking = std::chrono::steady_clock::now() - firstAsked;
        const int dueMeanwhile = int(asking.count() * perSecond);
        const int sent = int(kAsked - poller.QueuedCount());
        QVERIFY2(
            sent >= fewest && sent <= most + dueMeanwhile,
            qPrintable(QString("%1 sent, %2 fell due while asking").arg(sent).arg(dueMeanwhile)));
    }
};

QTEST_GUILESS_MAIN(StatusPollerTest)

#include "test_status_poller.moc"
