// The exporter's HTTP layer against hostile and careless clients, through the real program inside
// scripts/with-network, started as a systemd service is (soft descriptor limit 1,024 under a
// higher hard one). Each client of the table does its worst and keeps its connections; a normal
// scrape from another address must then be answered at once, and the exporter's memory stays
// bounded. Also: the methods, HTTP/1.0 and Connection: close, gzip, and the idle time-out; and,
// with basic authentication, password guessers in numbers beside an authorised scraper.
#include "monitor_process.h"
#include "sim_devices.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using testrig::MonitorProcess;
namespace sim = kivoip::sim;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The exporter, and the addresses clients come from: the scrape from one, hostile clients from
// many others, so that the limit per address does not stop them alone.
constexpr const char* kServerAddress = "127.0.29.1";
constexpr uint16_t kServerPort = 19491;
constexpr const char* kScraperAddress = "127.0.29.2";
QString HostileAddress(int i) { return QStringLiteral("127.0.29.%1").arg(10 + i % 200); }
// One client that opens more connections than one address may keep waiting for a request.
constexpr const char* kCrowdingAddress = "127.0.29.3";
constexpr size_t kWaitingPerAddress = 32;
constexpr size_t kProbesAtOnce = 512;

// The exporter with basic authentication, and the device it polls.
constexpr uint16_t kGuardedPort = 19492;
constexpr const char* kDeviceAddress = "127.0.29.4";
// The scraper's password, "scrape secret", hashed at a cost that makes each check take a quarter
// of a second: checks made in turn on the serving thread would hold it for seconds.
constexpr const char* kScraperCredentials = "prometheus:scrape secret";
// A second user, "second secret", whose password is not known to the exporter until a row uses it.
constexpr const char* kWebConfig =
    "basic_auth_users:\n"
    "  prometheus: $2b$12$B4G1xXNWv3BolDTvyfhYKO4bc09CQFYz0VI1KuP3l60P3nubF4gY6\n"
    "  second: $2b$12$sjrqjEf2wCwcuXF1e/d1WOvlJJL34zycgkcao9gTQc6cYvAIns7Ee\n";

constexpr qint64 kMemoryBoundKiB = 48 * 1024;  // growth while attacked, sanitizers included

class Socket {
public:
    explicit Socket(const QString& from, uint16_t port = kServerPort)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.toLatin1().constData(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, kServerAddress, &server.sin_addr);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(Socket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_)
    {
    }
    Socket& operator=(Socket&&) = delete;

    bool Connected() const { return connected_; }
    int Descriptor() const { return fd_; }
    // Sends as much of `bytes` as the peer takes at once and within `wait`; the bytes sent.
    size_t Send(std::string_view bytes, std::chrono::milliseconds wait = 2s)
    {
        size_t sent = 0;
        const auto until = Clock::now() + wait;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            if ((n < 0 && errno != EAGAIN) || Clock::now() >= until)
                break;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        return sent;
    }
    // Reads until the peer closes, `enough` says so, or `wait` has passed; closed tells which.
    std::string Receive(std::chrono::milliseconds wait, bool* closed = nullptr,
                        const std::function<bool(const std::string&)>& enough = {})
    {
        std::string received;
        const auto until = Clock::now() + wait;
        if (closed)
            *closed = false;
        while (Clock::now() < until) {
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, size_t(n));
                if (enough && enough(received))
                    break;
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                if (closed)
                    *closed = true;
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return received;
    }

private:
    int fd_;
    bool connected_;
};

struct HttpAnswer {
    int status = 0;  // 0: none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string Header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    std::string body;
    bool closed = false;  // the server closed the connection after it
};

// One whole answer from `received`, or nothing while it is incomplete.
std::optional<HttpAnswer> ParsedAnswer(const std::string& received, bool head = false)
{
    const auto end = received.find("\r\n\r\n");
    if (end == std::string::npos || received.compare(0, 9, "HTTP/1.1 ") != 0)
        return std::nullopt;
    HttpAnswer answer;
    answer.status = std::stoi(received.substr(9, 3));
    size_t line = received.find("\r\n") + 2;
    while (line < end) {
        const size_t next = received.find("\r\n", line);
        const std::string header = received.substr(line, next - line);
        const auto colon = header.find(':');
        std::string name = header.substr(0, colon);
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
        line = next + 2;
    }
    const size_t length = head || !answer.headers.contains("content-length")
                              ? 0
                              : std::stoul(answer.Header("content-length"));
    if (received.size() < end + 4 + length)
        return std::nullopt;
    answer.body = received.substr(end + 4, length);
    return answer;
}

HttpAnswer Exchange(Socket& socket, const std::string& request, bool head = false,
                    std::chrono::milliseconds wait = 5s)
{
    socket.Send(request);
    bool closed = false;
    const std::string received = socket.Receive(
        wait, &closed, [head](const std::string& r) { return ParsedAnswer(r, head).has_value(); });
    HttpAnswer answer = ParsedAnswer(received, head).value_or(HttpAnswer{});
    if (!closed) {
        // Closed right after the answer, or kept open.
        socket.Receive(300ms, &closed);
    }
    answer.closed = closed;
    return answer;
}

std::string Request(const std::string& method, const std::string& path,
                    const std::string& extraHeaders = {}, const std::string& version = "HTTP/1.1")
{
    return method + ' ' + path + ' ' + version + "\r\nHost: exporter\r\n" + extraHeaders + "\r\n";
}

// A probe of a device that never answers: it waits its whole 3 s.
std::string SilentProbe(size_t i)
{
    return Request("GET", "/probe?target=192.0.2." + std::to_string(150 + i % 100),
                   "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
}

// A normal scrape from its own address, on a connection of its own.
HttpAnswer Scrape(std::chrono::milliseconds* took = nullptr)
{
    const auto start = Clock::now();
    Socket socket(kScraperAddress);
    HttpAnswer answer = Exchange(socket, Request("GET", "/metrics"));
    if (took)
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return answer;
}

std::string BasicAuthorization(const std::string& credentials)
{
    return "Authorization: Basic " +
           QByteArray::fromStdString(credentials).toBase64().toStdString() + "\r\n";
}

// An answer, and when it came.
struct Arrival {
    HttpAnswer answer;
    Clock::time_point at;
};

// The answer to the request each socket has sent, taken as it comes, within `wait`; none (status
// 0) for a socket that got none.
std::vector<Arrival> AnswersAsTheyCome(std::vector<Socket>& sockets, std::chrono::seconds wait)
{
    std::vector<std::string> received(sockets.size());
    std::vector<Arrival> arrivals(sockets.size());
    std::vector<bool> done(sockets.size());
    const auto until = Clock::now() + wait;
    for (size_t left = sockets.size(); left > 0 && Clock::now() < until;) {
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (done[i])
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(sockets[i].Descriptor(), buffer, sizeof buffer, 0);
            if (n > 0)
                received[i].append(buffer, size_t(n));
            const auto answer = ParsedAnswer(received[i]);
            if (answer || n == 0 || (n < 0 && errno != EAGAIN)) {
                arrivals[i] = {answer.value_or(HttpAnswer{}), Clock::now()};
                done[i] = true;
                --left;
            } else if (n < 0) {
                waiting.push_back({sockets[i].Descriptor(), POLLIN, 0});
            }
        }
        if (!waiting.empty())
            ::poll(waiting.data(), waiting.size(), 20);
    }
    return arrivals;
}

// How old the device's latest answer is in `metrics`, in seconds.
double AnswerAge(const std::string& metrics)
{
    const std::string sample = "kivoip_device_last_answer_timestamp_seconds{address=\"" +
                               std::string(kDeviceAddress) + "\",name=\"\"} ";
    const size_t at = metrics.find(sample);
    if (at == std::string::npos)
        return 1e9;
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000 -
           std::stod(metrics.substr(at + sample.size()));
}

qint64 StatusFieldKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ')[0].toLongLong();
    return -1;
}

std::string Gunzip(const std::string& compressed)
{
    z_stream stream{};
    inflateInit2(&stream, 31);
    std::string plain;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = uInt(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        plain.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? plain : std::string("(not gzip)");
}

// Each hostile client: what it does, leaving its connections open in `held`, and what it keeps
// doing to them, every 200 ms, while the scrape is made.
struct Hostile {
    const char* name;
    std::function<void(std::vector<Socket>& held)> attack;
    std::function<void(std::vector<Socket>& held)> meanwhile = {};
};

}  // namespace

class ExporterHttpTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MonitorProcess> exporter_;
    rlimit files_{};
    // The exporter with basic authentication, its web configuration, and the device it polls.
    QTemporaryDir work_;
    sim::Fleet fleet_;
    std::unique_ptr<MonitorProcess> guarded_;

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("OSTREL_PRIVATE_NETWORK"))
            QSKIP("runs only inside scripts/with-network");
        // The hostile clients hold more connections than a service's soft limit.
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files_), 0);
        if (files_.rlim_max < 4096)
            QSKIP("the hard limit of open files is below 4,096");
        files_.rlim_cur = files_.rlim_max;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &files_), 0);
        // A small quarantine, so that memory the sanitizer holds back is not counted as kept.
        qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=16");
        const QString listen = QStringLiteral("%1:%2").arg(kServerAddress).arg(kServerPort);
        exporter_ = std::make_unique<MonitorProcess>(
            "prlimit", QStringList{"--nofile=1024:" + QString::number(files_.rlim_max), "--",
                                   EXPORTER_PATH, "--web.listen-address", listen});
        for (int i = 0; i < 100 && Scrape().status != 200; ++i)
            QTest::qWait(100);
        QCOMPARE(Scrape().status, 200);
    }

    void cleanupTestCase()
    {
        if (exporter_)
            QCOMPARE(exporter_->Stop(), 0);
        if (guarded_)
            QCOMPARE(guarded_->Stop(), 0);
    }

    // As Go programs do: the soft limit raised to the hard one.
    void raisesItsDescriptorLimit()
    {
        QFile limits(QStringLiteral("/proc/%1/limits").arg(exporter_->Pid()));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        const QByteArray hard = QByteArray::number(qulonglong(files_.rlim_max));
        QByteArray line;
        for (const QByteArray& each : limits.readAll().split('\n'))
            if (each.startsWith("Max open files"))
                line = each;
        QVERIFY2(line.simplified().startsWith("Max open files " + hard + ' ' + hard),
                 line.constData());
    }

    void holdsAgainstHostileClients_data()
    {
        QTest::addColumn<int>("row");
        for (int row = 0; row < int(Hostiles().size()); ++row)
            QTest::newRow(Hostiles()[size_t(row)].name) << row;
    }

    void holdsAgainstHostileClients()
    {
        QFETCH(int, row);
        const qint64 before = StatusFieldKiB(exporter_->Pid(), "VmRSS:");
        const Hostile& hostile = Hostiles()[size_t(row)];
        std::vector<Socket> held;
        hostile.attack(held);
        std::atomic<bool> scraped = false;
        std::thread keepingUp;
        if (hostile.meanwhile)
            keepingUp = std::thread([&] {
                for (; !scraped; std::this_thread::sleep_for(200ms))
                    hostile.meanwhile(held);
            });
        std::chrono::milliseconds took{};
        const HttpAnswer scrape = Scrape(&took);
        scraped = true;
        if (keepingUp.joinable())
            keepingUp.join();
        QCOMPARE(scrape.status, 200);
        QVERIFY(scrape.body.find("kivoip_exporter_devices 0\n") != std::string::npos);
        QVERIFY2(took < 4s, std::to_string(took.count()).c_str());
        const qint64 grown = StatusFieldKiB(exporter_->Pid(), "VmRSS:") - before;
        QVERIFY2(grown < kMemoryBoundKiB, std::to_string(grown).c_str());
    }

    void answersMethodsAndVersions()
    {
        Socket socket(kScraperAddress);
        const HttpAnswer get = Exchange(socket, Request("GET", "/metrics"));
        QCOMPARE(get.status, 200);
        QCOMPARE(get.Header("content-type"),
                 std::string("text/plain; version=0.0.4; charset=utf-8"));
        QVERIFY(!get.closed);
        // HEAD on the same connection: the header alone, the length GET's.
        const HttpAnswer head = Exchange(socket, Request("HEAD", "/metrics"), true);
        QCOMPARE(head.status, 200);
        QCOMPARE(head.Header("content-length"), std::to_string(get.body.size()));
        QVERIFY(!head.closed);
        QCOMPARE(Exchange(socket, Request("GET", "/nothing")).status, 404);
        for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
            Socket other(kScraperAddress);
            const HttpAnswer refused = Exchange(other, Request(method, "/metrics"));
            QCOMPARE(refused.status, 405);
            QCOMPARE(refused.Header("allow"), std::string("GET, HEAD"));
        }
        // HTTP/1.0 and Connection: close: answered, then closed.
        for (const std::string& request : {Request("GET", "/metrics", {}, "HTTP/1.0"),
                                           Request("GET", "/metrics", "Connection: close\r\n")}) {
            Socket other(kScraperAddress);
            const HttpAnswer answer = Exchange(other, request);
            QCOMPARE(answer.status, 200);
            QVERIFY(answer.closed);
        }
    }

    void gzipsForClientsThatAsk()
    {
        Socket socket(kScraperAddress);
        const HttpAnswer plain = Exchange(socket, Request("GET", "/metrics"));
        const HttpAnswer zipped =
            Exchange(socket, Request("GET", "/metrics", "Accept-Encoding: gzip\r\n"));
        QCOMPARE(zipped.status, 200);
        QCOMPARE(zipped.Header("content-encoding"), std::string("gzip"));
        QCOMPARE(Gunzip(zipped.body), plain.body);
        QVERIFY(!plain.headers.contains("content-encoding"));
        const HttpAnswer refused =
            Exchange(socket, Request("GET", "/metrics", "Accept-Encoding: gzip;q=0, br\r\n"));
        QVERIFY(!refused.headers.contains("content-encoding"));
    }

    // A connection that says nothing, one whose header stopped, and one whose header trickles a
    // byte every half second are closed within a few seconds more than the header's 10.
    void closesIdleConnections()
    {
        Socket idle(HostileAddress(0));
        Socket slow(HostileAddress(1));
        Socket trickling(HostileAddress(2));
        for (Socket* started : {&slow, &trickling})
            started->Send("GET /metrics HTTP/1.1\r\nHost: exporter\r\n");
        const auto start = Clock::now();
        bool closed[3] = {};
        while (!(closed[0] && closed[1] && closed[2]) && Clock::now() - start < 16s) {
            trickling.Send("X", 0ms);
            for (int i = 0; Socket * socket : {&idle, &slow, &trickling})
                if (!closed[i++])
                    socket->Receive(500ms / 3, &closed[i - 1]);
        }
        QVERIFY(closed[0] && closed[1] && closed[2]);
        QVERIFY(Clock::now() - start < 13s);
    }

    // Beyond the connections one address may keep waiting for a request, those that have waited
    // longest are closed; the newest are kept, and served.
    void capsTheConnectionsOneAddressKeepsWaiting()
    {
        std::vector<Socket> waiting;
        for (size_t i = 0; i < kWaitingPerAddress + 8; ++i) {
            waiting.emplace_back(kCrowdingAddress);
            QVERIFY(waiting.back().Connected());
        }
        QTest::qWait(500);
        for (size_t i = 0; i < waiting.size(); ++i) {
            bool closed = false;
            waiting[i].Receive(20ms, &closed);
            QVERIFY2(closed == (i < 8), std::to_string(i).c_str());
        }
        QCOMPARE(Exchange(waiting.back(), Request("GET", "/metrics")).status, 200);
    }

    // A scraper's probes that wait on their devices are no connections waiting for a request:
    // however many, the same address's scrape is answered at once, and so is every probe.
    void probesWaitingLeaveTheirAddressServed()
    {
        std::vector<Socket> probes;
        for (size_t i = 0; i < kWaitingPerAddress + 8; ++i) {
            probes.emplace_back(kScraperAddress);
            QCOMPARE(probes.back().Send(SilentProbe(i)), SilentProbe(i).size());
        }
        QTest::qWait(300);
        QCOMPARE(Scrape().status, 200);
        for (Socket& probe : probes) {
            const HttpAnswer answer = Exchange(probe, {}, false, 6s);
            QCOMPARE(answer.status, 200);
            QVERIFY2(answer.body.find("\nkivoip_probe_success 0\n") != std::string::npos,
                     answer.body.c_str());
        }
    }

    // As many probes as may wait at once, then one more: that one is refused at once, the others
    // answered.
    void refusesAProbeBeyondTheCap()
    {
        std::vector<Socket> probes;
        for (size_t i = 0; i < kProbesAtOnce; ++i) {
            probes.emplace_back(kScraperAddress);
            QCOMPARE(probes.back().Send(SilentProbe(i)), SilentProbe(i).size());
        }
        QTest::qWait(1000);
        Socket oneMore(kScraperAddress);
        const HttpAnswer refused = Exchange(oneMore, SilentProbe(0), false, 1s);
        QCOMPARE(refused.status, 503);
        QCOMPARE(refused.body, std::string("Too many probes under way (512); ask again.\n"));
        for (Socket& probe : probes)
            QCOMPARE(Exchange(probe, {}, false, 6s).status, 200);
    }

    // Password guessers, each row's requests sent at once on connections of their own, and an
    // authorised scrape right after them: it is answered at once, before the guessers are (their
    // passwords are checked beside it), and the device's latest answer is no older than a few
    // intervals. No credentials are refused at once, before the scrape is answered; a wrong user
    // costs a check as a wrong password does, and one address has only a few checks in flight
    // (the rest: 429). The same right password sent many times at once costs one check, which
    // every one of those requests waits for.
    void holdsAgainstPasswordGuessers_data()
    {
        QTest::addColumn<QString>("credentials");  // %1: the request's number; empty: none
        QTest::addColumn<int>("from");  // the first of the addresses the guessers come from
        QTest::addColumn<int>("addresses");
        QTest::addColumn<int>("requests");
        // Wrong passwords sent first from other addresses, which keep the workers busy.
        QTest::addColumn<int>("busy");
        QTest::newRow("no credentials") << QString() << 0 << 200 << 200 << 8;
        QTest::newRow("wrong users") << "nobody%1:scrape secret" << 0 << 40 << 40 << 0;
        QTest::newRow("wrong passwords") << "prometheus:guess %1" << 0 << 40 << 40 << 0;
        // Each from an address of its own: the last row's connections may not all be closed yet.
        QTest::newRow("wrong users from one address") << "nobody%1:guess" << 150 << 1 << 30 << 0;
        QTest::newRow("wrong passwords from one address")
            << "prometheus:guess %1" << 151 << 1 << 30 << 0;
        QTest::newRow("a right password not yet known, from one address")
            << "second:second secret" << 152 << 1 << 30 << 0;
    }

    void holdsAgainstPasswordGuessers()
    {
        QFETCH(QString, credentials);
        QFETCH(int, from);
        QFETCH(int, addresses);
        QFETCH(int, requests);
        QFETCH(int, busy);
        if (!guarded_)
            StartGuardedExporter();
        QVERIFY(guarded_);

        std::vector<Socket> busying;
        for (int i = 0; i < busy; ++i) {
            busying.emplace_back(HostileAddress(160 + i), kGuardedPort);
            busying.back().Send(Request(
                "GET", "/metrics", BasicAuthorization("prometheus:busy " + std::to_string(i))));
        }
        std::vector<Socket> guessers;
        for (int i = 0; i < requests; ++i) {
            guessers.emplace_back(HostileAddress(from + i % addresses), kGuardedPort);
            QVERIFY(guessers.back().Connected());
        }
        for (int i = 0; i < requests; ++i) {
            const std::string authorization =
                credentials.isEmpty() ? std::string()
                                      : BasicAuthorization(credentials.arg(i).toStdString());
            guessers[size_t(i)].Send(Request("GET", "/metrics", authorization));
        }
        const auto sent = Clock::now();
        Arrival scrape;
        double age = 0;  // of the device's latest answer when the scrape was answered
        std::thread scraper([&scrape, &age] {
            Socket socket(kScraperAddress, kGuardedPort);
            scrape.answer = Exchange(
                socket, Request("GET", "/metrics", BasicAuthorization(kScraperCredentials)), false,
                120s);
            scrape.at = Clock::now();
            age = AnswerAge(scrape.answer.body);
        });
        const std::vector<Arrival> answers = AnswersAsTheyCome(guessers, 120s);
        scraper.join();

        QCOMPARE(scrape.answer.status, 200);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(scrape.at - sent);
        QVERIFY2(took < 4s, std::to_string(took.count()).c_str());
        QVERIFY2(age < 5, std::to_string(age).c_str());
        std::map<int, int> statuses;
        auto last = sent;
        for (const Arrival& arrival : answers) {
            ++statuses[arrival.answer.status];
            last = std::max(last, arrival.at);
        }
        const auto said = [&statuses] {
            std::string text;
            for (const auto& [status, count] : statuses)
                text += std::to_string(count) + " x " + std::to_string(status) + "; ";
            return text;
        };
        if (credentials.isEmpty()) {
            QVERIFY2(statuses == (std::map<int, int>{{401, requests}}), said().c_str());
            // Refused before the scrape was answered, with the workers still busy.
            QVERIFY(last < scrape.at);
        } else if (credentials.startsWith("second:")) {
            QVERIFY2(statuses == (std::map<int, int>{{200, requests}}), said().c_str());
        } else if (addresses > 1) {
            QVERIFY2(statuses == (std::map<int, int>{{401, requests}}), said().c_str());
            // Their checks were still running when the scrape was answered.
            QVERIFY(scrape.at < last);
        } else {
            QVERIFY2(statuses[401] > 0 && statuses[429] > 0 &&
                         statuses[401] + statuses[429] == requests,
                     said().c_str());
        }
    }

private:
    // The exporter with basic authentication (bcrypt cost 12) polling one device every second,
    // and its password known to it from a first scrape.
    void StartGuardedExporter()
    {
        fleet_.Add(testrig::SimDevice(kDeviceAddress, sim::Model::Overvox));
        fleet_.Start();
        QFile config(work_.filePath("web.yml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(kWebConfig);
        config.close();
        guarded_ = std::make_unique<MonitorProcess>(
            EXPORTER_PATH,
            QStringList{"--web.listen-address",
                        QStringLiteral("%1:%2").arg(kServerAddress).arg(kGuardedPort),
                        "--web.config.file", config.fileName(), "--interval", "1", kDeviceAddress});
        HttpAnswer first;
        for (int i = 0; i < 100 && AnswerAge(first.body) > 5; ++i) {
            QTest::qWait(100);
            Socket socket(kScraperAddress, kGuardedPort);
            first = Exchange(socket,
                             Request("GET", "/metrics", BasicAuthorization(kScraperCredentials)));
        }
        QCOMPARE(first.status, 200);
    }

    static const std::vector<Hostile>& Hostiles()
    {
        static const std::vector<Hostile> hostiles{
            {"idle connections beyond the descriptor limit",
             [](std::vector<Socket>& held) {
                 for (int i = 0; i < 1500; ++i)
                     held.emplace_back(HostileAddress(i));
             }},
            {"unfinished headers of 32 MB",
             [](std::vector<Socket>& held) {
                 const std::string header =
                     "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(32 << 20, 'a');
                 for (int i = 0; i < 4; ++i) {
                     held.emplace_back(HostileAddress(i));
                     held.back().Send(header, 500ms);
                 }
                 const auto refused = ParsedAnswer(held.back().Receive(2s));
                 QVERIFY(!refused || refused->status == 431);
             }},
            {"a huge declared body",
             [](std::vector<Socket>& held) {
                 held.emplace_back(HostileAddress(0));
                 held.back().Send(
                     Request("POST", "/metrics", "Content-Length: 4611686018427387904\r\n") +
                         std::string(64 << 20, 'b'),
                     2s);
                 const auto refused = ParsedAnswer(held.back().Receive(2s));
                 QVERIFY(refused && refused->status == 413);
             }},
            {"the connection cap held by headers that trickle",
             [](std::vector<Socket>& held) {
                 for (int i = 0; i < 1100; ++i) {
                     held.emplace_back(HostileAddress(i));
                     held.back().Send("GET /metrics HTTP/1.1\r\nX-Slow: ", 10ms);
                 }
             },
             [](std::vector<Socket>& held) {
                 for (Socket& socket : held)
                     socket.Send("a", 0ms);
             }},
            {"pipelined requests never read",
             [](std::vector<Socket>& held) {
                 std::string requests;
                 for (int i = 0; i < 20000; ++i)
                     requests += Request("GET", "/metrics");
                 for (int i = 0; i < 8; ++i) {
                     held.emplace_back(HostileAddress(i));
                     held.back().Send(requests, 500ms);
                 }
             }},
        };
        return hostiles;
    }
};

QTEST_GUILESS_MAIN(ExporterHttpTest)

#include "test_exporter_http.moc"
