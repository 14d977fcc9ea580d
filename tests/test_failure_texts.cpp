// The front ends' words for what the layers below report as values: each kind of failure as the
// window's status line and kivoip say it, the DNS-SD layer's errors in the daemon's own texts, as
// avahi-daemon's clients have always shown them, and why a program that keeps a fleet in view
// could not start, and the exporter's words for why it does not serve or refuses a probe.

#include "app/status_texts.h"
#include "console/failure.h"
#include "discovery/dnssd_failure.h"
#include "exporter/failure_texts.h"

#include <QtTest>

#include <cerrno>

#include <string>

// Checks word for word the texts that the window, the command-line code and the exporter make from
// a control::Failure. Each _data slot builds a table, and Qt Test runs the slot of the same name
// once per row; that slot rebuilds the Failure from the row's number, error number and detail,
// calls the text functions and compares. The kind travels as an int and is cast back. No state
// passes between rows, so they can run alone or in any order. Expected texts hold Linux errno
// values and system messages, so they depend on that platform. The macro lets std::string be a
// column type.
Q_DECLARE_METATYPE(std::string)

class TestFailureTexts : public QObject {
    Q_OBJECT

private slots:
    // The window shows a device's failures on the status line, with the device's address, and
    // a firmware file's; kivoip prints a code for scripts and a reason after "ADDRESS: ".
    void failureWords_data()
    {
        using control::FailureKind;
        // The order of the columns is the order in which values must be streamed into a row. Qt
        // Test compares each value's type with its column at run time and aborts on a mismatch, so
        // a new column means a change to the helper below or to the rows.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");
        // A device's failures carry no detail; a file's carries its path.
        const auto row = [](const char* name, FailureKind kind, int errorNumber,
                            const QString& detail = {}) -> QTestData& {
            // Fills the first three columns and returns the open row, so that the caller streams
            // on with window, code and reason. The kind needs the cast because its column is an
            // int.
            return QTest::newRow(name) << int(kind) << errorNumber << detail;
        };
        // A cut-off status reply and a missing one share this reason and the code no-status-reply;
        // the window's text is what tells the two apart.
        const QString noStatus = "no status reply (the device answered with something else)";
        // The window shows the bare errno, 24 for EMFILE on Linux, while the reason is the
        // system's message with its first letter in lower case.
        row("no socket", FailureKind::SocketOpen, EMFILE) << "Connection error 24 on 192.0.2.7"
                                                          << "socket"
                                                          << "too many open files";
        // The code stays "socket" for a failed connect with EACCES; "refused" belongs to
        // ECONNREFUSED in the next row.
        row("not connected", FailureKind::Connect, EACCES) << "Connection error 13 on 192.0.2.7"
                                                           << "socket"
                                                           << "permission denied";
        // A connected UDP socket on Linux learns of a closed port from a later call, which fails
        // with ECONNREFUSED; hence the kind is Receive. The reason adds the port to the system's
        // wording.
        row("port unreachable", FailureKind::Receive, ECONNREFUSED)
            << "Connection error 111 on 192.0.2.7"
            << "refused"
            << "connection refused (port unreachable)";
        // Same kind as the row above, so here the errno picks the code: 111 gives "refused", while
        // 113 and 100 give "unreachable".
        row("host unreachable", FailureKind::Receive, EHOSTUNREACH)
            << "Connection error 113 on 192.0.2.7"
            << "unreachable"
            << "no route to host";
        row("network down", FailureKind::Receive, ENETDOWN) << "Connection error 100 on 192.0.2.7"
                                                            << "unreachable"
                                                            << "network is down";
        // The window leaves the errno out for this kind, so ENOMEM shows up in the reason alone,
        // behind a phrase that says which step failed.
        row("wait failed", FailureKind::WaitFailed, ENOMEM)
            << "Connection error on 192.0.2.7"
            << "socket"
            << "waiting for a reply failed: cannot allocate memory";
        // With error number 0 there is no system message to add, and both texts follow from the
        // kind.
        row("time-out", FailureKind::TimedOut, 0) << "Connection timed out on 192.0.2.7"
                                                  << "timeout"
                                                  << "no reply (timed out)";
        row("short status reply", FailureKind::IncompleteStatus, 0)
            << "Incomplete status reply from 192.0.2.7"
            << "no-status-reply" << noStatus;
        row("no status reply", FailureKind::NoStatusReply, 0) << "No status reply from 192.0.2.7"
                                                              << "no-status-reply" << noStatus;
        // Five rows share this window text, which names neither the path nor the cause. Their
        // reasons differ, so a mix-up between these kinds shows in the last column.
        const QString opening = "Firmware update: error opening firmware file";
        row("file missing", FailureKind::FileOpen, ENOENT, "fw.ldr")
            << opening << "file"
            << "fw.ldr: no such file or directory";
        row("file unreadable", FailureKind::FileOpen, EACCES, "fw.ldr")
            << opening << "file"
            << "fw.ldr: permission denied";
        // EISDIR selects "is a directory". The next row has the same kind with error number 0 and
        // falls back to "not a regular file".
        row("a folder", FailureKind::FileNotRegular, EISDIR, "fw.ldr") << opening << "file"
                                                                       << "fw.ldr: is a directory";
        row("a pipe", FailureKind::FileNotRegular, 0, "fw.ldr") << opening << "file"
                                                                << "fw.ldr: not a regular file";
        row("file in use", FailureKind::FileInUse, 0, "fw.ldr")
            << opening << "file"
            << "fw.ldr: in use by another program (locked, open for writing or changed while read)";
        // The wording is fixed here: the system's own message for EIO is "Input/output error", so
        // passing that through would fail this row.
        row("file read", FailureKind::FileRead, EIO, "fw.ldr")
            << "Firmware update: error reading firmware file"
            << "file"
            << "fw.ldr: read error";
        // The limit in the reason is part of the expected text, so a change of the size limit's
        // wording has to be made here too.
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
        // QFETCH finds a column by the variable's name and checks its type, so these names must
        // match the strings given to addColumn. The columns window, code and reason are not
        // fetched, because QTEST reads them by name itself.
        QFETCH(int, kind);
        QFETCH(int, errorNumber);
        QFETCH(QString, detail);
        const control::Failure failure{control::FailureKind(kind), errorNumber,
                                       detail.toStdString()};
        // The address is an argument here because the Failure does not hold it. ClientFailure
        // below gets none, and its texts leave the address out.
        QTEST(ostrel::DeviceFailureText(failure, QStringLiteral("192.0.2.7")), "window");
        const cli::Failure worded = cli::ClientFailure(failure);
        QTEST(QString::fromStdString(worded.code), "code");
        QTEST(QString::fromStdString(worded.reason), "reason");
    }

    void dnssdErrors_data()
    {
        // The input is a bare DNS-SD error number; the kind and the detail come from DnssdFailure
        // when the row runs.
        QTest::addColumn<int>("error");
        QTest::addColumn<std::string>("text");
        // The explicit std::string matters: Qt Test stores a plain literal as a QString, which
        // would not match the type of the text column.
        QTest::newRow("time-out") << int(kDNSServiceErr_Timeout) << std::string("Timeout reached");
        QTest::newRow("no such record")
            << int(kDNSServiceErr_NoSuchRecord) << std::string("Not found");
        // The scripted daemon was reached at the latest attempt: it went away since.
        QTest::newRow("daemon gone")
            << int(kDNSServiceErr_ServiceNotRunning) << std::string("Daemon connection failed");
        // An error without wording of its own shows its number. Two such rows with different
        // numbers, -65537 and -65540, prove that the number comes from the input and is not part
        // of a fixed text.
        QTest::newRow("any other")
            << int(kDNSServiceErr_Unknown) << std::string("DNS-SD error -65537");
        QTest::newRow("bad parameter")
            << int(kDNSServiceErr_BadParam) << std::string("DNS-SD error -65540");
    }
    void dnssdErrors()
    {
        // Two steps are tested as one: DnssdFailure turns the number into a Failure, and
        // DnssdErrorText words it. A wrong text can come from either. Both sides become QString so
        // that a mismatch prints the two texts.
        QFETCH(int, error);
        QFETCH(std::string, text);
        QCOMPARE(QString::fromStdString(cli::DnssdErrorText(discovery::DnssdFailure(error))),
                 QString::fromStdString(text));
    }

    // The DNS-SD daemon's failures: kivoip after a host name's lookup and when its pass cannot
    // browse, the watch's error event when the daemon is lost, the window's status line when its
    // pass cannot start.
    void daemonFailureWords_data()
    {
        using control::FailureKind;
        // One failure goes in and four texts come out, one column for each function that words it.
        // Here errorNumber holds a DNS-SD code, not an errno.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<std::string>("detail");
        QTest::addColumn<std::string>("lookup");
        QTest::addColumn<std::string>("browse");
        QTest::addColumn<std::string>("watch");
        QTest::addColumn<QString>("window");
        const auto row = [](const char* name, FailureKind kind, int errorNumber,
                            const std::string& detail) -> QTestData& {
            // Leaves four columns for the caller: lookup, browse, watch and window, the first
            // three as std::string and the last as QString.
            return QTest::newRow(name) << int(kind) << errorNumber << detail;
        };
        // Lookup and browse use the detail, while watch and window show the number. With -65568
        // and "Timeout reached", a text that took the wrong member would show at once.
        row("time-out", FailureKind::TimedOut, kDNSServiceErr_Timeout, "Timeout reached")
            << std::string("Timeout reached")
            << std::string("cannot browse for devices: Timeout reached")
            << std::string("avahi-daemon error -65568")
            << QStringLiteral("Error starting discovery: -65568");
        row("no such record", FailureKind::NoSuchRecord, kDNSServiceErr_NoSuchRecord, "Not found")
            << std::string("Not found") << std::string("cannot browse for devices: Not found")
            << std::string("avahi-daemon error -65554")
            << QStringLiteral("Error starting discovery: -65554");
        // This row and the next carry the same number, -65563, so the kind has to tell them apart.
        // Browse puts "avahi-daemon: " before the detail for this kind and not for the
        // disconnected one; watch and window read the same for both.
        row("unreachable", FailureKind::DaemonUnreachable, kDNSServiceErr_ServiceNotRunning,
            "Daemon not running")
            << std::string("Daemon not running")
            << std::string("cannot browse for devices: avahi-daemon: Daemon not running")
            << std::string("avahi-daemon not running")
            << QStringLiteral("Error starting discovery: -65563");
        row("disconnected", FailureKind::DaemonDisconnected, kDNSServiceErr_ServiceNotRunning,
            "Daemon connection failed")
            << std::string("Daemon connection failed")
            << std::string("cannot browse for devices: Daemon connection failed")
            << std::string("avahi-daemon not running")
            << QStringLiteral("Error starting discovery: -65563");
        // An empty detail makes lookup and browse fall back to the number, "DNS-SD error -65539",
        // instead of ending after a colon with nothing behind it.
        row("any other", FailureKind::DnssdFailed, kDNSServiceErr_NoMemory, "")
            << std::string("DNS-SD error -65539")
            << std::string("cannot browse for devices: DNS-SD error -65539")
            << std::string("avahi-daemon error -65539")
            << QStringLiteral("Error starting discovery: -65539");
    }
    void daemonFailureWords()
    {
        QFETCH(int, kind);
        QFETCH(int, errorNumber);
        QFETCH(std::string, detail);
        QFETCH(std::string, lookup);
        QFETCH(std::string, browse);
        QFETCH(std::string, watch);
        // The Failure is built from the row and not by DnssdFailure, because the unreachable and
        // the disconnected daemon share one error number and could not both be made from it.
        const control::Failure failure{control::FailureKind(kind), errorNumber, detail};
        QCOMPARE(QString::fromStdString(cli::DnssdErrorText(failure)),
                 QString::fromStdString(lookup));
        QCOMPARE(QString::fromStdString(cli::CannotBrowseText(failure)),
                 QString::fromStdString(browse));
        QCOMPARE(QString::fromStdString(cli::DaemonLostText(failure)),
                 QString::fromStdString(watch));
        QTEST(ostrel::DiscoveryFailedText(failure), "window");
    }

    void startFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("text");
        // The system's message keeps its capital letter here, unlike in the reasons kivoip gives
        // for a device, where "too many open files" starts small.
        QTest::newRow("socket") << int(control::FailureKind::SocketOpen) << EMFILE
                                << "cannot open a UDP socket: Too many open files";
        QTest::newRow("DNS-SD thread")
            << int(control::FailureKind::DnssdThread) << EAGAIN
            << "cannot start the DNS-SD thread: Resource temporarily unavailable";
        // Error number 0 must drop the colon and the message; formatting it like the others would
        // add the system's text for 0, "Success", to a failure.
        QTest::newRow("DNS-SD thread, no reason given")
            << int(control::FailureKind::DnssdThread) << 0 << "cannot start the DNS-SD thread";
    }
    void startFailures()
    {
        QFETCH(int, kind);
        QFETCH(int, errorNumber);
        // No detail is given, since the start texts expected above are made of the kind and the
        // error number.
        const control::Failure failure{control::FailureKind(kind), errorNumber};
        QTEST(QString::fromStdString(cli::StartFailureText(failure)), "text");
    }

    // The exporter says why its web configuration is not used, why an address is none to listen
    // on, why it does not serve (its TLS among them; a renewed certificate that does not load is
    // logged in the same words), and why it refuses a probe.
    void exporterWords_data()
    {
        using control::FailureKind;
        QTest::addColumn<QString>("words");  // whose words: web config, listen, serve, probe
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("text");
        const auto row = [](const char* name, const char* words, FailureKind kind, int errorNumber,
                            const QString& detail = {}) -> QTestData& {
            // Fills four columns, which leaves the text to the caller. The second argument, words,
            // decides which function the row is sent to, since one kind can read differently in
            // two places.
            return QTest::newRow(name) << words << int(kind) << errorNumber << detail;
        };
        // The path in this prefix comes from the argument that the test passes to
        // WebConfigFailureText. The two ConfigRefused rows show that: their detail is a message,
        // yet the path is still there.
        const QString config = "web configuration /etc/web.yml: ";
        // The detail repeats the path for this kind, and the text must not show it twice.
        row("configuration missing", "web config", FailureKind::FileOpen, ENOENT, "/etc/web.yml")
            << config + "cannot be read: No such file or directory";
        row("configuration unread", "web config", FailureKind::FileRead, EISDIR, "/etc/web.yml")
            << config + "cannot be read: Is a directory";
        // With error number 0 the detail is the whole message. The next row has the same kind with
        // EACCES, and the system's message follows the detail after a colon.
        row("setting refused", "web config", FailureKind::ConfigRefused, 0,
            "tls_server_config needs a key_file")
            << config + "tls_server_config needs a key_file";
        row("named file unreadable", "web config", FailureKind::ConfigRefused, EACCES,
            "tls_server_config.cert_file: cannot read /etc/server.crt")
            << config +
                   "tls_server_config.cert_file: cannot read /etc/server.crt: Permission denied";

        // Ends the four listen texts. Their quoted address is the fixed argument '[::1]x' from the
        // test, whatever the row is about, so 'host' below appears beside it as the part that was
        // refused.
        const QString example = " (HOST:PORT, as 127.0.0.1:9490)";
        row("no port", "listen", FailureKind::NoPort, 0) << "'[::1]x': no port" + example;
        row("port out of range", "listen", FailureKind::PortOutOfRange, 0)
            << "'[::1]x': no port from 1 to 65535" + example;
        // This row and the next differ in the detail alone: "[::1]x" is called no IPv6 address,
        // "host" no IP address. The choice therefore hangs on how the detail is written.
        row("not IPv6", "listen", FailureKind::NotAnIpAddress, 0, "[::1]x")
            << "'[::1]x': '[::1]x' is not an IPv6 address" + example;
        row("not IP", "listen", FailureKind::NotAnIpAddress, 0, "host")
            << "'[::1]x': 'host' is not an IP address" + example;

        row("limit unread", "serve", FailureKind::FileLimitUnread, EPERM)
            << "cannot read the limit of open files: Operation not permitted";
        row("limit not raised", "serve", FailureKind::FileLimitNotRaised, EPERM)
            << "cannot raise the limit of open files: Operation not permitted";
        // There is no error number to explain the refusal, so the text itself lists the two
        // possible causes.
        row("address taken", "serve", FailureKind::ListenFailed, 0, "127.0.0.1:9490")
            << "cannot listen on 127.0.0.1:9490 (taken, or not an address of this host)";
        row("TLS not started", "serve", FailureKind::TlsStart, 0, "No TLS credentials.")
            << "TLS does not start: No TLS credentials.";
        // Four rows share this prefix, though their kinds differ: a file, the certificate pair,
        // the settings and the authorities.
        const QString tls = "the TLS certificate and key do not load: ";
        // FileOpen reads differently here than under "web config": this text names the file from
        // the detail, because the serving function is given no path of its own.
        row("key missing", "serve", FailureKind::FileOpen, ENOENT, "/etc/server.key")
            << tls + "cannot read /etc/server.key: No such file or directory";
        // GnuTLS's own error numbers: GNUTLS_E_CERTIFICATE_KEY_MISMATCH, GNUTLS_E_INVALID_REQUEST
        // and GNUTLS_E_BASE64_DECODING_ERROR.
        row("key not the certificate's", "serve", FailureKind::TlsCredentials, -60)
            << tls + "The certificate and the given key do not match.";
        // The detail is the part of the settings that was not accepted and is quoted at the end.
        // The words in brackets are the library's message for -50.
        row("settings refused", "serve", FailureKind::TlsPriorities, -50, "+VERS-TLS1.9")
            << tls + "GnuTLS does not take the TLS settings (The request is invalid.) at "
                     "'+VERS-TLS1.9'";
        row("authorities refused", "serve", FailureKind::TlsAuthorities, -34)
            << tls + "the client certificate authorities do not load: Base64 decoding error.";

        // The one probe row without a detail: there is nothing to quote, so the text shows the two
        // forms of a request.
        row("no target", "probe", FailureKind::NoTarget, 0)
            << "No target: ask /probe?target=ADDRESS or /probe?target=HOSTNAME.";
        // 33 lies just past the longest IPv4 prefix, 32. The detail is quoted as it was asked for,
        // without being cut at the slash.
        row("no prefix length", "probe", FailureKind::NoPrefixLength, 0, "10.0.0.0/33")
            << "'10.0.0.0/33' has no prefix length from 0 to 32; a probe asks one device.";
        row("ends before it starts", "probe", FailureKind::EndsBeforeStart, 0, "10.0.0.9-10.0.0.1")
            << "'10.0.0.9-10.0.0.1' ends before it starts; a probe asks one device.";
        // A /30 is well formed but covers four addresses, so it gets a different refusal from the
        // malformed /33 above.
        row("a range", "probe", FailureKind::TargetIsRange, 0, "10.0.0.0/30")
            << "'10.0.0.0/30' is a range; a probe asks one device.";
        row("no target at all", "probe", FailureKind::NotATarget, 0, "a b")
            << "'a b' is neither an IPv4 address nor a host name.";
        // The detail holds a name with its address in brackets, and the text quotes the pair
        // whole.
        row("this network", "probe", FailureKind::ThisNetwork, 0, "zero (0.0.0.7)")
            << "'zero (0.0.0.7)' is in 0.0.0.0/8 (this host on this network), where no device "
               "can answer.";
        row("multicast", "probe", FailureKind::BeyondUnicast, 0, "224.0.0.251")
            << "'224.0.0.251' reaches into 224.0.0.0-255.255.255.255 (multicast, reserved and "
               "broadcast addresses), where no device can answer.";
        row("scrape time-out", "probe", FailureKind::BadScrapeTimeout, 0, "-1")
            << "X-Prometheus-Scrape-Timeout-Seconds '-1' is no number of seconds above 0.";
    }

    void exporterWords()
    {
        // All five columns except the expected text are fetched; words is compared below to pick
        // the function.
        QFETCH(QString, words);
        QFETCH(int, kind);
        QFETCH(int, errorNumber);
        QFETCH(QString, detail);
        const control::Failure failure{control::FailureKind(kind), errorNumber,
                                       detail.toStdString()};
        // Set in exactly one branch below. The last branch has no test of its own, so a misspelt
        // words value in a row would go to ProbeRefusalText and show up as a wrong text.
        std::string text;
        if (words == "web config")
            text = exporter::WebConfigFailureText("/etc/web.yml", failure);
        else if (words == "listen")
            text = exporter::ListenAddressFailureText("[::1]x", failure);
        else if (words == "serve")
            text = exporter::ServeFailureText(failure);
        else
            text = exporter::ProbeRefusalText(failure);
        QTEST(QString::fromStdString(text), "text");
    }

    void daemonTexts()
    {
        // This function takes no Failure, so it is checked by itself. Its text must equal the
        // lookup text of the "disconnected" row above.
        QCOMPARE(QString::fromStdString(cli::DaemonDisconnectedText()),
                 QStringLiteral("Daemon connection failed"));
    }
};

// Runs without a GUI application object, so no display is needed. The .moc include has to follow
// the class, because the class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(TestFailureTexts)
#include "test_failure_texts.moc"
