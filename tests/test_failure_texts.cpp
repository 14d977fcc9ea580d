// kivoip's words for what the DNS-SD layer reports as values: the daemon's own texts, as
// avahi-daemon's clients have always shown them.

#include "console/failure.h"

#include <QtTest>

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

    void daemonTexts()
    {
        QCOMPARE(QString::fromStdString(cli::DaemonProblemText()), QString());
        QCOMPARE(QString::fromStdString(cli::DaemonDisconnectedText()),
                 QStringLiteral("Daemon connection failed"));
    }
};

QTEST_GUILESS_MAIN(TestFailureTexts)
#include "test_failure_texts.moc"
