// The control channel against a plain UDP peer on loopback: a datagram already waiting when a
// request goes out is never read as its reply, unless the caller's own watch of the socket has
// just discarded what was there and said so.
#include "control/control_channel.h"

#include <QTest>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace control;

namespace {

constexpr const char* kPeerAddress = "127.0.1.250";

// A UDP socket on the peer's address, answering from there.
struct Peer {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};

    Peer()
    {
        // The port stays zero, so bind lets the kernel pick a free one. The getsockname call below
        // writes that port into self, which is where the test gets it for Open.
        self.sin_family = AF_INET;
        ::inet_pton(AF_INET, kPeerAddress, &self.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
        socklen_t length = sizeof self;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    }
    ~Peer() { ::close(fd); }

    // Reads the channel's own local address from its socket, so the channel must already be open.
    // The datagram leaves from the peer's bound address, the one the channel was opened to.
    void SendTo(const ControlChannel& channel, const QByteArray& text) const
    {
        sockaddr_in to{};
        socklen_t length = sizeof to;
        ::getsockname(channel.Socket(), reinterpret_cast<sockaddr*>(&to), &length);
        ::sendto(fd, text.constData(), size_t(text.size()), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }
    // Waits for the channel's request and answers it.
    bool Answer(const ControlChannel& channel, const QByteArray& text) const
    {
        pollfd p{fd, POLLIN, 0};
        char request[64];
        // The wait is limited to two seconds, so a request that never arrives gives false instead
        // of hanging the test. The request's bytes are taken off the queue but not examined.
        if (::poll(&p, 1, 2000) != 1 || ::recv(fd, request, sizeof request, 0) <= 0)
            return false;
        SendTo(channel, text);
        return true;
    }
};

bool Waiting(const ControlChannel& channel)
{
    // Polling only looks at the queue. The datagram stays there for the channel to discard or
    // read.
    pollfd p{channel.Socket(), POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

QByteArray ReplyText(const ControlChannel& channel)
{
    const auto reply = channel.Reply();
    return QByteArray(reinterpret_cast<const char*>(reply.data()), qsizetype(reply.size()));
}

}  // namespace

class ControlChannelTest : public QObject {
    Q_OBJECT
private slots:
    void waitingDatagramIsNotTheReply_data();
    void waitingDatagramIsNotTheReply();
    void refusedOpenSaysWhichCallAndWhy_data();
    void refusedOpenSaysWhichCallAndWhy();
};

void ControlChannelTest::refusedOpenSaysWhichCallAndWhy_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("call");
    QTest::addColumn<int>("errorNumber");
    QTest::newRow("no descriptor left") << "descriptors" << int(FailureKind::SocketOpen) << EMFILE;
    QTest::newRow("broadcast address") << "broadcast" << int(FailureKind::Connect) << EACCES;
}

void ControlChannelTest::refusedOpenSaysWhichCallAndWhy()
{
    QFETCH(QString, how);
    rlimit descriptors{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &descriptors) == 0);
    if (how == "descriptors") {
        // The lowest free descriptor is the last one allowed.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        // The limit is one more than the highest descriptor allowed. If 0 to 9 are in use, dup
        // returns 10, and a limit of 10 makes the next socket call fail with EMFILE. The hard
        // limit is kept so that the soft one can be raised again.
        const rlimit none{rlim_t(lowestFree), descriptors.rlim_max};
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &none) == 0);
    }
    ControlChannel channel;
    const auto opened =
        channel.Open(how == "broadcast" ? INADDR_BROADCAST : htonl(INADDR_LOOPBACK));
    // Restored before any check of the result, because a failing QVERIFY returns at once and would
    // leave the process unable to open descriptors.
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &descriptors) == 0);
    QVERIFY(!opened);
    QTEST(int(opened.error().kind), "call");
    QTEST(opened.error().errorNumber, "errorNumber");
    QVERIFY(!channel.IsOpen());
}

void ControlChannelTest::waitingDatagramIsNotTheReply_data()
{
    QTest::addColumn<bool>("noted");
    QTest::addColumn<QString>("between");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("send discards") << false << "" << QByteArray("fresh");
    // After the note, the send leaves the queue alone, so the oldest datagram, "stale 1", is read
    // although the peer has answered "fresh".
    QTest::newRow("note trusted by the next send") << true << "" << QByteArray("stale 1");
    QTest::newRow("note forgotten by a wait") << true << "wait" << QByteArray("fresh");
    // The receive takes "stale 1" and cancels the note, so the send still has to discard "stale
    // 2".
    QTest::newRow("note forgotten by a receive") << true << "receive" << QByteArray("fresh");
}

void ControlChannelTest::waitingDatagramIsNotTheReply()
{
    QFETCH(bool, noted);
    QFETCH(QString, between);
    Peer peer;
    ControlChannel channel;
    QVERIFY(channel.Open(peer.self.sin_addr.s_addr, ntohs(peer.self.sin_port)));

    peer.SendTo(channel, "stale 1");
    peer.SendTo(channel, "stale 2");
    QVERIFY(Waiting(channel));
    if (noted)
        channel.NoteWaitingDatagramsDiscarded();
    // A zero timeout returns at once, and it succeeds because a stale datagram is queued.
    if (between == "wait")
        QVERIFY(channel.WaitForReplyMs(0));
    if (between == "receive")
        QVERIFY(channel.Receive().value_or(0) > 0);

    const uint8_t request[] = {0x80, 0x00};
    channel.Send(request);
    // One thread can play both sides because the request waits in the peer's socket buffer until
    // it is read here.
    QVERIFY(peer.Answer(channel, "fresh"));
    QVERIFY(channel.WaitForReplyMs(2000));
    QVERIFY(channel.Receive().value_or(0) > 0);
    QTEST(ReplyText(channel), "reply");
}

QTEST_MAIN(ControlChannelTest)
#include "test_control_channel.moc"
