// The device simulator against real UDP sockets on loopback (127.0.200.x-127.0.203.x).
#include "sim/simulator.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

using namespace kivoip::sim;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// QTest carries data columns in QVariant, so addColumn<Bytes>() and QFETCH(Bytes, ...) need the
// vector declared as a metatype. The macro specialises a Qt template, so it stands at global
// scope, before the anonymous namespace and ahead of the first test that uses the type.
Q_DECLARE_METATYPE(Bytes)

namespace {

// Clients in this process bind to this address, and the log tests look for it as the peer. Device
// addresses handed out by freshAddress() start at .10 in the same range, so the two do not meet.
constexpr const char* kClientAddress = "127.0.200.1";
// Upper bound for one exchange, not a fixed wait: with a Device at hand the exchange ends as soon
// as the device has dealt with the datagram. Only a client of another process spends the whole
// time when no reply comes.
constexpr int kReplyWaitMs = 400;

// Builds the socket address from dotted IPv4 text and a port in host order; htons and inet_pton
// put both into network order. The value initialisation clears the padding bytes too.
sockaddr_in endpoint(const std::string& address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &result.sin_addr);
    return result;
}

// Each test case gets a device address of its own, so no socket outlives its test into the next.
std::string freshAddress()
{
    // The counter lives as long as the process, so data rows of one test get different addresses
    // as well. It becomes the last octet, which leaves 246 values from 10 to 255 for one run; a
    // large batch of new rows or tests eats into that.
    static int next = 10;
    return "127.0.200." + std::to_string(next++);
}

Bytes bytesOf(const char* hexText)
{
    // fromHex skips characters that are not hex digits, so the blanks in the literals only
    // separate fields for the reader. "800000021501000000 0067" gives eleven bytes: nine of header
    // with target 02, parameter 15 and length 01, then data 00 and check byte 67.
    // 80+02+15+01+00+67 is FF in hex, the sum that a valid frame must reach modulo 256.
    const QByteArray raw = QByteArray::fromHex(hexText);
    return {raw.begin(), raw.end()};
}

Bytes frame(std::uint8_t target, std::uint8_t parameter, std::initializer_list<std::uint8_t> data)
{
    return MakeFrame(target, parameter, Bytes(data));
}

Bytes switchFrame(std::uint8_t item, bool on)
{
    // The switch command puts a zero byte first, then the item and the value. The value is written
    // as exactly 0 or 1 because the device refuses other values, as the "switch value 2" row of
    // invalidValueIsRejected checks.
    return frame(0x01, 0x0A, {0x00, item, std::uint8_t(on ? 1 : 0)});
}

// A connected UDP socket, so an ICMP port unreachable shows as ECONNREFUSED.
class Client {
public:
    // A device of this process's fleet, whose log tells when a datagram has been taken in.
    explicit Client(const Device& device) : Client(device.Address()) { device_ = &device; }
    // A device of another process.
    explicit Client(const std::string& device, std::uint16_t port = kDefaultPort)
    {
        // Binding before connecting fixes the source address to the client address, while port 0
        // lets the system pick a free port. Several clients can therefore be open at once, each
        // receiving only the replies to its own datagrams. Connecting also makes the kernel drop
        // datagrams from other senders.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = endpoint(kClientAddress, 0);
        const sockaddr_in remote = endpoint(device, port);
        bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    }
    // The client owns its descriptor and closes it here. Copying is deleted because two copies
    // would close the same number twice, and by then it might belong to another socket.
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // An empty vector is sent as a datagram of length zero, which UDP delivers like any other; the
    // empty datagram row of badFrameIsIgnored depends on it.
    void send(const Bytes& datagram) { ::send(fd_, datagram.data(), datagram.size(), 0); }

    // Next datagram within timeoutMs; nothing on timeout or when the port was unreachable.
    std::optional<Bytes> receive(int timeoutMs = kReplyWaitMs)
    {
        // A pending ICMP error also wakes poll, even though only POLLIN is asked for. The recv
        // below then fails and reports the error, which is how a closed port is told apart from
        // mere silence.
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, timeoutMs) <= 0)
            return std::nullopt;
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a long reply is not cut
        // and its size can be compared exactly.
        Bytes buffer(65536);
        const ssize_t size = recv(fd_, buffer.data(), buffer.size(), 0);
        if (size < 0) {
            // Latched until the next exchange begins, so later receives in the same exchange that
            // merely time out do not clear it.
            refused_ = refused_ || errno == ECONNREFUSED;
            return std::nullopt;
        }
        // A reply of zero bytes becomes an engaged optional holding an empty vector, distinct from
        // no reply at all. The "empty" faults, expected as length:0, depend on that difference.
        buffer.resize(static_cast<std::size_t>(size));
        return buffer;
    }

    // Every reply the device sends for one datagram, copies included, within `waitMs`. Once the
    // device counts the datagram received and holds back no reply (a delay, a late copy), all of
    // them are waiting here. Without the device at hand, the first reply.
    std::vector<Bytes> exchange(const Bytes& datagram, int waitMs = kReplyWaitMs)
    {
        // Read before sending. On loopback the device may count the datagram before send returns,
        // and a baseline taken afterwards would already include it, leaving the loop below to run
        // to its time limit.
        const std::uint64_t taken = device_ ? device_->Counters().received : 0;
        // Cleared for each exchange, since a refusal left over from an earlier one would end the
        // wait loop below at once. closedPortReopens uses the same client before and after the
        // port opens again.
        refused_ = false;
        send(datagram);
        std::vector<Bytes> replies;
        // A simulator in another process offers no counters, so its exchange stops at the first
        // reply. Extra copies would stay queued and be taken for the answer to the next datagram;
        // commandLineDeviceAnswersAndSavesImage therefore counts the sent lines in the log as
        // well.
        if (!device_) {
            if (auto reply = receive(waitMs))
                replies.push_back(*reply);
            return replies;
        }
        // Both conditions are needed. The counter alone would end the exchange while a delayed
        // reply or late copy is still held, and an empty hold alone is also true before the device
        // has read the datagram. Silence is thus recognised without waiting out the time limit.
        const auto answered = [&] {
            return device_->Counters().received != taken && device_->HeldReplies() == 0;
        };
        QElapsedTimer clock;
        clock.start();
        // Polling a millisecond at a time lets the condition be checked again between receives. A
        // refusal ends the loop early because a closed port will not count the datagram.
        while (!answered() && !refused_ && clock.elapsed() < waitMs)
            if (auto reply = receive(1))
                replies.push_back(*reply);
        // The device may finish between the last receive and the check of the condition, so
        // replies can still be queued on the socket. A zero timeout takes those that have arrived
        // and stops at the first empty poll.
        while (auto reply = receive(0))
            replies.push_back(*reply);
        return replies;
    }

    // The latest exchange met port unreachable.
    bool refused() const { return refused_; }

private:
    // Not owned; null for a device in another process. The Device must outlive the client, which
    // holds in the tests because the bench or fleet is declared first and so destroyed last.
    const Device* device_ = nullptr;
    int fd_ = -1;
    bool refused_ = false;
};

// A fleet with one started device at an address of its own. The fleet owns the device and the
// pointer refers into it, so it is valid only as long as the bench. Tests reach state, counters,
// log and image through it, while a Client talks to the same device over UDP.
struct Bench {
    Fleet fleet;
    Device* device = nullptr;
    explicit Bench(DeviceState state = {}, std::vector<Fault> faults = {})
    {
        // State and faults go into the configuration before Add, and the fleet starts last, so the
        // first datagram already meets both.
        DeviceConfig config;
        config.address = freshAddress();
        config.state = std::move(state);
        config.faults = std::move(faults);
        device = &fleet.Add(config);
        fleet.Start();
    }
    Bytes status()
    {
        // A client made for this one query has its own port, so the reply cannot mix with those of
        // the test's client. The query still counts as a datagram to the device: it shows in the
        // log and in the received counter, and a fault on the status step applies to it.
        Client client(*device);
        const auto replies = client.exchange(StatusQuery());
        // Anything other than exactly one reply gives an empty vector, so silence and duplicates
        // both fail the caller's comparison.
        return replies.size() == 1 ? replies.front() : Bytes{};
    }
};

// The bytes follow from the index alone, so the same size gives the same image on each call, which
// lets a test build it again for comparison. Index 0 gives 13 >> 3 = 1, index 1 gives 7932 >> 3 =
// 991, stored as 0xDF. A shorter image is a prefix of a longer one.
Bytes randomImage(std::size_t size)
{
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>((i * 7919 + 13) >> 3);
    return image;
}

// The datagrams of a whole firmware update: setup, upload, blocks and tail, copy, reset.
std::vector<Bytes> updateDatagrams(const Bytes& image)
{
    const auto size = image.size();
    // Upload announces the image size with the low byte first, in three bytes followed by a zero.
    // 2345 is 0x0929 and goes out as 29 09 00 00.
    std::vector<Bytes> datagrams{
        frame(0x00, 0x05, {}),
        frame(0x00, 0x06,
              {std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16), 0x00})};
    // Blocks travel as bare image bytes without a frame, and min() cuts the last one short. 250
    // bytes give 100, 100 and 50, seven datagrams in all; 300 bytes give three full blocks and no
    // tail; an empty image gives none, leaving just the four framed commands.
    for (std::size_t at = 0; at < size; at += kBlockSize)
        datagrams.emplace_back(image.begin() + at, image.begin() + std::min(size, at + kBlockSize));
    datagrams.push_back(frame(0x00, 0x07, {}));
    datagrams.push_back(frame(0x00, 0x08, {}));
    return datagrams;
}

// The ack code each datagram of updateDatagrams() is answered with.
std::vector<std::uint8_t> updateAckCodes(std::size_t datagramCount)
{
    // Setup and upload come first, copy and reset last, and whatever lies between is a block with
    // code 0x13, full or tail alike. Seven datagrams give 7 - 4 = 3 block codes. The count must be
    // at least 4, which updateDatagrams() guarantees; below that the unsigned subtraction would
    // wrap.
    std::vector<std::uint8_t> codes{0xAF, 0x77};
    codes.insert(codes.end(), datagramCount - 4, 0x13);
    codes.insert(codes.end(), {0xAD, 0xAC});
    return codes;
}

bool isAck(const Bytes& reply, std::uint8_t code)
{
    // Besides the code this checks length, first byte and check sum, where all twelve bytes must
    // add up to 0xFF modulo 256. A wrong-code fault passes only if its check byte was made to
    // match the altered code. The size is tested first, which keeps the indexing in bounds for
    // short replies.
    return reply.size() == 12 && reply[0] == 0x80 && reply[9] == 0x0A && reply[10] == code &&
           std::accumulate(reply.begin(), reply.end(), 0u) % 256 == 0xFF;
}

// The datagrams of one round of control commands, each answered by an echo or a status reply.
std::vector<Bytes> controlDatagrams()
{
    // The order is fixed, because faultHitsOnlyItsTarget names its target by the index here: 0 is
    // the status query, 6 the speaker EQ. Only index 0 is answered with a status reply; the others
    // come back as echoes.
    return {StatusQuery(),
            bytesOf("800000029901000000 01E2"),
            switchFrame(0x05, true),
            bytesOf("800000021501000000 0067"),
            bytesOf("800000021701000000 EC79"),
            bytesOf("800000012001000000 213C"),
            bytesOf("800000021801000000 0262")};
}

}  // namespace

// QTest runs the private slots in declaration order and calls a slot with the suffix _data first,
// to fill the table for the slot of the same name. Each row runs the test body afresh. The fleet
// tests run devices inside this process, the commandLine tests start the built simulator as a
// child.
class SimTest : public QObject {
    Q_OBJECT

private slots:
    void settingReadsBackInStatus_data();
    void settingReadsBackInStatus();
    void statusReplyLayout_data();
    void statusReplyLayout();
    void identifyBlinksOncePerFrame();
    void invalidValueIsRejected_data();
    void invalidValueIsRejected();
    void badFrameIsIgnored_data();
    void badFrameIsIgnored();
    void firmwareImageIsCaptured_data();
    void firmwareImageIsCaptured();
    void resetReportsConfiguredVersion_data();
    void resetReportsConfiguredVersion();
    void setupRestartsAnInterruptedImage();
    void faultHitsOnlyItsTarget_data();
    void faultHitsOnlyItsTarget();
    void droppedBlockIsNotStored();
    void delayedReplyDoesNotHoldUpOthers_data();
    void delayedReplyDoesNotHoldUpOthers();
    void portBecomesUnreachable_data();
    void portBecomesUnreachable();
    void closedPortReopens();
    void logRecordsBothDirections();
    void fleetOf300AnswersOnOwnAddresses();
    void faultRuleText_data();
    void faultRuleText();
    void commandLineDeviceAnswersAndSavesImage();
    void commandLineInformation_data();
    void commandLineInformation();
    void commandLineRefusesNamesNotUtf8_data();
    void commandLineRefusesNamesNotUtf8();
};

void SimTest::settingReadsBackInStatus_data()
{
    // The model travels as a plain int because that column type needs no registration, and is cast
    // back in the test body.
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("startAllOn");
    QTest::addColumn<Bytes>("command");
    QTest::addColumn<int>("statusByte");
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("expected");

    const int amp = int(Model::OvervoxAmp), flat = int(Model::Flatvox),
              ceiling = int(Model::Overvox);
    struct Item {
        const char* name;
        std::uint8_t code;
        int model, statusByte, bit;
    };
    const Item items[] = {
        {"mic mute", 0x00, ceiling, 8, 0x10},
        {"agc", 0x01, ceiling, 8, 0x01},
        {"noise cancellation", 0x02, amp, 8, 0x04},
        {"mic boost", 0x04, flat, 8, 0x08},
        {"echo cancellation", 0x05, ceiling, 8, 0x02},
        {"surface mute", 0x0A, flat, 7, 0x01},
        {"dB meter", 0x0B, flat, 7, 0x02},
    };
    // Each switch starts from the opposite state: turning on begins with everything off, turning
    // off with everything on. Without this an ignored command could pass, as the bit would already
    // hold the expected value. For echo cancellation on, the mask is 0x02 and so is the expected
    // value; for off, the expected value is 0.
    for (const Item& item : items)
        for (const bool on : {true, false})
            QTest::addRow("%s %s", item.name, on ? "on" : "off")
                << item.model << !on << switchFrame(item.code, on) << item.statusByte << item.bit
                << (on ? item.bit : 0);

    QTest::newRow("mic level 0 dB")
        << ceiling << false << bytesOf("800000021501000000 0067") << 9 << 0xFF << 0x00;
    // Levels are signed bytes in two's complement. -96 is 256 - 96 = 160, or 0xA0, and -20 is
    // 0xEC. The rows at -96 and +6 are the outer accepted values; invalidValueIsRejected tries one
    // step beyond, with +7 and -97.
    QTest::newRow("mic level -96 dB")
        << ceiling << false << frame(0x02, 0x15, {0xA0}) << 9 << 0xFF << 0xA0;
    QTest::newRow("mic level +6 dB")
        << flat << false << frame(0x02, 0x15, {0x06}) << 9 << 0xFF << 0x06;
    QTest::newRow("speaker level -20 dB")
        << amp << false << bytesOf("800000021701000000 EC79") << 7 << 0xFF << 0xEC;
    QTest::newRow("speaker level +6 dB")
        << amp << false << frame(0x02, 0x17, {0x06}) << 7 << 0xFF << 0x06;
    // The command carries a code, while the status reports an index in bits 5 and 6 of byte 8.
    // Code 0x21 stands at index 2 and must read back as 2 << 5 = 0x40 under the mask 0x60. The row
    // for index 0 starts with everything on, hence from index 3, so that the change is visible.
    const std::uint8_t peqCodes[] = {0x01, 0x19, 0x21, 0xC1};
    for (int index = 0; index < 4; ++index)
        QTest::addRow("mic PEQ code 0x%02X reads as index %d", peqCodes[index], index)
            << ceiling << (index == 0) << frame(0x01, 0x20, {peqCodes[index]}) << 8 << 0x60
            << (index << 5);
    QTest::newRow("speaker EQ 2") << amp << false << bytesOf("800000021801000000 0262") << 10
                                  << 0xFF << 2;
    QTest::newRow("speaker EQ 4") << amp << false << frame(0x02, 0x18, {4}) << 10 << 0xFF << 4;
    QTest::newRow("speaker EQ 0") << amp << true << frame(0x02, 0x18, {0}) << 10 << 0xFF << 0;
}

void SimTest::settingReadsBackInStatus()
{
    QFETCH(int, model);
    QFETCH(bool, startAllOn);
    QFETCH(Bytes, command);
    QFETCH(int, statusByte);
    QFETCH(int, mask);
    QFETCH(int, expected);

    // Starting with everything on gives both equaliser indexes the value 3, so the rows that
    // select 0 have something to change. Levels are left at their defaults in either case.
    DeviceState state;
    state.model = Model(model);
    if (startAllOn) {
        state.automaticGain = state.echoCancellation = state.noiseCancellation = true;
        state.micBoost = state.micMute = state.surfaceMute = state.decibelMeter = true;
        state.micPeqIndex = 3;
        state.speakerEqIndex = 3;
    }
    Bench bench(state);
    const Bytes before = bench.status();
    Client client(*bench.device);
    const auto replies = client.exchange(command);
    QCOMPARE(replies, std::vector<Bytes>{command});  // settings are acknowledged by an echo

    const Bytes after = bench.status();
    // Checked before the indexing below; status() returns an empty vector when there was not
    // exactly one reply, and a failed QCOMPARE leaves the function here.
    QCOMPARE(after.size(), 12u);
    QCOMPARE(after[statusByte] & mask, expected);
    // Takes the reply by value, so the originals stay whole. With the changed bits and the check
    // byte removed, the replies from before and after must be equal, which catches a command that
    // also disturbs another setting.
    const auto otherBits = [&](Bytes reply) {
        reply[statusByte] &= ~mask;
        reply.pop_back();  // the check byte follows every change
        return reply;
    };
    QCOMPARE(otherBits(after), otherBits(before));
    QCOMPARE(std::accumulate(after.begin(), after.end(), 0u) % 256, 0xFFu);
}

void SimTest::statusReplyLayout_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<Bytes>("expected");

    // The expected bytes leave out the check byte. Byte 2 is the model, 3 to 6 the version text, 7
    // depends on the model, 8 holds the flags, 9 the mic level and 10 the speaker EQ. Byte 7 is
    // the speaker level EC on the AMP, the two surface bits 03 on the Flatvox, and 00 on the
    // others, though the device state is the same in each row.
    QTest::newRow("Overvox") << int(Model::Overvox) << bytesOf("8000 08 312E3037 00 2B F0 00");
    QTest::newRow("Overvox_AMP") << int(Model::OvervoxAmp)
                                 << bytesOf("8000 0A 312E3037 EC 2B F0 03");
    QTest::newRow("Flatvox") << int(Model::Flatvox) << bytesOf("8000 09 312E3037 03 2B F0 00");
    QTest::newRow("unknown model code") << 42 << bytesOf("8000 2A 312E3037 00 2B F0 00");
}

void SimTest::statusReplyLayout()
{
    QFETCH(int, model);
    QFETCH(Bytes, expected);

    DeviceState state;
    state.model = Model(model);
    state.version = "1.07";
    state.automaticGain = state.echoCancellation = state.micBoost = true;  // 0x0B
    state.micPeqIndex = 1;  // 0x20
    // Goes out as 0xF0 in byte 9. The flags noted above combine to 0x0B + 0x20 = 0x2B in byte 8.
    state.micLevel = -16;
    state.speakerLevel = -20;
    state.speakerEqIndex = 3;
    state.surfaceMute = state.decibelMeter = true;
    Bench bench(state);
    // The check byte fills the sum up to 0xFF. The Overvox row adds up to 617, which is 105 modulo
    // 256, so 255 - 105 = 150, or 0x96, is appended.
    const unsigned sum = std::accumulate(expected.begin(), expected.end(), 0u);
    expected.push_back(std::uint8_t(0xFF - sum % 256));
    QCOMPARE(bench.status(), expected);
}

void SimTest::identifyBlinksOncePerFrame()
{
    Bench bench;
    Client client(*bench.device);
    const Bytes identify = bytesOf("800000029901000000 01E2");
    // Counting after each frame shows that one frame adds exactly one blink. The status query
    // afterwards must leave the count at 3, so that polling a device does not make it blink.
    for (int blink = 1; blink <= 3; ++blink) {
        QCOMPARE(client.exchange(identify).size(), 1u);
        QCOMPARE(bench.device->LedBlinks(), blink);
    }
    client.exchange(StatusQuery());
    QCOMPARE(bench.device->LedBlinks(), 3);
}

void SimTest::invalidValueIsRejected_data()
{
    QTest::addColumn<Bytes>("command");
    // These frames are well formed and only their values are refused, so they count as rejected
    // and not as bad frames. Mic PEQ accepts just the codes 0x01, 0x19, 0x21 and 0xC1 used above,
    // which makes the bare index 2 invalid; speaker EQ takes 0 to 4.
    QTest::newRow("mic level +7 dB") << frame(0x02, 0x15, {0x07});
    QTest::newRow("speaker level -97 dB") << frame(0x02, 0x17, {0x9F});
    QTest::newRow("unused switch item 0x03") << switchFrame(0x03, true);
    QTest::newRow("unused switch item 0x09") << switchFrame(0x09, true);
    QTest::newRow("switch value 2") << frame(0x01, 0x0A, {0x00, 0x00, 0x02});
    QTest::newRow("mic PEQ index instead of code") << frame(0x01, 0x20, {0x02});
    QTest::newRow("speaker EQ index 5") << frame(0x02, 0x18, {0x05});
    QTest::newRow("level with two bytes") << frame(0x02, 0x15, {0x00, 0x00});
}

void SimTest::invalidValueIsRejected()
{
    QFETCH(Bytes, command);
    Bench bench;
    const DeviceState before = bench.device->State();
    Client client(*bench.device);
    // The device refuses in silence, without an error reply. As nothing is sent, the last log
    // entry is the received command, and its note is the one examined below.
    QVERIFY(client.exchange(command).empty());
    QVERIFY(bench.device->State() == before);
    QCOMPARE(bench.device->Counters().rejected, 1u);
    QVERIFY(QString::fromStdString(bench.device->Log().back().note).startsWith("rejected"));
}

void SimTest::badFrameIsIgnored_data()
{
    QTest::addColumn<Bytes>("datagram");
    QTest::addColumn<QString>("reason");
    // Each row aims at one reason. Where the length or the first byte is wrong, the check byte
    // still fits: with length 02 the sum is 80+02+15+02+00+66 = FF. The frame must therefore be
    // refused for the reason named and not for its check byte.
    QTest::newRow("check byte off by one") << bytesOf("800000021501000000 0068") << "check byte";
    QTest::newRow("N larger than the data") << bytesOf("800000021502000000 0066") << "length";
    QTest::newRow("N smaller than the data") << bytesOf("800000021501000000 000067") << "length";
    QTest::newRow("status query one byte short") << bytesOf("800000010000000000000000") << "length";
    QTest::newRow("status query with a stray byte")
        << bytesOf("80000001000000000000000100") << "length";
    QTest::newRow("wrong first byte") << bytesOf("810000021501000000 0066") << "header";
    QTest::newRow("too short") << bytesOf("8000000215") << "too short";
    QTest::newRow("empty datagram") << Bytes{} << "too short";
    QTest::newRow("unknown parameter") << frame(0x02, 0x42, {0x00}) << "unknown";
}

void SimTest::badFrameIsIgnored()
{
    QFETCH(Bytes, datagram);
    QFETCH(QString, reason);
    Bench bench;
    const DeviceState before = bench.device->State();
    Client client(*bench.device);
    QVERIFY(client.exchange(datagram).empty());
    // Counted apart from the rejected values of invalidValueIsRejected. The count is read before
    // the closing status query, which proves that the device still reads its socket after the bad
    // input.
    QCOMPARE(bench.device->Counters().badFrames, 1u);
    QVERIFY(bench.device->State() == before);
    const QString note = QString::fromStdString(bench.device->Log().back().note);
    QVERIFY2(note.startsWith("bad frame") && note.contains(reason), qPrintable(note));
    QCOMPARE(client.exchange(StatusQuery()).size(), 1u);  // still answering afterwards
}

void SimTest::firmwareImageIsCaptured_data()
{
    QTest::addColumn<int>("size");
    // The sizes sit around the block boundary of 100 bytes: no block at all, a lone tail, exactly
    // one block, two blocks and a tail, an exact multiple, and 23 blocks with a tail of 45.
    for (int size : {0, 99, 100, 250, 300, 2345})
        QTest::addRow("%d bytes", size) << size;
}

void SimTest::firmwareImageIsCaptured()
{
    QFETCH(int, size);
    QTemporaryDir images;
    Bench bench;
    // Set before the first datagram, so the device finds the directory when the image is complete.
    // The file is named after the device address, which keeps devices sharing a directory apart.
    bench.fleet.SetImageDirectory(images.path().toStdString());
    const Bytes image = randomImage(std::size_t(size));
    const auto datagrams = updateDatagrams(image);
    const auto codes = updateAckCodes(datagrams.size());
    Client client(*bench.device);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const auto replies = client.exchange(datagrams[i]);
        // The count is checked first, as replies[0] below needs an element. One datagram goes out
        // at a time and the next waits for its ack, the way an updater proceeds.
        QCOMPARE(replies.size(), 1u);
        QVERIFY2(isAck(replies[0], codes[i]), Hex(replies[0]).c_str());
    }
    QCOMPARE(bench.device->AnnouncedImageSize(), std::size_t(size));
    QVERIFY(bench.device->ImageComplete());
    QCOMPARE(bench.device->Image(), image);

    std::ifstream file(
        images.filePath(QString::fromStdString(bench.device->Address()) + ".bin").toStdString(),
        std::ios::binary);
    QVERIFY(file.is_open());
    QCOMPARE(Bytes(std::istreambuf_iterator<char>(file), {}), image);
}

void SimTest::resetReportsConfiguredVersion_data()
{
    // A null string stands for a device whose version after reset was left unset; it must go on
    // reporting the version it had.
    QTest::addColumn<QString>("afterReset");
    QTest::addColumn<QString>("reported");
    QTest::newRow("unchanged by default") << QString() << "1.07";
    QTest::newRow("configured") << "1.08"
                                << "1.08";
}

void SimTest::resetReportsConfiguredVersion()
{
    QFETCH(QString, afterReset);
    QFETCH(QString, reported);
    Bench bench;
    if (!afterReset.isNull())
        bench.device->SetVersionAfterReset(afterReset.toStdString());
    Client client(*bench.device);
    for (const Bytes& datagram : updateDatagrams(randomImage(150)))
        QCOMPARE(client.exchange(datagram).size(), 1u);
    // The version is read only after the whole sequence, because the reset at its end is what
    // brings the new version in. Bytes 3 to 6 of the status reply hold it as four characters.
    const Bytes status = bench.status();
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(status.data()) + 3, 4), reported.toLatin1());
}

void SimTest::setupRestartsAnInterruptedImage()
{
    Bench bench;
    Client client(*bench.device);
    // Both images begin with the same 100 bytes, so a block left over from the abandoned update
    // shows up by length: 100 + 180 = 280 bytes instead of 180.
    const Bytes abandoned = randomImage(300);
    const auto first = updateDatagrams(abandoned);
    for (std::size_t i = 0; i < 3; ++i)
        client.exchange(first[i]);  // setup, upload, one block
    const Bytes image = randomImage(180);
    for (const Bytes& datagram : updateDatagrams(image))
        QCOMPARE(client.exchange(datagram).size(), 1u);
    QCOMPARE(bench.device->Image(), image);
}

// A fault changes the replies to exactly the datagram it names and leaves the rest alone.
// Sequences: "update" is a firmware update of a 250-byte image (setup, upload, blocks 0 and 1,
// tail, copy, reset); "control" is status, identify, switch, mic level, speaker level, mic PEQ,
// speaker EQ.
void SimTest::faultHitsOnlyItsTarget_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("target");
    // The target column counts datagrams from 0, while the rule text counts from 1 within its
    // step. "block:2" is the second block, index 3 after setup and upload, and "datagram:4" is
    // index 3 as well. With 250 bytes the last block is the tail, so "block:last" and "tail" both
    // hit index 4.
    QTest::addColumn<QString>("effect");  // none, length:L, code:C, copies:N

    QTest::newRow("no reply to setup") << "update"
                                       << "setup=noreply" << 0 << "none";
    QTest::newRow("no reply to upload") << "update"
                                        << "upload=noreply" << 1 << "none";
    QTest::newRow("no reply to the first block") << "update"
                                                 << "block:1=noreply" << 2 << "none";
    QTest::newRow("no reply to the middle block") << "update"
                                                  << "block:2=noreply" << 3 << "none";
    QTest::newRow("no reply to the last block") << "update"
                                                << "block:last=noreply" << 4 << "none";
    QTest::newRow("no reply to the tail") << "update"
                                          << "tail=noreply" << 4 << "none";
    QTest::newRow("no reply to copy") << "update"
                                      << "copy=noreply" << 5 << "none";
    QTest::newRow("no reply to reset") << "update"
                                       << "reset=noreply" << 6 << "none";
    QTest::newRow("no reply to the 4th datagram") << "update"
                                                  << "datagram:4=noreply" << 3 << "none";
    // Codes are hex in the rule and decimal in the effect column: 0x55 is 85, 0x77 is 119, 0xAC is
    // 172.
    QTest::newRow("wrong code at setup") << "update"
                                         << "setup=wrong-code:0x55" << 0 << "code:85";
    QTest::newRow("wrong code at upload") << "update"
                                          << "upload=wrong-code:0x13" << 1 << "code:19";
    QTest::newRow("wrong code at the tail") << "update"
                                            << "tail=wrong-code:0x77" << 4 << "code:119";
    QTest::newRow("wrong code at copy") << "update"
                                        << "copy=wrong-code:0xAC" << 5 << "code:172";
    QTest::newRow("wrong code at reset") << "update"
                                         << "reset=wrong-code:0" << 6 << "code:0";
    QTest::newRow("short ack to a block") << "update"
                                          << "block:2=short:10" << 3 << "length:10";
    QTest::newRow("empty ack to copy") << "update"
                                       << "copy=empty" << 5 << "length:0";
    QTest::newRow("long ack to upload") << "update"
                                        << "upload=long:61" << 1 << "length:61";
    // The value of duplicate is the number of extra copies and defaults to 1, so the plain rule
    // gives two replies and "duplicate:2" gives three.
    QTest::newRow("duplicate ack to the tail") << "update"
                                               << "tail=duplicate" << 4 << "copies:2";
    QTest::newRow("triple ack to setup") << "update"
                                         << "setup=duplicate:2" << 0 << "copies:3";
    QTest::newRow("late copy of the ack to upload") << "update"
                                                    << "upload=late-copy:5" << 1 << "copies:2";
    // Repeat answers with the ack sent before: copy gets the tail's 0x13, which is 19, and upload
    // gets setup's 0xAF, which is 175.
    QTest::newRow("tail's ack repeated for copy") << "update"
                                                  << "copy=repeat" << 5 << "code:19";
    QTest::newRow("setup's ack repeated for upload") << "update"
                                                     << "upload=repeat" << 1 << "code:175";

    QTest::newRow("no status reply") << "control"
                                     << "status=noreply" << 0 << "none";
    QTest::newRow("short status reply") << "control"
                                        << "status=short:5" << 0 << "length:5";
    QTest::newRow("empty status reply") << "control"
                                        << "status=empty" << 0 << "length:0";
    QTest::newRow("long status reply") << "control"
                                       << "status=long:100" << 0 << "length:100";
    QTest::newRow("duplicate status reply") << "control"
                                            << "status=duplicate" << 0 << "copies:2";
    QTest::newRow("no reply to identify") << "control"
                                          << "identify=noreply" << 1 << "none";
    QTest::newRow("short reply to a switch") << "control"
                                             << "switch=short:3" << 2 << "length:3";
    QTest::newRow("no reply to mic level") << "control"
                                           << "mic-level=noreply" << 3 << "none";
    QTest::newRow("empty reply to speaker level") << "control"
                                                  << "speaker-level=empty" << 4 << "length:0";
    QTest::newRow("long reply to mic PEQ") << "control"
                                           << "mic-peq=long:64" << 5 << "length:64";
    QTest::newRow("duplicate reply to speaker EQ") << "control"
                                                   << "speaker-eq=duplicate" << 6 << "copies:2";
    QTest::newRow("no reply to the 2nd datagram") << "control"
                                                  << "any:2=noreply" << 1 << "none";
}

void SimTest::faultHitsOnlyItsTarget()
{
    QFETCH(QString, sequence);
    QFETCH(QString, rule);
    QFETCH(int, target);
    QFETCH(QString, effect);

    // The rule goes through the same text parser that the command line tests exercise, and a rule
    // that does not parse stops the test before the optional is dereferenced.
    const auto fault = ParseFault(rule.toStdString());
    QVERIFY(fault);
    DeviceState state;
    state.model = Model::OvervoxAmp;
    Bench bench(state, {*fault});
    const bool update = sequence == "update";
    const auto datagrams = update ? updateDatagrams(randomImage(250)) : controlDatagrams();
    const auto codes = update ? updateAckCodes(datagrams.size()) : std::vector<std::uint8_t>{};
    Client client(*bench.device);
    std::vector<std::vector<Bytes>> replies;
    for (const Bytes& datagram : datagrams)
        replies.push_back(client.exchange(datagram));
    // What each datagram is answered with when nothing goes wrong.
    const auto normal = [&](std::size_t i) {
        if (update)
            return Bytes(replies[i].empty() ? Bytes{} : replies[i][0]);
        return i == 0 ? bench.status() : datagrams[i];
    };
    // Each datagram except the target must have exactly one reply. In an update it is checked as
    // an ack with the code for that position; in the control round the commands from index 1 on
    // must be echoed byte for byte, and a status query is checked for its count only.
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        if (int(i) == target)
            continue;
        QCOMPARE(replies[i].size(), 1u);
        if (update)
            QVERIFY2(isAck(replies[i][0], codes[i]), Hex(replies[i][0]).c_str());
        else if (i > 0)
            QCOMPARE(replies[i][0], normal(i));
    }

    const auto& hit = replies[std::size_t(target)];
    // Splits "length:10" into kind "length" and value 10. For "none" the second section is empty
    // and the value 0, which that branch does not use.
    const QString kind = effect.section(':', 0, 0);
    const int value = effect.section(':', 1).toInt();
    if (kind == "none") {
        QVERIFY(hit.empty());
    } else if (kind == "copies") {
        QCOMPARE(int(hit.size()), value);
        for (const Bytes& copy : hit)
            QCOMPARE(copy, hit.front());
    } else if (kind == "length") {
        QCOMPARE(hit.size(), 1u);
        QCOMPARE(int(hit[0].size()), value);
    } else if (kind == "code") {
        QCOMPARE(hit.size(), 1u);
        QVERIFY2(isAck(hit[0], std::uint8_t(value)), Hex(hit[0]).c_str());
    }
    // A fault on the reply never changes what the device took in.
    if (update)
        QCOMPARE(bench.device->Image(), randomImage(250));
}

void SimTest::droppedBlockIsNotStored()
{
    // Drop keeps the datagram out of the image, unlike noreply, which stores it and only withholds
    // the ack. The rule hits the second block datagram once: the resent block is the third and
    // passes.
    Bench bench({}, {*ParseFault("block:2=drop")});
    const Bytes image = randomImage(250);
    const auto datagrams = updateDatagrams(image);
    Client client(*bench.device);
    for (std::size_t i = 0; i < 3; ++i)
        QCOMPARE(client.exchange(datagrams[i]).size(), 1u);
    QVERIFY(client.exchange(datagrams[3]).empty());
    QCOMPARE(bench.device->Image().size(), 100u);
    // Starts again at the dropped block, as a sender does after a timeout. The image held only the
    // first 100 bytes, so the resent block lands in its proper place.
    for (std::size_t i = 3; i < datagrams.size(); ++i)
        QCOMPARE(client.exchange(datagrams[i]).size(), 1u);
    QCOMPARE(bench.device->Image(), image);  // the resent block went in
}

void SimTest::delayedReplyDoesNotHoldUpOthers_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::newRow("half a second") << 500;
    QTest::newRow("past a 3 s timeout") << 3200;
}

void SimTest::delayedReplyDoesNotHoldUpOthers()
{
    QFETCH(int, delayMs);
    Fleet fleet;
    DeviceConfig slowConfig;
    slowConfig.address = freshAddress();
    // An occurrence of 0 means the fault applies to each status query, not to a particular one.
    // The delay is in milliseconds.
    slowConfig.faults = {Fault{Step::Status, 0, FaultKind::Delay, delayMs}};
    DeviceConfig promptConfig;
    promptConfig.address = freshAddress();
    const Device& slowDevice = fleet.Add(slowConfig);
    const Device& promptDevice = fleet.Add(promptConfig);
    fleet.Start();

    Client slow(slowDevice), prompt(promptDevice);
    QElapsedTimer clock;
    clock.start();
    // Sent without exchange(), which would wait until the held reply has gone out. The clock
    // starts before the send, so the time measured is not shorter than the delay the device
    // applies.
    slow.send(StatusQuery());
    for (int round = 0; round < 3; ++round) {
        QCOMPARE(prompt.exchange(StatusQuery(), 200).size(), 1u);
        // The prompt replies prove something only while the slow one is still outstanding, so all
        // three rounds must finish within the delay.
        QVERIFY(clock.elapsed() < delayMs);
    }
    // Listens until 100 ms before the reply is due and expects nothing. With a delay of 500 and 5
    // ms gone this waits 395 ms. The max() matters because a negative timeout would make poll wait
    // without limit.
    QVERIFY(!slow.receive(std::max(0, delayMs - 100 - int(clock.elapsed()))));
    QVERIFY(slow.receive(delayMs));
    QVERIFY(clock.elapsed() >= delayMs);
}

void SimTest::portBecomesUnreachable_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("copyReplies");
    QTest::newRow("closed on receiving copy") << "copy=port-unreachable" << 0;
    QTest::newRow("closed after answering copy") << "copy=port-unreachable:after" << 1;
}

void SimTest::portBecomesUnreachable()
{
    QFETCH(QString, rule);
    QFETCH(int, copyReplies);
    Bench bench({}, {*ParseFault(rule.toStdString())});
    // 120 bytes make six datagrams: setup, upload, a block, a tail, copy at index 4 and reset at
    // index 5.
    const auto datagrams = updateDatagrams(randomImage(120));
    Client client(*bench.device);
    for (std::size_t i = 0; i < 4; ++i)
        QCOMPARE(client.exchange(datagrams[i]).size(), 1u);
    QCOMPARE(int(client.exchange(datagrams[4]).size()), copyReplies);
    // The copy itself reached an open socket, so it raises no ICMP error even when the port closes
    // without answering. Only the reset that follows meets the closed port.
    QVERIFY(!client.refused());
    QVERIFY(client.exchange(datagrams[5]).empty());
    QVERIFY(client.refused());
    QVERIFY(!bench.device->Listening());
}

void SimTest::closedPortReopens()
{
    Bench bench;
    Client client(*bench.device);
    // The client socket stays the same throughout, so the last exchange also shows that the device
    // comes back on its old address and port.
    bench.device->SetListening(false);
    QVERIFY(client.exchange(StatusQuery()).empty());
    QVERIFY(client.refused());
    bench.device->SetListening(true);
    QCOMPARE(client.exchange(StatusQuery()).size(), 1u);
}

void SimTest::logRecordsBothDirections()
{
    Bench bench;
    Client client(*bench.device);
    const Bytes command = bytesOf("800000021701000000 EC79");
    client.exchange(command);
    // Taken after the exchange has returned, when both the command and its echo are recorded. The
    // echo equals the command, so only the direction and the order tell the two entries apart.
    const auto log = bench.device->Log();
    QCOMPARE(log.size(), 2u);
    QCOMPARE(int(log[0].direction), int(LogEntry::Direction::Received));
    QCOMPARE(int(log[1].direction), int(LogEntry::Direction::Sent));
    QCOMPARE(log[0].bytes, command);
    QCOMPARE(log[1].bytes, command);
    QVERIFY(QString::fromStdString(log[0].peer).startsWith(kClientAddress));
    QVERIFY(log[0].time <= log[1].time);
    QVERIFY(QString::fromStdString(ToString(log[1])).contains("80 00 00 02 17 01 00 00 00 EC 79"));
}

void SimTest::fleetOf300AnswersOnOwnAddresses()
{
    constexpr int kDevices = 300;
    constexpr Model kModels[] = {Model::Overvox, Model::OvervoxAmp, Model::Flatvox};
    Fleet fleet;
    std::map<std::string, Model> expected;
    for (int i = 0; i < kDevices; ++i) {
        DeviceConfig config;
        config.address =
            "127.0." + std::to_string(201 + i / 250) + "." + std::to_string(1 + i % 250);
        config.state.model = kModels[i % 3];
        fleet.Add(config);
        expected[config.address] = config.state.model;
    }
    fleet.Start();

    // One unconnected socket queries the whole fleet, since a connected one would accept replies
    // from a single device only. The sender address of each reply then tells which device
    // answered.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = endpoint(kClientAddress, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    // All queries go out before the first reply is read, so up to 300 replies queue here. The
    // request for 1 MiB makes room for them; the system may grant less.
    const int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const Bytes query = StatusQuery();
    for (const auto& [address, model] : expected) {
        const sockaddr_in device = endpoint(address, kDefaultPort);
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&device),
               sizeof device);
    }
    std::map<std::string, Model> answered;
    pollfd waiting{fd, POLLIN, 0};
    // The two seconds start anew with each reply, so the loop ends when all have answered or after
    // two seconds of silence.
    while (answered.size() < expected.size() && poll(&waiting, 1, 2000) > 0) {
        std::uint8_t reply[64];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size =
            recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        QCOMPARE(size, 12);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        QCOMPARE(ntohs(from.sin_port), kDefaultPort);
        answered[text] = Model(reply[2]);
    }
    close(fd);
    // Comparing whole maps catches a silent device, a reply sent from the wrong address and a
    // wrong model at once.
    QCOMPARE(answered, expected);
}

void SimTest::faultRuleText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("value");

    // A rule without a step applies to any datagram, and an occurrence left out is stored as 0.
    // Writing 0 explicitly is refused, as the "nth zero" row shows.
    QTest::newRow("kind only") << "noreply" << true << int(Step::Any) << 0
                               << int(FaultKind::NoReply) << 0;
    QTest::newRow("nth datagram") << "datagram:3=delay:4000" << true << int(Step::Any) << 3
                                  << int(FaultKind::Delay) << 4000;
    QTest::newRow("last block") << "block:last=drop" << true << int(Step::Block) << Fault::kLast
                                << int(FaultKind::Drop) << 0;
    QTest::newRow("hex code") << "copy=wrong-code:0x12" << true << int(Step::Copy) << 0
                              << int(FaultKind::WrongCode) << 0x12;
    // "empty" has no kind of its own: it is stored as a short reply of length 0.
    QTest::newRow("empty") << "tail=empty" << true << int(Step::Tail) << 0 << int(FaultKind::Short)
                           << 0;
    QTest::newRow("long default") << "status=long" << true << int(Step::Status) << 0
                                  << int(FaultKind::Long) << 64;
    QTest::newRow("duplicate default")
        << "reset=duplicate" << true << int(Step::Reset) << 0 << int(FaultKind::Duplicate) << 1;
    QTest::newRow("late copy default")
        << "block=late-copy" << true << int(Step::Block) << 0 << int(FaultKind::LateCopy) << 20;
    QTest::newRow("ignore") << "switch=ignore" << true << int(Step::Switch) << 0
                            << int(FaultKind::Ignore) << 0;
    QTest::newRow("repeat") << "reset=repeat" << true << int(Step::Reset) << 0
                            << int(FaultKind::Repeat) << 0;
    // The word "after" is stored as value 1, telling a port that closes after its reply from one
    // that closes on receipt.
    QTest::newRow("port closed after")
        << "upload:2=port-unreachable:after" << true << int(Step::Upload) << 2
        << int(FaultKind::PortUnreachable) << 1;
    // The zeros in the invalid rows only fill the columns; the test returns before reading them.
    QTest::newRow("delay needs a value") << "delay" << false << 0 << 0 << 0 << 0;
    QTest::newRow("unknown step") << "flash=noreply" << false << 0 << 0 << 0 << 0;
    QTest::newRow("unknown kind") << "copy=explode" << false << 0 << 0 << 0 << 0;
    QTest::newRow("nth zero") << "block:0=noreply" << false << 0 << 0 << 0 << 0;
    QTest::newRow("last of a non-block") << "copy:last=noreply" << false << 0 << 0 << 0 << 0;
    QTest::newRow("negative value") << "delay:-5" << false << 0 << 0 << 0 << 0;
    QTest::newRow("trailing junk") << "short:5x" << false << 0 << 0 << 0 << 0;
    QTest::newRow("empty with a value") << "empty:3" << false << 0 << 0 << 0 << 0;
    QTest::newRow("noreply with a value") << "noreply:1" << false << 0 << 0 << 0 << 0;
    QTest::newRow("repeat with a value") << "repeat:1" << false << 0 << 0 << 0 << 0;
}

void SimTest::faultRuleText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const auto fault = ParseFault(text.toStdString());
    QCOMPARE(fault.has_value(), valid);
    if (!valid)
        return;
    QFETCH(int, step);
    QFETCH(int, nth);
    QFETCH(int, kind);
    QFETCH(int, value);
    // The extra parentheses keep the commas in the braces from being taken as macro arguments.
    QVERIFY2((*fault == Fault{Step(step), nth, FaultKind(kind), value}), ToString(*fault).c_str());
    QVERIFY(ParseFault(ToString(*fault)) == fault);  // the log's text form reads back
}

void SimTest::commandLineDeviceAnswersAndSavesImage()
{
    QTemporaryDir images;
    QProcess sim;
    // waitForReadyRead watches only the current read channel, and the banner arrives on standard
    // error. Waiting for "ready" ensures that the device socket is open before the first datagram
    // is sent.
    sim.setReadChannel(QProcess::StandardError);
    sim.start(KIVOIP_SIM_PATH, {"--address", "127.0.203.1", "--model", "flatvox",
                                "--firmware-version", "2.01", "--fault", "identify=noreply",
                                "--image-dir", images.path(), "--log", images.filePath("sim.log")});
    QVERIFY(sim.waitForStarted());
    QByteArray banner;
    while (!banner.contains("ready") && sim.waitForReadyRead(5000))
        banner += sim.readAllStandardError();
    QVERIFY2(banner.contains("ready"), banner.constData());

    Client client("127.0.203.1");
    const auto status = client.exchange(StatusQuery());
    QCOMPARE(status.size(), 1u);
    QCOMPARE(status[0][2], std::uint8_t(Model::Flatvox));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(status[0].data()) + 3, 4),
             QByteArray("2.01"));
    // Without a Device object the silence can only be seen by waiting out the full reply time.
    QVERIFY(client.exchange(bytesOf("800000029901000000 01E2")).empty());
    const Bytes image = randomImage(205);
    const auto datagrams = updateDatagrams(image);
    for (const Bytes& datagram : datagrams)
        QCOMPARE(client.exchange(datagram).size(), 1u);

    // The simulator has to treat the termination request as a normal end with code 0. The image
    // and log are read after the process has finished, so nothing is still being written.
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QFile saved(images.filePath("127.0.203.1.bin"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(),
             QByteArray(reinterpret_cast<const char*>(image.data()), int(image.size())));
    QFile log(images.filePath("sim.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logText = log.readAll();
    QVERIFY(logText.contains("<- 127.0.200.1"));
    QVERIFY(logText.contains(
        "80 00 00 02 99 01 00 00 00 01 E2  (identify: LED blink 1; fault identify=noreply)"));
    // It sent the replies taken above and no more: one for the status and each update datagram.
    QCOMPARE(logText.count("-> 127.0.200.1"), qsizetype(1 + datagrams.size()));
}

// Options that answer and exit without starting a device; --version is the simulator's own
// version, a device's firmware version is --firmware-version.
void SimTest::commandLineInformation_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");  // standard output, exactly (empty: not compared)
    QTest::addColumn<QByteArray>("contains");  // in standard output and error together
    QTest::newRow("version") << QStringList{"--version"} << 0
                             << QByteArray("kivoip-sim " KIVOIP_SIM_VERSION "\n") << QByteArray();
    QTest::newRow("version among others")
        << QStringList{"--address", "127.0.203.2", "--version"} << 0
        << QByteArray("kivoip-sim " KIVOIP_SIM_VERSION "\n") << QByteArray();
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray()
                          << QByteArray("--firmware-version V ");
    QTest::newRow("firmware version without a value")
        << QStringList{"--firmware-version"} << 2 << QByteArray()
        << QByteArray("kivoip-sim: missing value for --firmware-version");
    // --version takes no value, so the 1.07 after it does not turn the call into a device start.
    QTest::newRow("firmware version under its old name")
        << QStringList{"--address", "127.0.203.2", "--version", "1.07"} << 0
        << QByteArray("kivoip-sim " KIVOIP_SIM_VERSION "\n") << QByteArray();
}

void SimTest::commandLineInformation()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, contains);
    QProcess sim;
    sim.start(KIVOIP_SIM_PATH, arguments);
    QVERIFY(sim.waitForStarted());
    // A simulator that starts serving instead of answering would run on; killing it and waiting
    // for its end lets the test fail without leaving a child behind.
    if (!sim.waitForFinished(5000)) {
        sim.kill();
        sim.waitForFinished();
        QFAIL("kivoip-sim kept running");
    }
    const QByteArray out = sim.readAllStandardOutput();
    const QByteArray err = sim.readAllStandardError();
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), exitCode);
    if (!output.isEmpty())
        QCOMPARE(out, output);
    QVERIFY2((out + err).contains(contains), (out + err).constData());
}

void SimTest::commandLineRefusesNamesNotUtf8_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("bytes");  // printf(1) escapes
    // The doubled backslash keeps the escape as text through the C++ compiler, so that the shell's
    // printf makes the byte. The four rows cover separate ways of breaking UTF-8: a byte that
    // cannot occur, an overlong form, a surrogate and a sequence that stops early.
    QTest::newRow("stray byte") << "--name"
                                << "Room \\377";
    QTest::newRow("overlong slash") << "--name"
                                    << "\\300\\257";
    QTest::newRow("surrogate") << "--host"
                               << "kivo-\\355\\240\\200";
    QTest::newRow("cut short") << "--host"
                               << "kivo-\\342\\202";
}

// The D-Bus library aborts on a name that is not UTF-8; the simulator refuses it first.
void SimTest::commandLineRefusesNamesNotUtf8()
{
    QFETCH(QString, option);
    QFETCH(QString, bytes);
    QProcess sim;
    // QProcess takes its arguments as QString, which cannot carry arbitrary bytes, so the shell
    // produces them. The simulator path follows the script and becomes $0, and exec replaces the
    // shell, so the exit code and standard error are the simulator's own.
    sim.start("sh",
              {"-c",
               QStringLiteral("exec \"$0\" --address 127.0.203.9 --publish %1 \"$(printf '%2')\"")
                   .arg(option, bytes),
               KIVOIP_SIM_PATH});
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    QVERIFY2(sim.readAllStandardError().contains((option + " is not valid UTF-8").toUtf8()),
             qPrintable(option));
}

QTEST_GUILESS_MAIN(SimTest)
#include "test_sim.moc"
