// kivoip run as a program against simulated devices on loopback: output, exit codes, what the
// devices received, and firmware images byte for byte.
#include "kivoip_fleet.h"
#include "kivoip_process.h"
#include "device/device_facts.h"
#include "sim/simulator.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

namespace sim = kivoip::sim;
using testrig::Describe;
using testrig::Fleet;
using testrig::Kivoip;
using testrig::KivoipIntoClosedPipe;
using testrig::RandomImage;
using testrig::Result;
using testrig::SimDevice;
using testrig::WriteFile;

namespace {

// Turns a rule such as "status=drop" into the simulator's fault. The parse result is dereferenced
// unchecked, so the text must be a rule the simulator accepts; a mistyped one has no error path
// here.
sim::Fault Fault(const char* text) { return *sim::ParseFault(text); }

// Flattens a state into one line, so that a single QCOMPARE covers the whole state and a mismatch
// prints both sides in full. Expected and actual states both pass through here, so the wording is
// free to change, but a field added to DeviceState has to be added here too or the tests will not
// notice it.
QString StateText(const sim::DeviceState& s)
{
    // Each arg() call fills the lowest-numbered marker still left, so the calls below must stay in
    // the order of the markers. Markers may have two digits, so %10 is not read as %1 followed by
    // a 0.
    return QStringLiteral("model %1 version %2 agc %3 echo %4 noise %5 boost %6 mute %7 surface %8 "
                          "meter %9 mic %10 dB speaker %11 dB peq %12 eq %13")
        .arg(int(s.model))
        .arg(QString::fromStdString(s.version))
        .arg(s.automaticGain)
        .arg(s.echoCancellation)
        .arg(s.noiseCancellation)
        .arg(s.micBoost)
        .arg(s.micMute)
        .arg(s.surfaceMute)
        .arg(s.decibelMeter)
        .arg(s.micLevel)
        .arg(s.speakerLevel)
        .arg(s.micPeqIndex)
        .arg(s.speakerEqIndex);
}

// A state with every setting away from its default.
sim::DeviceState Changed(sim::Model model)
{
    // Starts from the simulator's defaults and leaves the version alone, so two devices given this
    // state can differ from a fresh one only in settings. Callers that need another version set it
    // on the returned copy.
    sim::DeviceState state;
    state.model = model;
    state.automaticGain = state.echoCancellation = state.noiseCancellation = true;
    state.micBoost = state.micMute = true;
    state.micLevel = -37;
    state.micPeqIndex = 3;
    // Only the AMP gets speaker values. A backup carries just the settings its model has, so a
    // speaker level of 4 on an Overvox would never reach the restored device, and the comparison
    // of the two whole states would fail. The Flatvox pair below follows the same rule.
    if (model == sim::Model::OvervoxAmp) {
        state.speakerLevel = 4;
        state.speakerEqIndex = 3;
    }
    if (model == sim::Model::Flatvox)
        state.surfaceMute = state.decibelMeter = true;
    return state;
}

// Standard error without the progress lines flash writes there: the errors alone.
QString ErrorLines(const Result& result)
{
    QString errors;
    for (const QString& line : result.err.split('\n', Qt::SkipEmptyParts))
        if (line.startsWith("kivoip: "))
            errors += line + '\n';
    return errors;
}

// The firmware the device has taken in, in the type RandomImage returns, so that sent and received
// bytes compare directly.
QByteArray Image(const sim::Device& device)
{
    // The vector is held in a local while QByteArray makes a deep copy from its pointer and size;
    // the returned array does not refer to the vector, which is gone when the function returns.
    const std::vector<uint8_t> image = device.Image();
    return QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
}

}  // namespace

class CliTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    // ---- standard output that cannot be written -----------------------------------------------

    // A result lost on the way out (a full disk, a reader gone) is a failure with its reason,
    // never exit 0.
    void outputThatCannotBeWrittenFails_data()
    {
        // Rows hold a complete command line, what it reads on standard input, and its exit code
        // when nothing goes wrong with the output. The test body runs the same row three times
        // with different destinations for standard output.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");  // of the same command when its output is written
        const QByteArray profile = R"({"settings": {"agc": true}})";
        // Input and exit code have defaults because most rows read nothing and succeed; only
        // restore passes input, and only the row with a failing device expects 1.
        auto row = [](const char* name, QStringList arguments, QByteArray input = {},
                      int exitCode = 0) { QTest::newRow(name) << arguments << input << exitCode; };
        row("backup", {"backup", "127.0.4.100"});
        row("backup --json", {"backup", "127.0.4.100", "--json"});
        row("status", {"status", "127.0.4.100"});
        row("status --json", {"status", "127.0.4.100", "--json"});
        row("set", {"set", "127.0.4.100", "agc=on"});
        row("identify", {"identify", "127.0.4.100"});
        row("restore", {"restore", "127.0.4.100"}, profile);
        // KIVOIP_FILE is a placeholder, as the firmware file is written by the test body, which
        // puts the real path in its place.
        row("flash", {"flash", "127.0.4.100", "KIVOIP_FILE"});
        row("scan", {"scan", "127.0.4.100"});
        row("scan --json", {"scan", "127.0.4.100", "--json"});
        row("a device that fails", {"status", "127.0.4.100", "127.0.4.101"}, {}, 1);
        row("--version", {"--version"});
        row("--help", {"--help"});
        row("a command's --help", {"flash", "--help"});
    }

    void outputThatCannotBeWrittenFails()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        Fleet fleet({SimDevice("127.0.4.100")});
        // Every row writes the file, but only arguments containing the placeholder change. The
        // file name carries the model of the simulated device, which lets the flash row run
        // without --force.
        arguments.replaceInStrings("KIVOIP_FILE",
                                   WriteFile(dir_, "KivoIP Overvox D1.ldr", RandomImage(300)));
        // The control run: the command must give its usual exit code and must print something.
        // Without it, a row whose command fails for another reason, or prints nothing, would tell
        // nothing about lost output.
        const Result written = Kivoip(arguments, input);
        QVERIFY2(written.exitCode == exitCode && !written.out.isEmpty(), Describe(written));

        // Writes to /dev/full fail with ENOSPC, so the third argument stands in for a full disk
        // without filling one.
        const Result full = Kivoip(arguments, input, "/dev/full");
        QVERIFY2(full.exitCode == 1, Describe(full));
        // The message is expected at the end, not as the whole of standard error: flash has
        // written its progress there before, and the row with a failing device its own error.
        QVERIFY2(full.err.endsWith("kivoip: cannot write output: no space left on device\n"),
                 Describe(full));
        // A command with several lines to print could meet the failure at each write; the reason
        // must be given once.
        QCOMPARE(full.err.count("cannot write output"), 1);

        // The reader is gone, so a write raises SIGPIPE, whose default action ends the process
        // without a word. Exit code 1 and the message show that the program lives through the
        // signal and sees EPIPE as an ordinary write error.
        const Result closed = KivoipIntoClosedPipe(arguments, input);
        QVERIFY2(closed.exitCode == 1, Describe(closed));
        QVERIFY2(closed.err.endsWith("kivoip: cannot write output: broken pipe\n"),
                 Describe(closed));
        QCOMPARE(closed.err.count("cannot write output"), 1);
    }

    // watch, which runs until stopped, ends at its first failed write: with the reason when the
    // disk is full, quietly with 0 when its reader has gone, as its help says.
    void watchEndsAtItsFirstFailedWrite()
    {
        // The interval is short so that a watch that missed its first failed write would soon try
        // another. Both runs below have to end by themselves, as nothing here stops them.
        Fleet fleet({SimDevice("127.0.4.100")});
        const QStringList watch{"watch", "--interval", "1", "127.0.4.100"};
        const Result full = Kivoip(watch, {}, "/dev/full");
        QVERIFY2(full.exitCode == 1, Describe(full));
        QVERIFY2(full.err.endsWith("kivoip: cannot write output: no space left on device\n"),
                 Describe(full));
        // The same closed pipe that makes the other commands fail with 1 is a normal ending for
        // watch, so both the code and the silence differ from the test above.
        const Result closed = KivoipIntoClosedPipe(watch);
        QVERIFY2(closed.exitCode == 0 && closed.err.isEmpty(), Describe(closed));
    }

    // With nothing to write, there is nothing to lose.
    void quietWritesNothingThatCouldBeLost()
    {
        // The destination would refuse a single byte, so exit code 0 shows that --quiet writes
        // nothing at all, rather than writing and overlooking the failure.
        Fleet fleet({SimDevice("127.0.4.100")});
        const Result result = Kivoip({"status", "127.0.4.100", "--quiet"}, {}, "/dev/full");
        QVERIFY2(result.exitCode == 0 && result.err.isEmpty(), Describe(result));
    }

    // ---- status -------------------------------------------------------------------------------

    void statusShowsWhatEachModelReports()
    {
        // One device of each model. The first keeps its defaults and shows the off, 0 dB and
        // Normal texts; the two others get every setting changed, so each line of the report is
        // seen in a state other than the default.
        Fleet fleet({SimDevice("127.0.4.1", sim::Model::Overvox),
                     SimDevice("127.0.4.2", sim::Model::OvervoxAmp),
                     SimDevice("127.0.4.3", sim::Model::Flatvox)});
        sim::DeviceState amp = Changed(sim::Model::OvervoxAmp);
        // A version unlike the others' shows that the firmware is reported for each device and not
        // carried over from the one before.
        amp.version = "2.31";
        fleet[1].SetState(amp);
        fleet[2].SetState(Changed(sim::Model::Flatvox));

        const Result result = Kivoip({"status", "127.0.4.1", "127.0.4.2", "127.0.4.3"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        // Compared as a whole, so column padding, line order and device order count. Preset index
        // 3 is set in both lists of the AMP and comes out as "Speech Enhancement" for the
        // microphone but "Bass/Treble Shelf" for the speaker: each setting must look its index up
        // in its own list.
        QCOMPARE(result.out, "127.0.4.1  Overvox  firmware 1.07\n"
                             "  echo-cancellation   off\n"
                             "  noise-cancellation  off\n"
                             "  agc                 off\n"
                             "  mic-mute            off\n"
                             "  mic-boost           off\n"
                             "  mic-level           0 dB\n"
                             "  mic-preset          Normal\n"
                             "127.0.4.2  Overvox_AMP  firmware 2.31\n"
                             "  echo-cancellation   on\n"
                             "  noise-cancellation  on\n"
                             "  agc                 on\n"
                             "  mic-mute            on\n"
                             "  mic-boost           on\n"
                             "  mic-level           -37 dB\n"
                             "  mic-preset          Speech Enhancement\n"
                             "  speaker-level       4 dB\n"
                             "  speaker-preset      Bass/Treble Shelf\n"
                             "127.0.4.3  Flatvox  firmware 1.07\n"
                             "  echo-cancellation   on\n"
                             "  noise-cancellation  on\n"
                             "  agc                 on\n"
                             "  mic-mute            on\n"
                             "  mic-boost           on\n"
                             "  mic-level           -37 dB\n"
                             "  mic-preset          Speech Enhancement\n"
                             "  surface-mute        on\n"
                             "  db-meter            on\n");
        QCOMPARE(result.err, QString());
    }

    // Each setting alone, so that a value reported under another setting's name shows.
    void statusJsonNamesEverySetting_data()
    {
        // A row names a setting and the JSON value expected for it. Switches are JSON booleans,
        // levels numbers and presets their names, so the value column is a QJsonValue, and a
        // number reported as a string would fail.
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QJsonValue>("expected");
        using M = sim::Model;
        QTest::newRow("echo") << int(M::Overvox) << "echo-cancellation" << QJsonValue(true);
        QTest::newRow("noise") << int(M::Overvox) << "noise-cancellation" << QJsonValue(true);
        QTest::newRow("agc") << int(M::Overvox) << "agc" << QJsonValue(true);
        QTest::newRow("mute") << int(M::Overvox) << "mic-mute" << QJsonValue(true);
        QTest::newRow("boost") << int(M::Overvox) << "mic-boost" << QJsonValue(true);
        QTest::newRow("mic level") << int(M::Overvox) << "mic-level" << QJsonValue(-96);
        QTest::newRow("mic preset")
            << int(M::Overvox) << "mic-preset" << QJsonValue("Ambient Noise");
        QTest::newRow("speaker level") << int(M::OvervoxAmp) << "speaker-level" << QJsonValue(6);
        QTest::newRow("speaker preset")
            << int(M::OvervoxAmp) << "speaker-preset" << QJsonValue("Speech Enhance");
        QTest::newRow("surface mute") << int(M::Flatvox) << "surface-mute" << QJsonValue(true);
        QTest::newRow("dB meter") << int(M::Flatvox) << "db-meter" << QJsonValue(true);
    }

    // Changes one field of the simulated device, then checks that the value appears under the
    // right key and that the other keys still hold defaults. Swapped fields in the program fail on
    // both counts.
    void statusJsonNamesEverySetting()
    {
        QFETCH(int, model);
        QFETCH(QString, setting);
        QFETCH(QJsonValue, expected);
        Fleet fleet({SimDevice("127.0.4.10", sim::Model(model))});
        sim::DeviceState state;
        state.model = sim::Model(model);
        const QString changed = setting;
        // Maps the row's key to the field behind it. A new row needs a branch here: without one
        // the state stays at its defaults and the comparison with the expected value fails.
        if (changed == "echo-cancellation")
            state.echoCancellation = true;
        if (changed == "noise-cancellation")
            state.noiseCancellation = true;
        if (changed == "agc")
            state.automaticGain = true;
        if (changed == "mic-mute")
            state.micMute = true;
        if (changed == "mic-boost")
            state.micBoost = true;
        if (changed == "mic-level")
            state.micLevel = -96;
        if (changed == "mic-preset")
            state.micPeqIndex = 2;
        if (changed == "speaker-level")
            state.speakerLevel = 6;
        if (changed == "speaker-preset")
            state.speakerEqIndex = 4;
        if (changed == "surface-mute")
            state.surfaceMute = true;
        if (changed == "db-meter")
            state.decibelMeter = true;
        // The state replaces the device's whole state, model included, which is why the model was
        // copied into it first.
        fleet[0].SetState(state);

        const Result result = Kivoip({"status", "--json", "127.0.4.10"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        const QJsonArray devices = QJsonDocument::fromJson(result.out.toUtf8()).array();
        // --json gives an array even for a single address, so a reader of the output needs no
        // special case for one device.
        QCOMPARE(devices.size(), 1);
        const QJsonObject settings = devices[0]["settings"].toObject();
        QCOMPARE(settings.value(setting), expected);
        // Every other setting stays at its default.
        const sim::DeviceState defaults;
        // Walks the settings that were reported, so the models need no lists of their own here;
        // settings a model lacks simply do not occur.
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (it.key() == setting)
                continue;
            const QJsonValue v = it.value();
            // A value passes when it equals one of the defaults of any kind. In the row that sets
            // speaker-level to 6, for example, the switches pass as false, mic-level as 0, and
            // mic-preset as "Normal".
            const bool isDefault = v == QJsonValue(false) || v == QJsonValue("Normal") ||
                                   v == QJsonValue("Flat") ||
                                   v == QJsonValue(int(defaults.micLevel)) ||
                                   v == QJsonValue(int(defaults.speakerLevel));
            QVERIFY2(isDefault, qPrintable(it.key() + " changed too"));
        }
        QCOMPARE(devices[0]["model"].toString(),
                 QString::fromStdString(std::string(sim::ModelName(sim::Model(model)))));
        QCOMPARE(devices[0]["modelCode"].toInt(), model);
        QCOMPARE(devices[0]["firmware"].toString(), QStringLiteral("1.07"));
        QCOMPARE(devices[0]["address"].toString(), QStringLiteral("127.0.4.10"));
    }

    // One device drops every query, one address has no device (port unreachable), one replies
    // too short; the one that answers is still reported, in order, and the exit code is 1.
    void statusOfFailingDevicesAmongAnsweringOnes()
    {
        Fleet fleet({SimDevice("127.0.4.20"),
                     SimDevice("127.0.4.21").Faults({Fault("status=drop")}),
                     SimDevice("127.0.4.23").Faults({Fault("status=short:6")}),
                     SimDevice("127.0.4.24", sim::Model::Flatvox)});
        // The same run twice, as text and as JSON, because failures take different places: text
        // output leaves the device out, JSON keeps an entry for it.
        for (const bool json : {false, true}) {
            QStringList arguments{"status",     "127.0.4.20", "127.0.4.21",
                                  "127.0.4.22", "127.0.4.23", "127.0.4.24"};
            if (json)
                arguments << "--json";
            const Result result = Kivoip(arguments);
            QVERIFY2(result.exitCode == 1, Describe(result));
            QCOMPARE(result.err.split('\n', Qt::SkipEmptyParts),
                     QStringList({"kivoip: 127.0.4.21: no reply (timed out)",
                                  "kivoip: 127.0.4.22: connection refused (port unreachable)",
                                  "kivoip: 127.0.4.23: no status reply (the device answered "
                                  "with something else)"}));
            if (!json) {
                QVERIFY2(result.out.startsWith("127.0.4.20  Overvox  firmware 1.07\n"),
                         Describe(result));
                QVERIFY2(result.out.contains("127.0.4.24  Flatvox  firmware 1.07\n"),
                         Describe(result));
                // The word occurs once in each device's heading, so two means that the failing
                // devices left no heading behind.
                QCOMPARE(result.out.count("firmware"), 2);
                continue;
            }
            const QJsonArray devices = QJsonDocument::fromJson(result.out.toUtf8()).array();
            // Five entries for five addresses. Failed devices keep their place in the array, which
            // lets a reader match entries to arguments by position.
            QCOMPARE(devices.size(), 5);
            QCOMPARE(devices[0]["model"].toString(), QStringLiteral("Overvox"));
            // Builds the whole expected error object. It is compared as an object, so a missing
            // key or an additional one fails as well as a wrong text.
            const auto error = [](const QString& code, const QString& message) {
                return QJsonObject{{"code", code}, {"message", message}};
            };
            QCOMPARE(devices[1]["error"].toObject(), error("timeout", "no reply (timed out)"));
            QCOMPARE(devices[2]["error"].toObject(),
                     error("refused", "connection refused (port unreachable)"));
            QCOMPARE(devices[3]["error"].toObject(),
                     error("no-status-reply",
                           "no status reply (the device answered with something else)"));
            QCOMPARE(devices[4]["model"].toString(), QStringLiteral("Flatvox"));
            QCOMPARE(devices[4]["address"].toString(), QStringLiteral("127.0.4.24"));
        }
    }

    // ---- set and identify ---------------------------------------------------------------------

    void setWritesTheSettingNamed_data()
    {
        // Rows cover the spellings an assignment may take and the one spelling that is reported
        // back. The expected state is stored as text and covers the whole device, so a setting
        // that also changed another one fails.
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("assignment");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("expectedState");
        using M = sim::Model;
        sim::DeviceState s;
        // The state is taken by value because the row's model is written into it before it becomes
        // text; the caller's copy stays as it was.
        auto row = [](const char* name, M model, const char* assignment, const char* reported,
                      sim::DeviceState state) {
            state.model = model;
            QTest::newRow(name) << int(model) << assignment << reported << StateText(state);
        };
        // Gives a default state with one change made to it, so that a row shows only the field it
        // is about.
        auto with = [](auto change) {
            sim::DeviceState s;
            change(s);
            return s;
        };
        row("echo on", M::Overvox, "echo-cancellation=on", "echo-cancellation=on",
            with([](auto& s) { s.echoCancellation = true; }));
        // Switch words are accepted in any of several forms, here TRUE, yes, 1 and enabled, and
        // reported as on. Levels lose their sign and unit in the report: "+6 dB" becomes 6.
        row("noise TRUE", M::Overvox, "noise-cancellation=TRUE", "noise-cancellation=on",
            with([](auto& s) { s.noiseCancellation = true; }));
        row("agc yes", M::Overvox, "agc=yes", "agc=on",
            with([](auto& s) { s.automaticGain = true; }));
        row("mute 1", M::Overvox, "mic-mute=1", "mic-mute=on",
            with([](auto& s) { s.micMute = true; }));
        row("boost enabled", M::Overvox, "mic-boost=enabled", "mic-boost=on",
            with([](auto& s) { s.micBoost = true; }));
        row("mic level lowest", M::Overvox, "mic-level=-96", "mic-level=-96",
            with([](auto& s) { s.micLevel = -96; }));
        row("mic level +6 dB", M::Overvox, "mic-level=+6 dB", "mic-level=6",
            with([](auto& s) { s.micLevel = 6; }));
        // Preset names match without regard to case, and dashes or underscores may stand for
        // spaces, which spares the user quoting in a shell. The report gives the name in its
        // proper form.
        row("mic preset any case", M::Overvox, "mic-preset=reverberant ROOM",
            "mic-preset=Reverberant Room", with([](auto& s) { s.micPeqIndex = 1; }));
        row("mic preset dashes", M::Overvox, "mic-preset=speech-enhancement",
            "mic-preset=Speech Enhancement", with([](auto& s) { s.micPeqIndex = 3; }));
        row("speaker level", M::OvervoxAmp, "speaker-level=-3dB", "speaker-level=-3",
            with([](auto& s) { s.speakerLevel = -3; }));
        row("speaker preset slash", M::OvervoxAmp, "speaker-preset=bass/treble_shelf",
            "speaker-preset=Bass/Treble Shelf", with([](auto& s) { s.speakerEqIndex = 3; }));
        row("surface mute", M::Flatvox, "surface-mute=on", "surface-mute=on",
            with([](auto& s) { s.surfaceMute = true; }));
        row("dB meter", M::Flatvox, "db-meter=on", "db-meter=on",
            with([](auto& s) { s.decibelMeter = true; }));
        // The row that switches off needs a device where the switch is on. The level of 5 is there
        // to show that an unrelated setting away from its default survives.
        sim::DeviceState loud;
        loud.micLevel = 5;
        row("switch off", M::Overvox, "agc=off", "agc=off", loud);
    }

    void setWritesTheSettingNamed()
    {
        QFETCH(int, model);
        QFETCH(QString, assignment);
        QFETCH(QString, reported);
        QFETCH(QString, expectedState);
        Fleet fleet({SimDevice("127.0.4.30", sim::Model(model))});
        sim::DeviceState start;
        start.model = sim::Model(model);
        // Only the last row starts from a changed state; it must match the state called "loud" in
        // the data, apart from the gain that the command turns off.
        if (assignment == "agc=off") {
            start.automaticGain = true;
            start.micLevel = 5;
        }
        fleet[0].SetState(start);
        const Result result = Kivoip({"set", "127.0.4.30", assignment});
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(result.out, "127.0.4.30: " + reported + "\n");
        // Checked on the device itself, so a program that printed the right line but sent the
        // wrong setting would be caught.
        QCOMPARE(StateText(fleet[0].State()), expectedState);
        // The setting, then the status query that confirms it; a setting of one model only is
        // sent after a status query has shown the device's model.
        const bool oneModelOnly = assignment.startsWith("speaker") ||
                                  assignment.startsWith("surface") ||
                                  assignment.startsWith("db-meter");
        // For example, agc=on costs two datagrams and speaker-level=-3dB three. A setting sent
        // twice would leave the state right but show in this count.
        QCOMPARE(fleet[0].Counters().received, uint64_t(oneModelOnly ? 3 : 2));
    }

    void setAppliesEverySettingToEveryDevice()
    {
        Fleet fleet({SimDevice("127.0.4.40", sim::Model::OvervoxAmp),
                     SimDevice("127.0.4.41", sim::Model::OvervoxAmp)});
        // Together these are the values Changed gives an AMP, written the way the program reports
        // them, so that each can serve as its own expected output line.
        const QStringList settings{"agc=on",
                                   "echo-cancellation=on",
                                   "noise-cancellation=on",
                                   "mic-mute=on",
                                   "mic-boost=on",
                                   "mic-level=-37",
                                   "mic-preset=Speech Enhancement",
                                   "speaker-level=4",
                                   "speaker-preset=Bass/Treble Shelf"};
        // One address stands before the settings and one after them. Arguments are told apart by
        // their form, and every setting goes to both devices wherever the address stands.
        const Result result =
            Kivoip(QStringList{"set", "127.0.4.40"} + settings + QStringList{"127.0.4.41"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        // Two devices with nine settings give 18 lines, grouped by device and, within a device, in
        // the order of the command line.
        QStringList expected;
        for (const char* device : {"127.0.4.40", "127.0.4.41"})
            for (const QString& setting : settings)
                expected << QString(device) + ": " + setting;
        QCOMPARE(result.out.split('\n', Qt::SkipEmptyParts), expected);
        // Nine settings applied to a device in its default state must give exactly the fully
        // changed one, with nothing missed and nothing else touched.
        for (size_t i = 0; i < 2; ++i)
            QCOMPARE(StateText(fleet[i].State()), StateText(Changed(sim::Model::OvervoxAmp)));
    }

    // The device stops at the setting it did not confirm; the other device gets them all.
    void setStopsAtTheFirstUnconfirmedSetting()
    {
        // The first device does not answer the mic-level request. That setting stands in the
        // middle of three, so one comes before the failure and one after it.
        Fleet fleet({SimDevice("127.0.4.50").Faults({Fault("mic-level=noreply")}),
                     SimDevice("127.0.4.51")});
        const Result result =
            Kivoip({"set", "127.0.4.50", "127.0.4.51", "agc=on", "mic-level=-10", "mic-boost=on"});
        QVERIFY2(result.exitCode == 1, Describe(result));
        // Two lines: the cause, then its consequence for the settings. The count of 1 is
        // mic-boost, which was still waiting when mic-level got no reply.
        QCOMPARE(result.err,
                 "kivoip: 127.0.4.50: no reply (timed out)\n"
                 "kivoip: 127.0.4.50: mic-level=-10 not confirmed; 1 later setting(s) not sent\n");
        // The agc setting sent before the failure is still confirmed and listed, by the status
        // query that follows, so the user knows how far the device got.
        QCOMPARE(result.out,
                 "127.0.4.50: agc=on\n"
                 "127.0.4.51: agc=on\n127.0.4.51: mic-level=-10\n127.0.4.51: mic-boost=on\n");
        // The device has the first setting and not the third. The second is left unasserted, as a
        // missing reply does not tell whether the setting was taken.
        QVERIFY(fleet[0].State().automaticGain);
        QVERIFY(!fleet[0].State().micBoost);
        QCOMPARE(fleet[0].Counters().received, uint64_t(3));  // agc, mic-level, the status query
        QVERIFY(fleet[1].State().micBoost);
    }

    // A reply to a setting proves nothing: only the status read back afterwards confirms it.
    // The device answers the agc frame as the row says; "ignore" leaves its state as it was.
    void setConfirmsOnlyWhatTheStatusShows_data()
    {
        // Each row gives the faults, the settings sent and both outputs in full. The faults on
        // "switch" hit agc, while mic-level goes through undisturbed and shows that one
        // unconfirmed setting does not hold back the next.
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QStringList two{"agc=on", "mic-level=-20"};
        const QString ignored =
            "kivoip: 127.0.4.55: agc=on not confirmed: the device reports agc=off\n";
        const QString both = "127.0.4.55: agc=on\n127.0.4.55: mic-level=-20\n";
        const QString level = "127.0.4.55: mic-level=-20\n";
        // When the status cannot be read, nothing can be confirmed: the cause is given once, then
        // each setting is named as not confirmed, even though the device may have taken it.
        const QString noStatus = "kivoip: 127.0.4.55: no status reply (the device answered with "
                                 "something else)\nkivoip: 127.0.4.55: agc=on not confirmed\n"
                                 "kivoip: 127.0.4.55: mic-level=-20 not confirmed\n";
        auto row = [](const char* name, QStringList faults, QStringList settings, QString out,
                      QString err) { QTest::newRow(name) << faults << settings << out << err; };
        // In this and the next four rows the device leaves its state as it was and only the reply
        // differs. The outcome must be the same each time, as the verdict comes from the status
        // and not from the reply.
        row("ignored, its echo as reply", {"switch=ignore"}, two, level, ignored);
        row("ignored, an empty reply", {"switch=ignore", "switch=empty"}, two, level, ignored);
        row("ignored, a one-byte reply", {"switch=ignore", "switch=short:1"}, two, level, ignored);
        row("ignored, a reply with a wrong byte", {"switch=ignore", "switch=wrong-code:0x5A"}, two,
            level, ignored);
        row("ignored, a copy of an earlier reply", {"switch=ignore", "switch=repeat"}, two, level,
            ignored);
        // The opposite case: the setting is applied but its reply is useless. It counts as
        // confirmed, so the run ends with 0 and without an error.
        row("applied, an empty reply", {"switch=empty"}, two, both, QString());
        row("applied, a copy of an earlier reply", {"switch=repeat"}, two, both, QString());
        row("status answered with the last echo", {"status=repeat"}, two, QString(), noStatus);
        row("status answered short", {"status=short:10"}, two, QString(), noStatus);
        // The speaker setting is refused because of the model, yet the two others are still sent
        // and confirmed. The run fails with 1 although the device did all it could.
        row("a setting the model does not have", {}, two + QStringList{"speaker-level=-3"}, both,
            "kivoip: 127.0.4.55: speaker-level: the Overvox has no speaker\n");
    }

    void setConfirmsOnlyWhatTheStatusShows()
    {
        QFETCH(QStringList, faults);
        QFETCH(QStringList, settings);
        QFETCH(QString, out);
        QFETCH(QString, err);
        Fleet fleet({SimDevice("127.0.4.55")});
        // The faults are added in the row's order. Some rows need two on the same request: one to
        // ignore the setting and one to shape the reply.
        for (const QString& fault : faults)
            fleet[0].AddFault(Fault(qPrintable(fault)));
        const Result result = Kivoip(QStringList{"set", "127.0.4.55"} + settings);
        // An empty error text in the row means success, so the rows need no exit code of their
        // own.
        QVERIFY2(result.exitCode == (err.isEmpty() ? 0 : 1), Describe(result));
        QCOMPARE(result.out, out);
        QCOMPARE(result.err, err);
    }

    // Of nine settings restored the device takes seven: those seven are listed, the two others
    // are named as not confirmed, and the exit status says so.
    void restoreConfirmsOnlyWhatTheStatusShows()
    {
        // The number in "switch:2" picks the second switch request, which is noise-cancellation as
        // restore sends it. Should the order of sending change, another setting would be ignored
        // and the expected text below would no longer fit.
        Fleet fleet({SimDevice("127.0.4.56", sim::Model::OvervoxAmp)
                         .Faults({Fault("switch:2=ignore"), Fault("mic-peq=ignore")}),
                     SimDevice("127.0.4.57", sim::Model::OvervoxAmp)});
        // The second device only supplies the backup. Its values all differ from the defaults of
        // the first, so an ignored setting is bound to show as a difference.
        fleet[1].SetState(Changed(sim::Model::OvervoxAmp));
        const Result backup = Kivoip({"backup", "127.0.4.57"});
        QVERIFY2(backup.exitCode == 0, Describe(backup));
        const Result result = Kivoip({"restore", "127.0.4.56"}, backup.out.toUtf8());
        QVERIFY2(result.exitCode == 1, Describe(result));
        // An AMP has nine settings and two are ignored, which leaves seven confirmed lines.
        QCOMPARE(result.out.count('\n'), 7);
        QCOMPARE(
            result.err,
            "kivoip: 127.0.4.56: noise-cancellation=on not confirmed: the device reports "
            "noise-cancellation=off\n"
            "kivoip: 127.0.4.56: mic-preset=Speech Enhancement not confirmed: the device reports "
            "mic-preset=Normal\n");
    }

    void identifyBlinksEveryDevice()
    {
        // Two models, as identify is not tied to one. The simulator counts blinks, so the test
        // sees the effect on the device and not only the program's report.
        Fleet fleet({SimDevice("127.0.4.60"), SimDevice("127.0.4.61", sim::Model::Flatvox)});
        Result result = Kivoip({"identify", "127.0.4.60", "127.0.4.61"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(fleet[0].LedBlinks(), 1);
        QCOMPARE(fleet[1].LedBlinks(), 1);
        QCOMPARE(result.out, "127.0.4.60: identify sent; the device answered\n"
                             "127.0.4.61: identify sent; the device answered\n");

        // From here on the second device refuses datagrams. The first must still blink, which
        // takes its count from 1 to 2: one unreachable device does not stop the command for the
        // rest.
        fleet[1].SetListening(false);
        result = Kivoip({"identify", "127.0.4.60", "127.0.4.61"});
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(fleet[0].LedBlinks(), 2);
        QCOMPARE(result.err, "kivoip: 127.0.4.61: connection refused (port unreachable)\n");
    }

    // What counts as the device's answer to Identify, after a status query has been answered.
    void identifyTakesOnlyItsOwnAnswer_data()
    {
        // The single fault applies to the reply to Identify, and an empty error column means
        // success.
        QTest::addColumn<QString>("fault");  // on the Identify's reply
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // Its previous reply, a status reply to an earlier request, is no answer to Identify.
        QTest::newRow("the previous status reply")
            << "identify=repeat" << QString() << "kivoip: 127.0.4.62: no reply (timed out)\n";
        // Identify waits as long as the status query does.
        QTest::newRow("an answer after 1.5 s") << "identify=delay:1500"
                                               << "127.0.4.62: identify sent; the device answered\n"
                                               << QString();
    }

    void identifyTakesOnlyItsOwnAnswer()
    {
        QFETCH(QString, fault);
        QFETCH(QString, out);
        QFETCH(QString, err);
        Fleet fleet({SimDevice("127.0.4.62")});
        // This run must come before the fault is added. It leaves the device with a status reply
        // as its latest one, which is what "repeat" sends again when Identify arrives.
        QVERIFY(Kivoip({"status", "127.0.4.62"}).exitCode == 0);
        fleet[0].AddFault(Fault(qPrintable(fault)));
        const Result result = Kivoip({"identify", "127.0.4.62"});
        QVERIFY2(result.exitCode == (err.isEmpty() ? 0 : 1), Describe(result));
        QCOMPARE(result.out, out);
        QCOMPARE(result.err, err);
    }

    // ---- backup and restore -------------------------------------------------------------------

    void backupThenRestoreCopiesEverySetting_data()
    {
        // One row for each model, because the set of settings in a backup depends on it.
        QTest::addColumn<int>("model");
        QTest::newRow("Overvox") << int(sim::Model::Overvox);
        QTest::newRow("Overvox_AMP") << int(sim::Model::OvervoxAmp);
        QTest::newRow("Flatvox") << int(sim::Model::Flatvox);
    }

    void backupThenRestoreCopiesEverySetting()
    {
        QFETCH(int, model);
        // Both devices are of the row's model, one fully changed and one at its defaults, so
        // whatever the second ends up with must have come through the backup.
        Fleet fleet({SimDevice("127.0.4.70", sim::Model(model)),
                     SimDevice("127.0.4.71", sim::Model(model))});
        fleet[0].SetState(Changed(sim::Model(model)));

        const Result backup = Kivoip({"backup", "127.0.4.70"});
        QVERIFY2(backup.exitCode == 0, Describe(backup));
        const QJsonObject saved = QJsonDocument::fromJson(backup.out.toUtf8()).object();
        QCOMPARE(saved["address"].toString(), QStringLiteral("127.0.4.70"));
        QCOMPARE(saved["modelCode"].toInt(), model);
        // Every model has five switches, a microphone level and a microphone preset, which makes
        // 7. The AMP adds speaker level and preset, the Flatvox surface mute and the dB meter,
        // which makes 9.
        const int expectedSettings = model == int(sim::Model::Overvox) ? 7 : 9;
        QCOMPARE(saved["settings"].toObject().size(), expectedSettings);

        // The document goes in exactly as backup printed it, which is how a shell pipe between the
        // two commands would work.
        const Result restore = Kivoip({"restore", "127.0.4.71"}, backup.out.toUtf8());
        QVERIFY2(restore.exitCode == 0, Describe(restore));
        QCOMPARE(restore.out.count('\n'), expectedSettings);
        // And the status read back; a backup with settings of one model only is sent after a
        // status query has shown the device's model.
        const int statusQueries = model == int(sim::Model::Overvox) ? 1 : 2;
        // An Overvox receives 7 settings and 1 query, 8 datagrams; the two other models 9 settings
        // and 2 queries, 11.
        QCOMPARE(fleet[1].Counters().received, uint64_t(expectedSettings + statusQueries));
        QCOMPARE(StateText(fleet[1].State()), StateText(fleet[0].State()));
    }

    // A setting the device reported outside the lists is saved as null and left alone.
    void restoreLeavesUnknownValuesAlone()
    {
        Fleet fleet({SimDevice("127.0.4.75", sim::Model::OvervoxAmp)});
        // The null stands at a setting that only one model has, next to an ordinary one that must
        // still be applied.
        const QByteArray backup = R"({"settings": {"speaker-preset": null, "mic-level": -12}})";
        const Result result = Kivoip({"restore", "127.0.4.75"}, backup);
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(result.out, "127.0.4.75: speaker-preset left as it is (not known in the backup)\n"
                             "127.0.4.75: mic-level=-12\n");
        QCOMPARE(int(fleet[0].State().micLevel), -12);
        // One setting and the status query that confirms it. As the speaker preset is not sent, no
        // query for the model is needed first; that would make 3.
        QCOMPARE(fleet[0].Counters().received, uint64_t(2));
    }

    void backupOfSilentDeviceWritesNothing()
    {
        // The device receives the status query and never answers, so backup has nothing to save.
        Fleet fleet({SimDevice("127.0.4.76").Faults({Fault("status=drop")})});
        const Result result = Kivoip({"backup", "127.0.4.76"});
        QCOMPARE(result.exitCode, 1);
        // Standard output must stay empty, as it is usually redirected to a file: half a document
        // there could pass for a backup.
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err, "kivoip: 127.0.4.76: no reply (timed out)\n");
    }

    // A firmware version of control characters makes a reply no status reply: nothing of it
    // reaches the terminal, as text or as JSON.
    void statusOfControlCharactersIsNoStatus()
    {
        Fleet fleet({SimDevice("127.0.4.12")});
        sim::DeviceState state;
        // The first is the escape sequence that clears a terminal's screen; the second mixes a
        // tab, a newline and a backslash, which JSON would have to escape. Both are four
        // characters long, so they are turned down for what they contain and not for their length.
        for (const char* version : {"\x1b[2J", "1\t\n\\"}) {
            state.version = version;
            fleet[0].SetState(state);
            for (const QStringList& arguments : {QStringList{"status", "127.0.4.12"},
                                                 QStringList{"status", "127.0.4.12", "--json"}}) {
                const Result result = Kivoip(arguments);
                QVERIFY2(result.exitCode == 1, Describe(result));
                QVERIFY2(result.err.contains("kivoip: 127.0.4.12: no status reply"),
                         Describe(result));
                // Both streams are searched for the raw text, since an error message that quoted
                // the version would do the same harm as a result that did.
                QVERIFY2(!(result.out + result.err).contains(QString::fromLatin1(version)),
                         Describe(result));
            }
        }
    }

    // C1 controls as C0 ones: a raw byte 0x80 to 0x9F, or U+0080 to U+009F in UTF-8, is shown as
    // \xNN, in results and in error lines; any other byte that is no UTF-8 too. UTF-8 whose
    // continuation bytes lie in 0x80 to 0x9F is text, and passes.
    void c1ControlsAreEscaped_data()
    {
        // Rows bring the control characters in by each way open to them: the device's version, a
        // host name, a value on the command line and a key in a backup.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("version");  // the four bytes the device reports
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("shown");  // a line of standard output or error
        auto row = [](const char* name, QStringList arguments, QByteArray version, QByteArray input,
                      int exitCode, QString shown) {
            QTest::newRow(name) << arguments << version << input << exitCode << shown;
        };
        // "\233" is the byte 0x9B; "\u009b" the character, two bytes of UTF-8. A version of
        // them is no status reply: the device's failure, without its bytes.
        const QStringList status{"status", "127.0.4.13"};
        const QString noStatus = "kivoip: 127.0.4.13: no status reply";
        // The byte 0x9B alone is the one-byte form of the sequence start ESC [, so with "2J" it
        // could clear a screen just as the longer form does.
        row("raw CSI", status, "\2332J ", {}, 1, noStatus);
        row("U+009B", status, "\u009b2J", {}, 1, noStatus);
        // Octal 351 is the byte 0xE9, a letter in Latin-1. In UTF-8 it opens a three-byte
        // sequence, and nothing follows it here.
        row("Latin-1, no UTF-8", status, "1.0\351", {}, 1, noStatus);
        row("U+0085 in a host name", {"status", "1\u00850.invalid"}, "1.07", {}, 1,
            "kivoip: 1\\x850.invalid: neither an IPv4 address nor a known host name");
        // U+011B is the two bytes C4 9B in UTF-8. Its second byte lies in the C1 range, so
        // escaping byte by byte would tear the letter apart; decoding first keeps it whole.
        row("UTF-8 with C1-range continuation bytes in a host name", {"status", "\u011b1.invalid"},
            "1.07", {}, 1,
            "kivoip: \u011b1.invalid: neither an IPv4 address nor a known host name");
        row("a backup's key", {"restore", "127.0.4.13"}, "1.07",
            R"({"settings": {"agc": true, "\u009b2J": 1}})", 2,
            "kivoip: unknown setting '\\x9b2J' in the backup\n");
        row("a value on the command line", {"set", "127.0.4.13", "agc=\u009b2J"}, "1.07", {}, 2,
            "kivoip: agc: '\\x9b2J' is not on or off\n");
        row("a host name", {"status", "\u009b2J.invalid"}, "1.07", {}, 1,
            "kivoip: \\x9b2J.invalid: neither an IPv4 address nor a known host name");
    }

    void c1ControlsAreEscaped()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, shown);
        // The builder converts to a plain DeviceConfig here, so that fields can be set directly.
        // The version goes in as raw bytes, valid UTF-8 or not.
        sim::DeviceConfig device = SimDevice("127.0.4.13");
        device.state.version = version.toStdString();
        Fleet fleet({device});
        const Result result = Kivoip(arguments, input);
        QVERIFY2(result.exitCode == exitCode, Describe(result));
        // Results and errors are searched together, because the rows differ in the stream their
        // text belongs to.
        QVERIFY2((result.out + result.err).contains(shown), Describe(result));
        // No C1 control goes out, as a byte or as a character.
        for (const QChar c : result.out + result.err)
            QVERIFY2(c.unicode() < 0x80 || c.unicode() > 0x9F, Describe(result));
    }

    // A firmware version that is not printable ASCII makes a reply no status reply, for backup
    // as for status: no document is written of it.
    void firmwareTextOutsideAsciiIsNoStatus_data()
    {
        // Two kinds of bytes outside ASCII, each read by status --json and by backup, as both put
        // the firmware text into a document.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("version");
        const QStringList status{"status", "127.0.4.14", "--json"};
        const QStringList backup{"backup", "127.0.4.14"};
        QTest::newRow("status, UTF-8") << status << QByteArray("1.\u00e9");
        QTest::newRow("backup, UTF-8") << backup << QByteArray("1.\u00e9");
        QTest::newRow("status, no UTF-8") << status << QByteArray("1.0\351");
        QTest::newRow("backup, no UTF-8") << backup << QByteArray("1.0\351");
    }

    void firmwareTextOutsideAsciiIsNoStatus()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, version);
        sim::DeviceConfig device = SimDevice("127.0.4.14");
        device.state.version = version.toStdString();
        Fleet fleet({device});
        const Result result = Kivoip(arguments);
        QVERIFY2(result.exitCode == 1, Describe(result));
        QVERIFY2(result.err.contains("kivoip: 127.0.4.14: no status reply"), Describe(result));
        // The commands fail differently on standard output. The status array still has an entry
        // for the device, whose firmware reads as null, while backup writes nothing whatever.
        if (arguments.contains("--json"))
            QVERIFY2(QJsonDocument::fromJson(result.out.toUtf8())
                         .array()[0]
                         .toObject()["firmware"]
                         .isNull(),
                     Describe(result));
        else
            QCOMPARE(result.out, QString());
    }

    // A level that restore could not apply makes no backup.
    void backupRefusesALevelOutOfRange()
    {
        Fleet fleet({SimDevice("127.0.4.77", sim::Model::OvervoxAmp)});
        sim::DeviceState state;
        state.model = sim::Model::OvervoxAmp;
        // 20 lies well above the highest level of 6 dB. The simulator reports it as it stands, and
        // restore would later turn such a value down, so the backup stops here instead.
        state.speakerLevel = 20;
        fleet[0].SetState(state);
        const Result result = Kivoip({"backup", "127.0.4.77"});
        // Exit code 1 and not 2: the arguments are in order, and it is what the device reports
        // that cannot be used.
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err,
                 "kivoip: 127.0.4.77: the device reports speaker-level 20 dB, outside -96..6 dB; "
                 "no backup written\n");
    }

    // ---- bad arguments ------------------------------------------------------------------------

    void badArgumentsSendNothing_data()
    {
        // The message column holds only the beginning of the expected error, so long lists of
        // settings or a usage text need not be repeated in full.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        const QString d = "127.0.4.80";
        auto row = [](const char* name, QStringList arguments, QString message,
                      QByteArray input = {}) {
            QTest::newRow(name) << arguments << input << message;
        };
        // A bare call is the one row answered by the usage overview rather than by an error line,
        // and the test body makes an exception for it.
        row("no command", {}, "Usage: kivoip COMMAND");
        row("unknown command", {"reboot", d}, "kivoip: unknown command 'reboot'");
        row("status without address", {"status"}, "kivoip: no device address given");
        row("unknown option", {"status", d, "--yaml"}, "kivoip: unknown option '--yaml'");
        row("set without setting", {"set", d}, "kivoip: no SETTING=VALUE given");
        row("set without address", {"set", "agc=on"}, "kivoip: no device address given");
        row("unknown setting", {"set", d, "gain=3"},
            "kivoip: unknown setting 'gain' (settings: echo-cancellation,");
        row("switch word", {"set", d, "agc=maybe"}, "kivoip: agc: 'maybe' is not on or off");
        // The levels just outside the range: 7 is one above the highest and -97 one below the
        // lowest.
        row("level too high", {"set", d, "mic-level=7"},
            "kivoip: mic-level: '7' is outside -96..6 dB");
        row("level too low", {"set", d, "speaker-level=-97"},
            "kivoip: speaker-level: '-97' is outside -96..6 dB");
        row("level not a number", {"set", d, "mic-level=loud"},
            "kivoip: mic-level: 'loud' is not a level in dB");
        row("unknown preset", {"set", d, "speaker-preset=Normal"},
            "kivoip: speaker-preset: 'Normal' is not a preset (Flat, Bass Shelf, Treble Shelf, "
            "Bass/Treble Shelf, Speech Enhance)");
        // The first setting is valid but must not be sent either. All arguments are judged before
        // the first datagram, so a typing error cannot leave a device half configured.
        row("bad setting after good", {"set", d, "agc=on", "mic-boost=2"},
            "kivoip: mic-boost: '2' is not on or off");
        // A repeated setting is refused rather than letting the last one win, even though another
        // setting stands between the two.
        row("setting twice", {"set", d, "agc=on", "mic-level=-3", "agc=off"},
            "kivoip: agc is named twice");
        row("backup of two", {"backup", d, "127.0.4.81"},
            "kivoip: give exactly one device address (or --json for several)");
        row("restore not JSON", {"restore", d}, "kivoip: standard input is not JSON", "agc=on");
        row("restore no settings", {"restore", d},
            "kivoip: standard input holds no \"settings\" object", "[1, 2]");
        // A single unknown key refuses the whole backup, although the agc beside it could have
        // been restored.
        row("restore unknown key", {"restore", d}, "kivoip: unknown setting 'volume' in the backup",
            R"({"settings": {"agc": true, "volume": 3}})");
        row("restore level range", {"restore", d}, "kivoip: mic-level: 12 is outside -96..6 dB",
            R"({"settings": {"agc": true, "mic-level": 12}})");
        row("restore wrong type", {"restore", d}, "kivoip: agc: the value must be true or false",
            R"({"settings": {"agc": "on"}})");
        row("restore empty", {"restore", d}, "kivoip: the backup holds no setting to restore",
            R"({"settings": {}})");
        // 1 << 20 is 1,048,576 bytes, so this is one byte over the limit. The content is blanks,
        // which are no JSON document either; the message shows that the size is judged first.
        row("restore endless input", {"restore", d}, "kivoip: standard input is larger than 1 MiB",
            QByteArray((1 << 20) + 1, ' '));
        row("flash without file", {"flash", d},
            "kivoip: give one or more device addresses and then the firmware file");
        // The file f.ldr does not exist. The complaint about --jobs shows that the options are
        // judged before the file is looked at; the same holds for the rows below that use this
        // name.
        row("jobs zero", {"flash", d, "f.ldr", "--jobs", "0"},
            "kivoip: --jobs needs a whole number from 1 to 64, not '0'");
        // The value is attached with an equals sign here and stands apart in the row above; both
        // forms reach the same check.
        row("jobs word", {"flash", d, "f.ldr", "--jobs=many"},
            "kivoip: --jobs needs a whole number from 1 to 64, not 'many'");
        row("jobs missing value", {"flash", d, "f.ldr", "--jobs"},
            "kivoip: option '--jobs' needs a value");
        row("verify takes no value", {"flash", d, "f.ldr", "--verify=yes"},
            "kivoip: option '--verify' takes no value");
        row("verify timeout alone", {"flash", d, "f.ldr", "--verify-timeout", "5"},
            "kivoip: --verify-timeout goes with --verify");
        row("list with address", {"list", d}, "kivoip: list takes no addresses");
        row("list timeout", {"list", "--timeout", "-1"},
            "kivoip: --timeout needs a whole number from 1 to 3600, not '-1'");
    }

    void badArgumentsSendNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        // Two devices, because one row names both addresses. Both listen, so a datagram sent by
        // mistake would be counted and not lost.
        Fleet fleet({SimDevice("127.0.4.80"), SimDevice("127.0.4.81")});
        const Result result = Kivoip(arguments, input);
        // Exit code 2 is for a wrong command line or wrong input, 1 for a device, file or output
        // that failed.
        QVERIFY2(result.exitCode == 2, Describe(result));
        QVERIFY2(result.err.startsWith(message), Describe(result));
        // Every line in the one shape of errors, but the overview of a bare 'kivoip'.
        if (!message.startsWith("Usage:"))
            for (const QString& line : result.err.split('\n', Qt::SkipEmptyParts))
                QVERIFY2(line.startsWith("kivoip: "), Describe(result));
        QCOMPARE(result.out, QString());
        // The devices' own counters are the proof that nothing was sent; a query would count as
        // much as a setting.
        QCOMPARE(fleet[0].Counters().received, uint64_t(0));
        QCOMPARE(fleet[1].Counters().received, uint64_t(0));
    }

    void helpForEveryCommand()
    {
        const Result overview = Kivoip({"--help"});
        QCOMPARE(overview.exitCode, 0);
        for (const char* command :
             {"list", "status", "set", "identify", "backup", "restore", "flash"}) {
            // In the overview a command stands at the start of its line, indented by two blanks.
            // The pattern asks for that, so a mention in running text does not count.
            QVERIFY2(overview.out.contains(QStringLiteral("\n  %1 ").arg(command)), command);
            // Three ways to ask for the same help. In the third an address is given as well, and
            // no device is simulated there: were the command carried out, it would fail, so exit
            // code 0 shows that help takes precedence.
            for (const QStringList& asked :
                 {QStringList{command, "--help"}, QStringList{"help", command},
                  QStringList{command, "127.0.4.90", "-h"}}) {
                const Result help = Kivoip(asked);
                QCOMPARE(help.exitCode, 0);
                QVERIFY2(help.out.startsWith(QStringLiteral("Usage: kivoip %1").arg(command)),
                         qPrintable(help.out));
                // Every command's help has to explain its exit codes, since scripts depend on
                // them.
                QVERIFY2(help.out.contains("Exit status:"), command);
            }
        }
        const Result version = Kivoip({"--version"});
        QCOMPARE(version.exitCode, 0);
        QVERIFY(version.out.startsWith("kivoip "));
    }

    // set's help lists the settings by hand: it names each by the key the command takes, and
    // each preset by its name.
    void setHelpNamesEverySetting()
    {
        const Result help = Kivoip({"set", "--help"});
        // Goes through the program's own table, so a setting added there fails this test until the
        // help names it too.
        for (const device::SettingFacts& facts : device::Settings()) {
            // White space is required on both sides, so a key found only as part of a longer word
            // or inside an example such as agc=on does not count. The key is escaped so that it is
            // matched literally.
            const QRegularExpression named(
                QStringLiteral("\\s%1\\s").arg(QRegularExpression::escape(facts.key)));
            QVERIFY2(help.out.contains(named), facts.key);
            // The kind is part of the loop's condition, so the body runs only for presets. The
            // highest value is itself a valid index, hence the <=.
            for (int i = 0;
                 facts.kind == device::ValueKind::Preset && i <= device::MaxValue(facts.id); ++i)
                QVERIFY2(help.out.contains(device::PresetName(facts.id, i)),
                         device::PresetName(facts.id, i));
        }
    }

    // ---- flash --------------------------------------------------------------------------------

    // Eight devices updated at once, each with the image byte for byte; the updates overlap.
    void flashEightDevicesAtOnce()
    {
        std::vector<sim::DeviceConfig> devices;
        QStringList addresses;
        for (int i = 0; i < 8; ++i) {
            addresses << QStringLiteral("127.0.5.%1").arg(10 + i);
            // Runs through the model codes 8, 9 and 10 in turn, so the eight devices get 8, 9, 10,
            // 8, 9, 10, 8 and 9.
            devices.push_back(SimDevice(qPrintable(addresses.last()), sim::Model(8 + i % 3)));
        }
        Fleet fleet(devices);
        // 25,037 bytes. Blocks carry 100 bytes, so this makes 250 full blocks and a tail of 37,
        // long enough for eight updates to overlap.
        const QByteArray image = RandomImage(25 * 1000 + 37);
        const QString file = WriteFile(dir_, "KivoIP Overvox D2.ldr", image);

        // Three models, one file: --force.
        const Result result =
            Kivoip(QStringList{"flash"} + addresses + QStringList{file, "--jobs", "8", "--force"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(ErrorLines(result), QString());
        // Each device is checked by itself: the complete image, its result on standard output, and
        // its progress on standard error only, so that redirected results stay short.
        for (size_t i = 0; i < 8; ++i) {
            QVERIFY(fleet[i].ImageComplete());
            QVERIFY2(Image(fleet[i]) == image, qPrintable(addresses[int(i)]));
            QVERIFY(result.out.contains(addresses[int(i)] + ": Firmware update successful\n"));
            // Progress goes to standard error.
            QVERIFY(result.err.contains(addresses[int(i)] + ": 100%\n"));
            QVERIFY(!result.out.contains(addresses[int(i)] + ": 100%"));
        }
        QVERIFY(result.out.endsWith("8 of 8 devices updated\n"));
        // Each device's lines together, in command-line order, however the updates overlapped.
        QStringList order;
        // Notes an address only when it differs from the one before. Lines kept together give each
        // address once; mixed lines would bring an address back and make the list longer than
        // eight.
        for (const QString& line : result.err.split('\n', Qt::SkipEmptyParts)) {
            const QString address = line.section(':', 0, 0);
            if (addresses.contains(address) && (order.isEmpty() || order.last() != address))
                order << address;
        }
        QCOMPARE(order, addresses);

        // Every device had started before any had finished.
        std::vector<std::chrono::system_clock::time_point> firsts, lasts;
        // A device's log runs in time order, so its first and last entries mark the beginning and
        // the end of its update.
        for (size_t i = 0; i < 8; ++i) {
            const auto log = fleet[i].Log();
            firsts.push_back(log.front().time);
            lasts.push_back(log.back().time);
        }
        // The latest beginning must come before the earliest end. Only then was there a moment
        // when all eight updates were under way; comparing neighbours in pairs would not prove
        // that.
        QVERIFY(*std::ranges::max_element(firsts) < *std::ranges::min_element(lasts));
    }

    // On a terminal each device gets a bar, redrawn in place; the results follow the bars.
    void flashDrawsBarsOnATerminal()
    {
        // The program draws bars only on a terminal, and a pipe from QProcess is none. script runs
        // the command on a pseudo-terminal and passes on what appears there.
        const QString script = QStandardPaths::findExecutable("script");
        if (script.isEmpty())
            QSKIP("needs script(1) for a pseudo-terminal");
        // One slow block keeps the update going for a few redraws.
        Fleet fleet({SimDevice("127.0.5.25").Faults({Fault("block:100=delay:700")}),
                     SimDevice("127.0.5.26", sim::Model::OvervoxAmp)});
        // 15,000 bytes make 150 blocks, so the hundredth, which the fault delays, does exist and
        // falls in the middle of the transfer.
        const QString file = WriteFile(dir_, "bars.ldr", RandomImage(15000));
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Set explicitly, as a test run may have no terminal type in its environment, or one that
        // cannot move the cursor.
        environment.insert("TERM", "xterm");
        process.setProcessEnvironment(environment);
        // -q leaves out script's own messages, -e hands on the exit code of the command and -c
        // names it; /dev/null takes the recording. The command goes through a shell, so the paths
        // are quoted in case they contain blanks.
        process.start(script,
                      {"-qec",
                       QStringLiteral("'%1' flash 127.0.5.25 127.0.5.26 '%2' --jobs 2 --force")
                           .arg(KIVOIP_PATH, file),
                       "/dev/null"});
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 0);
        // The terminal turns each newline into a carriage return and a newline. Removing the
        // returns lets the expected texts below be written with plain newlines. Both streams of
        // the program arrive here, since both end in the one terminal.
        const QString out = QString::fromUtf8(process.readAllStandardOutput()).remove('\r');
        // The sequence moves the cursor up two lines, one for each device, which is how the bars
        // are redrawn in place.
        QVERIFY2(out.contains("\033[2A"), qPrintable(out));
        // The finished line: \033[K clears what an earlier, longer line may have left, and the
        // full bar is 30 characters wide.
        for (const char* address : {"127.0.5.25", "127.0.5.26"})
            QVERIFY2(
                out.contains(QStringLiteral("\033[K%1      [%2] 100%  Firmware update successful\n")
                                 .arg(address, QString(30, '#'))),
                qPrintable(out));
        QVERIFY2(out.endsWith("127.0.5.25: Firmware update successful\n127.0.5.26: Firmware update "
                              "successful\n2 of 2 devices updated\n"),
                 qPrintable(out));
        // The plain progress lines used when there is no terminal must not appear beside the bars.
        QVERIFY(!out.contains("127.0.5.25: 10%"));
    }

    // Without --jobs the devices go one after the other, with the same frames.
    void flashOneAtATimeByDefault()
    {
        Fleet fleet({SimDevice("127.0.5.20"), SimDevice("127.0.5.21")});
        const QByteArray image = RandomImage(1000);  // whole blocks only, no tail
        const Result result = Kivoip(
            {"flash", "127.0.5.20", "127.0.5.21", WriteFile(dir_, "even.ldr", image), "--force"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(Image(fleet[0]), image);
        QCOMPARE(Image(fleet[1]), image);
        // The first device's last datagram comes before the second one's first: the updates do not
        // overlap, the reverse of the check made for eight devices at once.
        QVERIFY(fleet[0].Log().back().time < fleet[1].Log().front().time);
        // Setup, upload, ten blocks, copy, reset.
        QCOMPARE(fleet[0].Counters().received, uint64_t(14));
    }

    void flashVerifyComparesVersions()
    {
        // One device comes back with a new version. The other has no version for after the reset
        // and so keeps 1.07, as if the update had not taken hold.
        sim::DeviceConfig updates = SimDevice("127.0.5.30");
        updates.versionAfterReset = "1.08";
        sim::DeviceConfig staysOld = SimDevice("127.0.5.31", sim::Model::Flatvox);
        Fleet fleet({updates, staysOld});
        const QString file = WriteFile(dir_, "verify.ldr", RandomImage(4321));

        const Result both = Kivoip(
            {"flash", "--verify", "127.0.5.30", "127.0.5.31", file, "--jobs", "2", "--force"});
        // One unverified device among two is enough for exit code 1, although the other succeeded.
        QVERIFY2(both.exitCode == 1, Describe(both));
        QVERIFY2(both.out.contains(
                     "127.0.5.30: Firmware update verified: firmware before 1.07, after 1.08\n"),
                 Describe(both));
        // An unchanged version counts as not verified: the program cannot tell from it that the
        // new firmware is running.
        QCOMPARE(ErrorLines(both), "kivoip: 127.0.5.31: Firmware update not verified: firmware "
                                   "before 1.07, after 1.07 (unchanged)\n");
        QVERIFY(both.out.endsWith("1 of 2 devices updated\n"));
        // The second device did receive the whole image. The verdict rests on the version it
        // reports, not on the transfer.
        QVERIFY(fleet[1].ImageComplete());

        // The next run has to read 1.08 as the version before, which it can only learn by asking
        // the device again.
        fleet[0].SetVersionAfterReset("1.09");
        const Result updated = Kivoip({"flash", "127.0.5.30", file, "--verify", "--force"});
        QVERIFY2(updated.exitCode == 0, Describe(updated));
        QVERIFY(updated.out.contains(
            "127.0.5.30: Firmware update verified: firmware before 1.08, after 1.09\n"));
    }

    // The device is silent for its first three queries after the reset, then answers.
    void flashVerifyWaitsForTheRestart()
    {
        // The first status query reads the version before the update and is answered. Numbers 2, 3
        // and 4 come after the reset and are dropped, so the fifth is the first to bring the new
        // version.
        sim::DeviceConfig slow =
            SimDevice("127.0.5.40", sim::Model::OvervoxAmp)
                .Faults({Fault("status:2=drop"), Fault("status:3=drop"), Fault("status:4=drop")});
        slow.versionAfterReset = "1.10";
        Fleet fleet({slow});
        const Result result =
            Kivoip({"flash", "127.0.5.40",
                    WriteFile(dir_, "KivoIP Overvox_AMP D1.10.ldr", RandomImage(250)), "--verify",
                    "--verify-timeout", "10"});
        QVERIFY2(result.exitCode == 0, Describe(result));
        QVERIFY(result.out.contains(
            "127.0.5.40: Firmware update verified: firmware before 1.07, after 1.10\n"));
        // Every datagram has one reply except the three dropped queries. A difference of 3 shows
        // that all three faults were met, so the program did keep asking.
        QCOMPARE(fleet[0].Counters().received - fleet[0].Counters().sent, uint64_t(3));
    }

    void flashVerifyGivesUpOnASilentDevice()
    {
        // The four faults have to cover every query made in the two seconds allowed. If the
        // program asked more often, a fifth query would be answered with 1.10 and the update would
        // count as verified.
        sim::DeviceConfig silent = SimDevice("127.0.5.45")
                                       .Faults({Fault("status:2=drop"), Fault("status:3=drop"),
                                                Fault("status:4=drop"), Fault("status:5=drop")});
        silent.versionAfterReset = "1.10";
        Fleet fleet({silent});
        QElapsedTimer timer;
        timer.start();
        const Result result = Kivoip({"flash", "127.0.5.45",
                                      WriteFile(dir_, "KivoIP Overvox D1.10.ldr", RandomImage(250)),
                                      "--verify", "--verify-timeout", "2"});
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(ErrorLines(result),
                 "kivoip: 127.0.5.45: Firmware update not verified: no status "
                 "reply within 2 s after the DSP reset (firmware before: 1.07)\n");
        // An upper bound for the whole run, transfer included. It shows that the wait ends with
        // the two seconds asked for and is not stretched by a query still under way.
        QVERIFY(timer.elapsed() < 8000);
        // Said once, the verdict: nothing before it calls the update a success.
        QVERIFY2(!(result.out + result.err).contains("successful"), Describe(result));
        // The progress line says only that the firmware was sent, as the outcome is still open at
        // that point.
        QVERIFY2(result.err.contains("127.0.5.45: Firmware sent; verifying after the restart\n"),
                 Describe(result));
        QCOMPARE(result.err.count("not verified"), 1);
    }

    // After the reset only a status reply of the same model with a four-character version
    // counts; a late copy of the reset's acknowledgement or a garbled version is no answer.
    void flashVerifyTakesOnlyAStatusReply_data()
    {
        // The version column is what the device reports after the reset. Before it the version is
        // 1.07, so a valid reply with 1.08 verifies the update.
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("versionAfter");
        QTest::addColumn<QString>("err");  // empty: verified
        const QString silent = "kivoip: 127.0.5.46: Firmware update not verified: no status reply "
                               "within 2 s after the DSP reset (firmware before: 1.07)\n";
        // Status query 1 is answered normally before the update; these four cover the ones after
        // the reset, each answered with the reset's acknowledgement again.
        const QStringList repeats{"status:2=repeat", "status:3=repeat", "status:4=repeat",
                                  "status:5=repeat"};
        QTest::newRow("the reset's acknowledgement repeated") << repeats << "1.08" << silent;
        // The first query after the reset is dropped, so the late copy, sent 300 ms after the
        // acknowledgement, is the only datagram to arrive while the program waits. It must be
        // passed over, and the next query brings the status.
        QTest::newRow("a late copy of it, then the status")
            << QStringList{"reset=late-copy:300", "status:2=drop"} << "1.08" << QString();
        QTest::newRow("a version with a control character") << QStringList{} << "1\b08" << silent;
        // The literal is split because a hex escape takes as many digits as follow: without the
        // break, the 0 and the 8 would become part of it.
        QTest::newRow("a version with DEL") << QStringList{}
                                            << "1\x7F"
                                               "08"
                                            << silent;
        // A reply of six bytes ends before the version is complete, and it must not be filled up
        // by guessing.
        QTest::newRow("a version cut short") << QStringList{"status:2=short:6", "status:3=short:6",
                                                            "status:4=short:6", "status:5=short:6"}
                                             << "1.08" << silent;
    }

    void flashVerifyTakesOnlyAStatusReply()
    {
        QFETCH(QStringList, faults);
        QFETCH(QString, versionAfter);
        QFETCH(QString, err);
        sim::DeviceConfig device = SimDevice("127.0.5.46");
        device.versionAfterReset = versionAfter.toStdString();
        // The faults go into the configuration before the fleet starts, so the status queries are
        // numbered from the device's very first one.
        for (const QString& fault : faults)
            device.faults.push_back(Fault(qPrintable(fault)));
        Fleet fleet({device});
        const Result result = Kivoip({"flash", "127.0.5.46",
                                      WriteFile(dir_, "KivoIP Overvox D1.08.ldr", RandomImage(250)),
                                      "--verify", "--verify-timeout", "2"});
        QCOMPARE(ErrorLines(result), err);
        if (err.isEmpty()) {
            QVERIFY2(result.exitCode == 0, Describe(result));
            QVERIFY2(result.out.contains("127.0.5.46: Firmware update verified: firmware before "
                                         "1.07, after 1.08\n"),
                     Describe(result));
        } else {
            QVERIFY2(result.exitCode == 1, Describe(result));
            // The failure belongs on standard error only. Even "not verified" would be caught
            // here, which keeps the word out of the results unless the update really was verified.
            QVERIFY(!result.out.contains("verified"));
        }
    }

    // ---- a firmware version of fewer than four characters ---------------------------------------

    // A version is its printable characters up to the first NUL: every command reads the same
    // version from the same reply, and none takes the reply for anything but a status.
    void shortVersionIsOneVersionEverywhere_data()
    {
        // The out column is a pattern: %1 stands for the version as it should be shown, and the
        // test body derives that from the raw bytes. Rows without %1 only check that the command
        // accepts the reply.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("version");  // the four bytes the device reports
        QTest::addColumn<QString>("out");  // a line of it; %1: the version shown
        struct Version {
            const char* name;
            QByteArray bytes;
        };
        // The length is passed along because a NUL would otherwise end the array. In the last
        // entry the bytes after the NUL are control characters: were they counted as part of the
        // version, the reply would be refused.
        const Version versions[] = {
            {"1.0 and a NUL", QByteArray("1.0\0", 4)},
            {"one character", QByteArray("7\0\0\0", 4)},
            {"bytes after the NUL", QByteArray("2\0\x1b\x9b", 4)},
        };
        // Three versions with four commands give twelve rows, each named after both.
        for (const Version& version : versions) {
            auto row = [&](const char* command, QStringList arguments, QString out) {
                QTest::addRow("%s, %s", command, version.name) << arguments << version.bytes << out;
            };
            row("status", {"status", "127.0.4.110"}, "127.0.4.110  Overvox  firmware %1\n");
            row("set", {"set", "127.0.4.110", "agc=on"}, "127.0.4.110: agc=on\n");
            row("scan", {"scan", "127.0.4.110"}, "127.0.4.110\tOvervox\t%1\n");
            // The short version is the one before the update here. It must be accepted as valid,
            // or there would be nothing to compare 1.08 with.
            row("flash --verify", {"flash", "127.0.4.110", "KIVOIP_FILE", "--verify"},
                "127.0.4.110: Firmware update verified: firmware before %1, after 1.08\n");
        }
    }

    void shortVersionIsOneVersionEverywhere()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, version);
        QFETCH(QString, out);
        sim::DeviceConfig device = SimDevice("127.0.4.110");
        // The conversion keeps NULs and the bytes after them, so the device reports all four bytes
        // as the row gives them.
        device.state.version = version.toStdString();
        device.versionAfterReset = "1.08";
        Fleet fleet({device});
        arguments.replaceInStrings("KIVOIP_FILE",
                                   WriteFile(dir_, "KivoIP Overvox D1.08.ldr", RandomImage(300)));
        const Result result = Kivoip(arguments);
        QVERIFY2(result.exitCode == 0, Describe(result));
        // Cuts at the first NUL, which each row contains: the three versions are shown as "1.0",
        // "7" and "2".
        const QString shown = QString::fromLatin1(version.left(version.indexOf('\0')));
        QVERIFY2(result.out.contains(out.arg(shown)), Describe(result));
    }

    // Loader failures in the window's words; the healthy device in the same run is updated.
    void flashReportsLoaderErrors_data()
    {
        // Rows break one step of the update at a time. The message names the step that failed, so
        // it has to change with the fault.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("setup") << "setup=wrong-code:0x12"
                               << "kivoip: 127.0.5.51: Firmware update: error in flash setup";
        QTest::newRow("upload") << "upload=wrong-code:0x12"
                                << "kivoip: 127.0.5.51: Firmware update: error in flash upload";
        QTest::newRow("tail")
            << "tail=wrong-code:0x12"
            << "kivoip: 127.0.5.51: Firmware update: error transferring flash data";
        QTest::newRow("copy") << "copy=short:9"
                              << "kivoip: 127.0.5.51: Firmware update: error in flash copy";
        QTest::newRow("tail with the blocks' wrong code")
            << "block=wrong-code:0x5A"
            << "kivoip: 127.0.5.51: Firmware update: error transferring flash data";
        // The reply to the copy request is the previous one again, the tail's acknowledgement. A
        // program that accepted any acknowledgement would go on to the reset with nothing copied.
        QTest::newRow("copy with the tail's acknowledgement")
            << "copy=repeat"
            << "kivoip: 127.0.5.51: Firmware update: error in flash copy";
        QTest::newRow("reset") << "reset=wrong-code:0xAD"
                               << "kivoip: 127.0.5.51: Firmware update: error in DSP reset";
        // "closed" is no fault rule; the test body recognises the word and makes the device stop
        // listening. The refusal meets the first request, so it is reported as an error in the
        // setup.
        QTest::newRow("port closed") << "closed"
                                     << "kivoip: 127.0.5.51: Firmware update: error in flash setup";
        // Silence is reported as a timeout and not as a loader error, as the device has not
        // refused anything.
        QTest::newRow("no answer") << "setup=drop"
                                   << "kivoip: 127.0.5.51: no reply (timed out)";
    }

    void flashReportsLoaderErrors()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        Fleet fleet({SimDevice("127.0.5.50"), SimDevice("127.0.5.51")});
        if (fault == "closed")
            fleet[1].SetListening(false);
        else
            fleet[1].AddFault(Fault(qPrintable(fault)));
        // 1,234 bytes make 12 blocks and a tail of 34, so the rows about the tail have one to fail
        // on.
        const QByteArray image = RandomImage(1234);
        QElapsedTimer timer;
        timer.start();
        // The loader's own failures: no model check before them.
        const Result result = Kivoip({"flash", "127.0.5.50", "127.0.5.51",
                                      WriteFile(dir_, "e.ldr", image), "--jobs=2", "--force"});
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(ErrorLines(result), message + "\n");
        // A wrong answer ends the update at once, not after the step's wait.
        if (!message.endsWith("(timed out)"))
            QVERIFY(timer.elapsed() < 12000);
        QVERIFY(result.out.contains("127.0.5.50: Firmware update successful\n"));
        // No success may be reported for the failing device, whichever step broke, even when only
        // the reset was left.
        QVERIFY(!result.out.contains("127.0.5.51: Firmware update successful"));
        QVERIFY(result.out.endsWith("1 of 2 devices updated\n"));
        QCOMPARE(Image(fleet[0]), image);
    }

    // Every reply sent more than once: one datagram in flight all the same, and either the image
    // byte-exact or the failing step's own ending, never a success for a step not answered.
    void flashWithEveryReplyDuplicated_data()
    {
        // The number of datagrams is part of each row because duplicated replies tempt a program
        // to send ahead or to send again, and both would show in the count.
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("error");  // empty: the update succeeds
        QTest::addColumn<int>("datagrams");  // what the device receives in all
        // 2,050 bytes: setup, upload, 20 blocks, the tail, copy and reset.
        // A late copy comes once the next datagram may be out, where it can pass for its answer.
        QTest::newRow("twice") << QStringList{"any=duplicate"} << QString() << 25;
        QTest::newRow("three times") << QStringList{"any=duplicate:2"} << QString() << 25;
        QTest::newRow("a late copy") << QStringList{"any=late-copy"} << QString() << 25;
        // One fewer than in the rows above: the copy is refused, so the reset is not sent.
        QTest::newRow("a late copy, copy refused")
            << QStringList{"any=late-copy", "copy=wrong-code:0x5A"}
            << "kivoip: 127.0.5.70: Firmware update: error in flash copy" << 24;
        // 23 is setup, upload, 20 blocks and the tail. What arrives while the tail waits for its
        // answer is a late copy of the last block's reply; were that taken for the tail's own, the
        // copy request would follow and the count would be higher.
        QTest::newRow("a late copy, the tail's own answer lost")
            << QStringList{"any=late-copy", "tail=noreply"}
            << "kivoip: 127.0.5.70: no reply (timed out)" << 23;
        // The tail's copy comes first and refuses the flash copy; the flash copy's own answer
        // follows about 80 ms later, within the grace.
        QTest::newRow("a late copy, then the step's own answer")
            << QStringList{"any=late-copy", "copy=delay:100"} << QString() << 25;
    }

    void flashWithEveryReplyDuplicated()
    {
        QFETCH(QStringList, faults);
        QFETCH(QString, error);
        QFETCH(int, datagrams);
        Fleet fleet({SimDevice("127.0.5.70")});
        for (const QString& fault : faults)
            fleet[0].AddFault(Fault(qPrintable(fault)));
        const QByteArray image = RandomImage(2050);
        const Result result =
            Kivoip({"flash", "127.0.5.70", WriteFile(dir_, "twice.ldr", image), "--force"});
        // Checked before the outcome, and for failing rows as well: an update can end as expected
        // and still have sent a datagram too many.
        QCOMPARE(fleet[0].Counters().received, uint64_t(datagrams));
        if (error.isEmpty()) {
            QVERIFY2(result.exitCode == 0, Describe(result));
            // A duplicated reply to the last step must not bring the success message out twice.
            QCOMPARE(result.out.count("Firmware update successful"), 1);
            QCOMPARE(Image(fleet[0]), image);
            return;
        }
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(ErrorLines(result), error + "\n");
        QVERIFY(!result.out.contains("successful"));
    }

    void flashFileErrorsSendNothing_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("message");  // after "kivoip: FILE: "
        // The program gives one message for three causes; the two rows that use it bring about the
        // first and the second.
        const QString inUse =
            "in use by another program (locked, open for writing or changed while read)";
        QTest::newRow("missing") << "missing.ldr"
                                 << "no such file or directory";
        // The dot, joined to the temporary folder's path, names the folder itself.
        QTest::newRow("directory") << "."
                                   << "is a directory";
        QTest::newRow("locked") << "locked.ldr" << inUse;
        QTest::newRow("open for writing elsewhere") << "written.ldr" << inUse;
        QTest::newRow("too large") << "large.ldr"
                                   << "larger than the 16 MiB a device can be sent";
        QTest::newRow("empty") << "empty.ldr"
                               << "empty: an empty image is no firmware; --force sends it anyway";
    }

    void flashFileErrorsSendNothing()
    {
        QFETCH(QString, file);
        QFETCH(QString, message);
        Fleet fleet({SimDevice("127.0.5.60")});
        const QString path = dir_.filePath(file);
        int lockHolder = -1;
        if (file == "locked.ldr") {
            WriteFile(dir_, file, RandomImage(300));
            // The lock is taken through a descriptor of this process, and the program opens the
            // file anew, so the two conflict as locks of separate programs do. O_CLOEXEC keeps the
            // descriptor from being inherited by the program.
            lockHolder = ::open(qPrintable(path), O_RDONLY | O_CLOEXEC);
            QCOMPARE(::flock(lockHolder, LOCK_EX), 0);
        }
        if (file == "written.ldr") {
            WriteFile(dir_, file, RandomImage(300));
            // Nothing is locked, so taking a lock on the file would succeed. The program has to
            // notice the writer in some other way.
            lockHolder =
                ::open(qPrintable(path), O_WRONLY | O_APPEND | O_CLOEXEC);  // no lock taken
        }
        if (file == "large.ldr") {
            QFile large(path);
            QVERIFY(large.open(QIODevice::WriteOnly));
            // 0x1000000 is 16,777,216 bytes, exactly 16 MiB, and that size is already refused.
            // Setting the length spares the test from writing the data.
            QVERIFY(large.resize(0x1000000));
        }
        if (file == "empty.ldr")
            WriteFile(dir_, file, {});
        const Result result = Kivoip({"flash", "127.0.5.60", path});
        // Closed before the checks, since a failing check returns from the function at once and
        // would leave the descriptor open, and the file locked, for the tests that follow.
        if (lockHolder >= 0)
            ::close(lockHolder);
        QVERIFY2(result.exitCode == 1, Describe(result));
        // The whole of standard error: the file is at fault, so it is named once and no device is
        // mentioned.
        QCOMPARE(result.err, "kivoip: " + path + ": " + message + "\n");
        QCOMPARE(fleet[0].Counters().received, uint64_t(0));
        if (file == "empty.ldr") {  // what --force sends, the device takes
            const Result forced = Kivoip({"flash", "127.0.5.60", path, "--force"});
            QVERIFY2(forced.exitCode == 0 && fleet[0].ImageComplete(), Describe(forced));
        }
    }

    // A firmware file in a home folder on NFS: the client refuses an exclusive lock on a file
    // open for reading and every lease. It is flashed; a lock another process holds refuses it.
    void flashFileOnANetworkFileSystem_data()
    {
        // The two rows differ only in whether another process holds the lock. Together they show
        // that the program copes with the refusals of such a file system without giving up the
        // protection that is left.
        QTest::addColumn<bool>("lockedElsewhere");
        QTest::newRow("free") << false;
        QTest::newRow("locked by another process") << true;
    }

    void flashFileOnANetworkFileSystem()
    {
        QFETCH(bool, lockedElsewhere);
        Fleet fleet({SimDevice("127.0.5.80")});
        const QByteArray image = RandomImage(2050);
        const QString path = WriteFile(dir_, "KivoIP Overvox D2.ldr", image);
        // Open for writing too, because on NFS an exclusive lock needs a writable descriptor. The
        // lock is taken before the emulation is switched on below.
        const int lockHolder = lockedElsewhere ? ::open(qPrintable(path), O_RDWR | O_CLOEXEC) : -1;
        if (lockedElsewhere)
            QCOMPARE(::flock(lockHolder, LOCK_EX), 0);
        const QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
        // Set in the test's own environment, from which the program inherits it. A preloaded
        // library takes effect when a process starts, so this running test is not changed by it.
        qputenv("LD_PRELOAD", NETWORK_FILE_LOCKS_PATH);
        qputenv("OSTREL_TEST_LOCKS", "nfs");
        // AddressSanitizer's runtime normally insists on being loaded first and stops the program
        // when another library is preloaded. The option turns that check off and is appended, so
        // options already set stay in force.
        qputenv("ASAN_OPTIONS", asanOptions + ":verify_asan_link_order=0");
        const Result result = Kivoip({"flash", "127.0.5.80", path});
        // Undone straight after the run and before any check, as a failing check returns early and
        // every later test would then run with the emulation.
        qunsetenv("LD_PRELOAD");
        qunsetenv("OSTREL_TEST_LOCKS");
        qputenv("ASAN_OPTIONS", asanOptions);
        if (lockedElsewhere) {
            ::close(lockHolder);
            QVERIFY2(result.exitCode == 1, Describe(result));
            // The shared lock, which still works here, meets the exclusive one held by this
            // process. The refusal must come before anything is sent, as the counter below
            // confirms.
            QVERIFY2(result.err.contains("in use by another program"), Describe(result));
            QCOMPARE(fleet[0].Counters().received, uint64_t(0));
            return;
        }
        QVERIFY2(result.exitCode == 0, Describe(result));
        // With neither an exclusive lock nor a lease to be had, the file is still sent, and
        // arrives byte for byte.
        QCOMPARE(Image(fleet[0]), image);
    }
};

// Provides main() with a QCoreApplication, so the tests need no display. The class is declared in
// a .cpp file, so the moc output has to be included after it for its slots to be found.
QTEST_GUILESS_MAIN(CliTest)
#include "test_cli.moc"
