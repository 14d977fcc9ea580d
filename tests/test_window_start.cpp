// The window program before and without its window: its own --help and --version, and a plain
// message (exit 1) where no display is, run as a launcher or a shell would start it, with an
// environment that holds only what each case sets.
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

// Runs the built program as a child process, once per data row, and judges it by exit code and by
// how its two output streams begin. Rows that expect a window have no exit code to check: they
// pass when the process is still alive after two seconds, and it is then killed. A failing check
// prints both streams.
class WindowStartTest : public QObject {
    Q_OBJECT
private slots:
    void startsOrSaysWhy_data();
    void startsOrSaysWhy();
};

using Variables = QMap<QString, QString>;
// Test data columns need a type the meta-object system knows. The alias keeps the comma of the map
// type out of the macro, which would take it for a second argument.
Q_DECLARE_METATYPE(Variables)

constexpr int kStillRunning = -1;

void WindowStartTest::startsOrSaysWhy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Variables>("environment");
    QTest::addColumn<int>("exitCode");  // kStillRunning: the window is up after 2 s
    QTest::addColumn<QByteArray>("output");  // standard output begins with this
    QTest::addColumn<QByteArray>("error");  // standard error begins with this

    const QByteArray noDisplay = "ostrel-rerid: no display";
    QTest::newRow("help without a display") << QStringList{"--help"} << Variables{} << 0
                                            << QByteArray("usage: ostrel-rerid") << QByteArray();
    QTest::newRow("version without a display")
        << QStringList{"--version"} << Variables{} << 0
        << QByteArray("ostrel-rerid " OSTREL_RERID_VERSION "\n") << QByteArray();
    // The display named here does not answer, so this passes only if the help is printed without
    // one.
    QTest::newRow("help after a Qt option")
        << QStringList{"-platform", "xcb", "--help"} << Variables{{"DISPLAY", ":4711"}} << 0
        << QByteArray("usage: ostrel-rerid") << QByteArray();
    QTest::newRow("no display") << QStringList{} << Variables{} << 1 << QByteArray() << noDisplay;
    QTest::newRow("X display that is not there")
        << QStringList{} << Variables{{"DISPLAY", ":4711"}} << 1 << QByteArray() << noDisplay;
    QTest::newRow("platform named by the environment")
        << QStringList{} << Variables{{"QT_QPA_PLATFORM", "offscreen"}} << kStillRunning
        << QByteArray() << QByteArray();
    QTest::newRow("platform named by an option")
        << QStringList{"-platform", "offscreen"} << Variables{} << kStillRunning << QByteArray()
        << QByteArray();
}

void WindowStartTest::startsOrSaysWhy()
{
    QFETCH(QStringList, arguments);
    QFETCH(Variables, environment);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, error);

    QTemporaryDir home;
    // Starts out empty, so the child inherits nothing from the test's own environment, such as a
    // display that happens to be there.
    QProcessEnvironment clean;
    clean.insert("PATH", "/usr/bin:/bin");
    clean.insert("HOME", home.path());
    clean.insert("XDG_RUNTIME_DIR", home.path());
    clean.insert("LANG", "C.UTF-8");
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    // A child built with a sanitizer needs the same options as the test run.
    for (const char* sanitizer : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (outer.contains(sanitizer))
            clean.insert(sanitizer, outer.value(sanitizer));
    // Inserted last, so that a row can override the values above.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        clean.insert(it.key(), it.value());

    QProcess window;
    window.setProcessEnvironment(clean);
    window.start(OSTREL_RERID_PATH, arguments);
    QVERIFY(window.waitForStarted());
    const bool finished = window.waitForFinished(exitCode == kStillRunning ? 2000 : 15000);
    // Ends the child in either case, so none outlives its row and the output can be read to its
    // end.
    if (!finished) {
        window.kill();
        window.waitForFinished();
    }
    const QByteArray out = window.readAllStandardOutput();
    const QByteArray err = window.readAllStandardError();
    const QByteArray both = "stdout: " + out + "\nstderr: " + err;
    if (exitCode == kStillRunning) {
        QVERIFY2(!finished, both.constData());
        return;
    }
    QVERIFY2(finished, both.constData());
    // Checked before the exit code, which means nothing after a crash.
    QVERIFY2(window.exitStatus() == QProcess::NormalExit, both.constData());
    QVERIFY2(window.exitCode() == exitCode, both.constData());
    // An empty expectation matches any output, so the rows without a display leave standard output
    // unchecked.
    QVERIFY2(out.startsWith(output), both.constData());
    if (error.isEmpty()) {
        QVERIFY2(err.isEmpty(), both.constData());
    } else {
        // Qt's own warnings may come first; ours is the last line.
        QVERIFY2(err.trimmed().split('\n').last().startsWith(error), both.constData());
        // The word belongs to the message Qt prints when it cannot load a platform plugin; the
        // program has to speak up before Qt gets that far.
        QVERIFY2(!err.contains("Reinstalling"), both.constData());
    }
}

// The test itself needs no display, only the child may.
QTEST_GUILESS_MAIN(WindowStartTest)
#include "test_window_start.moc"
