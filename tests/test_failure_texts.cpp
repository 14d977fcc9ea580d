// The front ends' words for what the layers below report as values: each kind of failure as the
// window's status line and kivoip say it, the DNS-SD layer's errors in the daemon's own texts, as
// avahi-daemon's clients have always shown them, and why a program that keeps a fleet in view
// could not start.

#include "app/status_texts.h"
#include "console/failure.h"

#include <QtTest>

#include <cerrno>

#include <string>

Q_DECLARE_METATYPE(std::string)

class TestFailureTexts : public QObject {
    Q_OBJECT

private slots:
    // The window shows a device's failures on the status line, with the device's address, and
    // a firmware file's; kivoip prints a code for scripts and a reason after "ADDRESS: ".
    void failureWords_data()
    {
        using control::FailureKind;
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");
        // A device's failures carry no detail; a file's carries its path.
        const auto row = [](const char* name, FailureKind kind, int errorNumber,
                            const QString& detail = {}) -> QTestData& {
            return QTest::newRow(name) << int(kind) << errorNumber << detail;
        };
        const QString noStatus = "no status reply (the device answered with something else)";
        row("no socket", FailureKind::SocketOpen, EMFILE) << "Connection error 24 on 192.0.2.7"
                                                          << "socket"
                                                          << "too many open files";
        row("not connected", FailureKind::Connect, EACCES) << "Connection error 13 on 192.0.2.7"
                                                           << "socket"
                                                           << "permission denied";
        row("port unreachable", FailureKind::Receive, ECONNREFUSED)
            << "Connection error 111 on 192.0.2.7"
            << "refused"
            << "connection refused (port unreachable)";
        row("host unreachable", FailureKind::Receive, EHOSTUNREACH)
            << "Connection error 113 on 192.0.2.7"
            << "unreachable"
            << "no route to host";
        row("network down", FailureKind::Receive, ENETDOWN) << "Connection error 100 on 192.0.2.7"
                                                            << "unreachable"
                                                            << "network is down";
        row("wait failed", FailureKind::WaitFailed, ENOMEM)
            << "Connection error on 192.0.2.7"
            << "socket"
            << "waiting for a reply failed: cannot allocate memory";
        row("time-out", FailureKind::TimedOut, 0) << "Connection timed out on 192.0.2.7"
                                                  << "timeout"
                                                  << "no reply (timed out)";
        row("short status reply", FailureKind::IncompleteStatus, 0)
            << "Incomplete status reply from 192.0.2.7"
            << "no-status-reply" << noStatus;
        row("no status reply", FailureKind::NoStatusReply, 0) << "No status reply from 192.0.2.7"
                                                              << "no-status-reply" << noStatus;
        const QString opening = "Firmware update: error opening firmware file";
        row("file missing", FailureKind::FileOpen, ENOENT, "fw.ldr")
            << opening << "file"
            << "fw.ldr: no such file or directory";
        row("file unreadable", FailureKind::FileOpen, EACCES, "fw.ldr")
            << opening << "file"
            << "fw.ldr: permission denied";
        row("a folder", FailureKind::FileNotRegular, EISDIR, "fw.ldr") << opening << "file"
                                                                       << "fw.ldr: is a directory";
        row("a pipe", FailureKind::FileNotRegular, 0, "fw.ldr") << opening << "file"
                                                                << "fw.ldr: not a regular file";
        row("file in use", FailureKind::FileInUse, 0, "fw.ldr")
            << opening << "file"
            << "fw.ldr: in use by another program (locked, open for writing or changed while read)";
        row("file read", FailureKind::FileRead, EIO, "fw.ldr")
            << "Firmware update: error reading firmware file"
            << "file"
            << "fw.ldr: read error";
        row("file too large", FailureKind::FileTooLarge, 0, "fw.ldr")
            << "Firmware update: firmware file too large"
            << "file"
            << "fw.ldr: larger than the 16 MiB a device can be sent";
        // The window finds devices by DNS-SD alone; kivoip and the exporter look names up.
        row("unknown host name", FailureKind::NameNotFound, 0,
            "Domain name not found; avahi-daemon: Timeout reached")
            << ""
            << "bad-address"
            << "neither an IPv4 address nor a known host name (Domain name not found; "
               "avahi-daemon: Timeout reached)";
    }
    void failureWords()
    {
        QFETCH(int, kind);
        QFETCH(int, errorNumber);
        QFETCH(QString, detail);
        const control::Failure failure{control::FailureKind(kind), errorNumber,
                                       detail.toStdString()};
        QTEST(ostrel::DeviceFailureText(failure, QStringLiteral("192.0.2.7")), "window");
        const cli::Failure worded = cli::ClientFailure(failure);
        QTEST(QString::fromStdString(worded.code), "code");
        QTEST(QString::fromStdString(worded.reason), "reason");
    }

    void dnssdErrors_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<std::string>("text");
        QTest::newRow("time-out") << int(kDNSServiceErr_Timeout) << std::string("Timeout reached");
        QTest::newRow("no such record")
            << int(kDNSServiceErr_NoSuchRecord) << std::string("Not found");
        // The scripted daemon was reached at the latest attempt: it went away since.
        QTest::newRow("daemon gone")
            << int(kDNSServiceErr_ServiceNotRunning) << std::string("Daemon connection failed");
        QTest::newRow("any other")
            << int(kDNSServiceErr_Unknown) << std::string("DNS-SD error -65537");
        QTest::newRow("bad parameter")
            << int(kDNSServiceErr_BadParam) << std::string("DNS-SD error -65540");
    }
    void dnssdErrors()
    {
        QFETCH(int, error);
        QFETCH(std::string, text);
        QCOMPARE(QString::fromStdString(cli::DnssdErrorText(error)), QString::fromStdString(text));
    }

    void startFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("text");
        QTest::newRow("socket") << int(control::FailureKind::SocketOpen) << EMFILE
                                << "cannot open a UDP socket: Too many open files";
        QTest::newRow("DNS-SD thread")
            << int(control::FailureKind::DnssdThread) << EAGAIN
            << "cannot start the DNS-SD thread: Resource temporarily unavailable";
        QTest::newRow("DNS-SD thread, no reason given")
            << int(control::FailureKind::DnssdThread) << 0 << "cannot start the DNS-SD thread";
    }
    void startFailures()
    {
        QFETCH(int, kind);
        QFETCH(int, errorNumber);
        const control::Failure failure{control::FailureKind(kind), errorNumber};
        QTEST(QString::fromStdString(cli::StartFailureText(failure)), "text");
    }

    void daemonTexts()
    {
        QCOMPARE(QString::fromStdString(cli::DaemonProblemText()), QString());
        QCOMPARE(QString::fromStdString(cli::DaemonDisconnectedText()),
                 QStringLiteral("Daemon connection failed"));
    }
};

QTEST_GUILESS_MAIN(TestFailureTexts)
#include "test_failure_texts.moc"
