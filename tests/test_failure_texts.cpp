// kivoip's words for what the layers below report as values: the DNS-SD layer's errors in the
// daemon's own texts, as avahi-daemon's clients have always shown them, and why a program that
// keeps a fleet in view could not start.

#include "console/failure.h"

#include <QtTest>

#include <cerrno>

#include <string>

Q_DECLARE_METATYPE(std::string)

class TestFailureTexts : public QObject {
    Q_OBJECT

private slots:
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
