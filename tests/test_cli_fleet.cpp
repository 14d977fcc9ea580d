// kivoip on a fleet, run as a program against simulated devices on loopback (127.0.6.x): a bad
// device among good ones, firmware checked against each device's model, settings a model
// lacks, one profile restored to many devices, the shape of errors and of every command's JSON,
// and --quiet.
#include "hostile_peer.h"
#include "kivoip_fleet.h"
#include "kivoip_process.h"
#include "monitor_process.h"
#include "sim/simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sim = kivoip::sim;
using testrig::Describe;
using testrig::Fleet;
using testrig::HostilePeer;
using testrig::Kivoip;
using testrig::RandomImage;
using testrig::Result;
using testrig::SimDevice;
using testrig::WriteFile;

namespace {

// A state with every setting away from its default.
sim::DeviceState Changed(sim::Model model)
{
    sim::DeviceState state;
    state.model = model;
    state.automaticGain = state.echoCancellation = state.noiseCancellation = true;
    state.micBoost = state.micMute = true;
    state.micLevel = -37;
    state.micPeqIndex = 3;
    state.speakerLevel = 4;
    state.speakerEqIndex = 3;
    state.surfaceMute = state.decibelMeter = true;
    return state;
}

// The settings every model has, as a text to compare.
QString CommonSettings(const sim::DeviceState& s)
{
    return QStringLiteral("agc %1 echo %2 noise %3 boost %4 mute %5 mic %6 dB peq %7")
        .arg(s.automaticGain)
        .arg(s.echoCancellation)
        .arg(s.noiseCancellation)
        .arg(s.micBoost)
        .arg(s.micMute)
        .arg(s.micLevel)
        .arg(s.micPeqIndex);
}

// Every line of standard error is an error in the one shape.
bool ErrorsInOneShape(const Result& result)
{
    static const QRegularExpression shape("^kivoip: ([^:]+: )?.+$");
    for (const QString& line : result.err.split('\n', Qt::SkipEmptyParts))
        if (!shape.match(line).hasMatch())
            return false;
    return true;
}

QJsonArray JsonArray(const Result& result)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8(), &error);
    return document.isArray() ? document.array() : QJsonArray();
}

// The peers of the reply-shape tests, answering every query with: 13 zero bytes; the first 10
// bytes of a status reply; a status reply padded to 1,501 bytes; a line of another service's text.
const QStringList kHostilePeers{"127.0.6.80", "127.0.6.81", "127.0.6.82", "127.0.6.83"};

std::vector<std::unique_ptr<HostilePeer>> HostilePeers()
{
    const std::vector<uint8_t> status = {0x80, 0, 8, '1', '.', '0', '7', 0, 0, 0xF6, 0, 0};
    std::vector<uint8_t> padded = status;
    padded.resize(1501);
    const std::string text = "HTTP/1.1 400 Bad Request\r\n\r\n";
    std::vector<std::unique_ptr<HostilePeer>> peers;
    peers.push_back(std::make_unique<HostilePeer>("127.0.6.80", std::vector<uint8_t>(13, 0)));
    peers.push_back(std::make_unique<HostilePeer>(
        "127.0.6.81", std::vector<uint8_t>(status.begin(), status.begin() + 10)));
    peers.push_back(std::make_unique<HostilePeer>("127.0.6.82", padded));
    peers.push_back(std::make_unique<HostilePeer>("127.0.6.83",
                                                  std::vector<uint8_t>(text.begin(), text.end())));
    for (const auto& peer : peers)
        if (!peer->Listening())
            qFatal("a hostile peer could not bind its address");
    return peers;
}

}  // namespace

class CliFleetTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    // ---- flash checks the file against each device's model ------------------------------------

    void flashChecksTheModel_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("refusal");  // after "kivoip: 127.0.6.1: "; empty: updated
        using M = sim::Model;
        const QString anyway = "; --force flashes it anyway";
        auto row = [](const char* name, M model, const char* file, bool force, QString refusal) {
            QTest::newRow(name) << int(model) << file << force << refusal;
        };
        row("Overvox, its firmware", M::Overvox, "KivoIP Overvox D1.08.ldr", false, {});
        row("Overvox_AMP, its firmware", M::OvervoxAmp, "KivoIP Overvox_AMP D2.00.ldr", false, {});
        row("Flatvox, its firmware", M::Flatvox, "KivoIP Flatvox D1.ldr", false, {});
        row("Flatvox, the Overvox's", M::Flatvox, "KivoIP Overvox D1.08.ldr", false,
            "KivoIP Overvox D1.08.ldr is firmware for the Overvox, the device is a Flatvox" +
                anyway);
        row("Overvox, the Overvox_AMP's", M::Overvox, "KivoIP Overvox_AMP D1.ldr", false,
            "KivoIP Overvox_AMP D1.ldr is firmware for the Overvox_AMP, the device is an Overvox" +
                anyway);
        row("Overvox_AMP, the Flatvox's", M::OvervoxAmp, "KivoIP Flatvox D3.ldr", false,
            "KivoIP Flatvox D3.ldr is firmware for the Flatvox, the device is an Overvox_AMP" +
                anyway);
        row("a name of no model", M::Overvox, "firmware.ldr", false,
            "firmware.ldr is not named as firmware for the Overvox (KivoIP Overvox D*.ldr)" +
                anyway);
        row("the pattern's case differs", M::Overvox, "kivoip overvox D1.ldr", false,
            "kivoip overvox D1.ldr is not named as firmware for the Overvox (KivoIP Overvox "
            "D*.ldr)" +
                anyway);
        row("forced onto another model", M::Flatvox, "KivoIP Overvox D1.08.ldr", true, {});
    }

    void flashChecksTheModel()
    {
        QFETCH(int, model);
        QFETCH(QString, file);
        QFETCH(bool, force);
        QFETCH(QString, refusal);
        Fleet fleet({SimDevice("127.0.6.1", sim::Model(model))});
        const QByteArray image = RandomImage(777);
        QStringList arguments{"flash", "127.0.6.1", WriteFile(dir_, file, image)};
        if (force)
            arguments << "--force";
        const Result result = Kivoip(arguments);
        if (refusal.isEmpty()) {
            QVERIFY2(result.exitCode == 0, Describe(result));
            QVERIFY(fleet[0].ImageComplete());
            QCOMPARE(result.out, "127.0.6.1: Firmware update successful\n");
            return;
        }
        QVERIFY2(result.exitCode == 1, Describe(result));
        QVERIFY2(result.err.endsWith("kivoip: 127.0.6.1: " + refusal + "\n"), Describe(result));
        // The status query that showed the model, and nothing of the update.
        QCOMPARE(fleet[0].Counters().received, uint64_t(1));
        QVERIFY(fleet[0].Image().empty());
    }

    // One file for a mixed fleet: the devices of its model are updated, the others refused.
    void flashUpdatesOnlyTheFileModelsDevices()
    {
        Fleet fleet({SimDevice("127.0.6.2"), SimDevice("127.0.6.3", sim::Model::Flatvox),
                     SimDevice("127.0.6.4")});
        const QString file = WriteFile(dir_, "KivoIP Overvox D1.09.ldr", RandomImage(1500));
        const Result result =
            Kivoip({"flash", "127.0.6.2", "127.0.6.3", "127.0.6.4", file, "--jobs", "3"});
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(result.out, "127.0.6.2: Firmware update successful\n"
                             "127.0.6.4: Firmware update successful\n"
                             "2 of 3 devices updated\n");
        QVERIFY(fleet[0].ImageComplete());
        QVERIFY(fleet[1].Image().empty());
        QVERIFY(fleet[2].ImageComplete());
    }

    // ---- a model code none of the three models reports ---------------------------------------

    // Such a device may be any hardware: every command shows its code, never one of the models'
    // names, and flash sends it nothing unless forced.
    void unknownModelIsShownWithItsCode_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("text");  // what standard output (or error, on failure) holds
        QTest::addColumn<QString>("errorCode");  // in JSON; empty for none
        for (const int code : {0, 7, 11, 127, 128, 255}) {
            const QString unknown = QStringLiteral("unknown model (code %1)").arg(code);
            auto row = [&](const char* command, QStringList arguments, int exitCode, QString text,
                           QString errorCode) {
                QTest::addRow("%s, code %d", command, code)
                    << arguments << code << exitCode << text << errorCode;
            };
            row("status", {"status", "127.0.6.70"}, 0,
                "127.0.6.70  " + unknown + "  firmware 1.07\n", {});
            row("scan", {"scan", "127.0.6.70"}, 0, "127.0.6.70\t" + unknown + "\t1.07\n", {});
            row("flash", {"flash", "127.0.6.70", "KIVOIP_FILE"}, 1,
                "kivoip: 127.0.6.70: the device is an " + unknown +
                    ", no firmware is known to fit it; --force flashes it anyway\n",
                "unknown-model");
            row("flash --force --verify",
                {"flash", "127.0.6.70", "KIVOIP_FILE", "--force", "--verify"}, 0,
                "firmware before 1.07, after 1.08\n", {});
        }
    }

    void unknownModelIsShownWithItsCode()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(int, exitCode);
        QFETCH(QString, text);
        QFETCH(QString, errorCode);
        sim::DeviceConfig device = SimDevice("127.0.6.70", sim::Model(code));
        device.versionAfterReset = "1.08";
        Fleet fleet({device});
        arguments.replaceInStrings("KIVOIP_FILE",
                                   WriteFile(dir_, "KivoIP Overvox D1.08.ldr", RandomImage(300)));
        const bool flashed = arguments[0] == "flash" && exitCode == 0;

        const Result result = Kivoip(arguments);
        QVERIFY2(result.exitCode == exitCode, Describe(result));
        QVERIFY2((exitCode == 0 ? result.out : result.err).contains(text), Describe(result));
        QVERIFY2(!result.out.contains("Overvox") && !result.out.contains("Flatvox"),
                 Describe(result));
        QCOMPARE(fleet[0].ImageComplete(), flashed);
        QCOMPARE(fleet[0].AnnouncedImageSize() != 0, flashed);

        fleet[0].SetState(device.state);
        const Result json = Kivoip(arguments + QStringList{"--json"});
        QVERIFY2(json.exitCode == exitCode, Describe(json));
        const QJsonObject entry = JsonArray(json).at(0).toObject();
        QVERIFY2(entry.contains("model") && entry["model"].isNull(), Describe(json));
        QCOMPARE(entry["modelCode"].toInt(), code);
        QCOMPARE(entry["error"].toObject()["code"].toString(), errorCode);
    }

    // ---- what is a status reply ----------------------------------------------------------------

    // Every command that reads a status takes the same datagrams for one. Four peers answer every
    // query the same way: 13 zero bytes, the first 10 bytes of a status reply, a status reply
    // padded to 1,501 bytes (longer than the receive buffer), and a line of another service's
    // text, which is shaped like a status (a printable version "P/1.") of model code 84. The
    // first three are no status reply for any command (identify takes anything else for its
    // answer); the text is an unknown model's status for all of them.
    void repliesAreStatusByOneRule_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("noStatusCode");  // for the three: error code, "" for none
        QTest::addColumn<QString>("textCode");  // for the text
        const QStringList peers = kHostilePeers;
        auto row = [](const char* name, QStringList arguments, QString noStatus, QString text,
                      QByteArray input = {}) {
            QTest::newRow(name) << arguments << input << noStatus << text;
        };
        row("status", QStringList{"status"} + peers, "no-status-reply", "");
        row("backup", QStringList{"backup"} + peers, "no-status-reply", "out-of-range");
        row("set", QStringList{"set", "mic-level=-10"} + peers, "no-status-reply", "not-confirmed");
        row("restore", QStringList{"restore"} + peers, "no-status-reply", "not-confirmed",
            R"({"settings": {"mic-level": -5}})");
        row("identify", QStringList{"identify"} + peers, "", "timeout");
        row("flash", QStringList{"flash"} + peers + QStringList{"KIVOIP_FILE"}, "no-status-reply",
            "unknown-model");
        row("scan", {"scan", "127.0.6.80-127.0.6.83"}, "not listed", "");
    }

    void repliesAreStatusByOneRule()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, noStatusCode);
        QFETCH(QString, textCode);
        const auto peers = HostilePeers();
        arguments.replaceInStrings("KIVOIP_FILE",
                                   WriteFile(dir_, "KivoIP Overvox D1.ldr", RandomImage(200)));
        const Result result = Kivoip(arguments + QStringList{"--json"}, input);
        QVERIFY2(result.exitCode == 1 || arguments[0] == "scan", Describe(result));
        QMap<QString, QJsonObject> byAddress;
        for (const QJsonValue& device : JsonArray(result))
            byAddress[device["address"].toString()] = device.toObject();
        // What became of each peer: its error code, "" for none, "not listed" when absent.
        const auto outcome = [&](const QString& address) {
            if (!byAddress.contains(address))
                return QStringLiteral("not listed");
            return byAddress[address]["error"].toObject()["code"].toString();
        };
        for (const char* address : {"127.0.6.80", "127.0.6.81", "127.0.6.82"})
            QVERIFY2(outcome(address) == noStatusCode,
                     qPrintable(QString(address) + "\n" + Describe(result)));
        QVERIFY2(outcome("127.0.6.83") == textCode, Describe(result));
        if (!byAddress["127.0.6.83"]["modelCode"].isNull())
            QCOMPARE(byAddress["127.0.6.83"]["modelCode"].toInt(), 84);
        // Nothing is written of a device that gave no status: no backup of made-up settings.
        if (arguments[0] == "backup")
            for (const char* address : {"127.0.6.80", "127.0.6.81", "127.0.6.82"})
                QVERIFY2(!byAddress[address].contains("settings") ||
                             byAddress[address]["settings"].isNull(),
                         Describe(result));
    }

    // A single backup, as a file is made: nothing on standard output for a datagram that is no
    // status, and a failure.
    void noBackupOfWhatIsNoStatus()
    {
        const auto peers = HostilePeers();
        const Result result = Kivoip({"backup", "127.0.6.80"});
        QVERIFY2(result.exitCode == 1 && result.out.isEmpty(), Describe(result));
        QVERIFY2(result.err.contains("kivoip: 127.0.6.80: no status reply"), Describe(result));
    }

    // watch, asking each interval, says the same of the same datagrams.
    void watchTakesTheSameRepliesForStatus()
    {
        const auto peers = HostilePeers();
        testrig::MonitorProcess watch(
            KIVOIP_PATH, QStringList{"watch", "--json", "--interval", "1"} + kHostilePeers);
        for (const char* address : {"127.0.6.80", "127.0.6.81", "127.0.6.82"}) {
            const QJsonObject error = watch.WaitForEvent(testrig::EventOf(address, "error"), 20);
            QVERIFY2(error["message"].toString().contains("no status reply"),
                     qPrintable(QString(address) + "\n" + watch.Lines() + watch.Errors()));
        }
        const QJsonObject found = watch.WaitForEvent(testrig::EventOf("127.0.6.83", "found"), 20);
        QCOMPARE(found["model"].toString(), QStringLiteral("unknown model (code 84)"));
        QCOMPARE(watch.Stop(), 0);
    }

    // ---- the pace of watch ------------------------------------------------------------------

    // A silent device is asked every interval, also when the interval is no longer than the
    // status wait (3 s), and is lost after three missed polls: three or four intervals.
    void watchKeepsEveryDevicesInterval_data()
    {
        QTest::addColumn<int>("interval");
        QTest::newRow("1 s") << 1;
        QTest::newRow("2 s") << 2;
    }

    void watchKeepsEveryDevicesInterval()
    {
        QFETCH(int, interval);
        using Clock = std::chrono::steady_clock;
        Fleet fleet({SimDevice("127.0.6.90")});
        testrig::MonitorProcess watch(KIVOIP_PATH, {"watch", "--json", "--interval",
                                                    QString::number(interval), "127.0.6.90"});
        QVERIFY2(!watch.WaitForEvent(testrig::EventOf("127.0.6.90", "found"), 10).isEmpty(),
                 qPrintable(watch.Lines() + watch.Errors()));
        fleet[0].AddFault(*sim::ParseFault("drop"));
        const auto quiet = Clock::now();
        QVERIFY2(
            !watch.WaitForEvent(testrig::EventOf("127.0.6.90", "lost"), 10 * interval).isEmpty(),
            qPrintable(watch.Lines()));
        const double lostAfter = std::chrono::duration<double>(Clock::now() - quiet).count();
        // Three missed polls, the first up to an interval after the device went quiet.
        QVERIFY2(lostAfter < 4 * interval + 0.5, qPrintable(QString::number(lostAfter)));

        const uint64_t before = fleet[0].Counters().received;
        QTest::qSleep(4 * interval * 1000 + 300);
        const uint64_t asked = fleet[0].Counters().received - before;
        QVERIFY2(asked >= 4 && asked <= 5, qPrintable(QString::number(asked)));
        QCOMPARE(watch.Stop(), 0);
    }

    // ---- a batch goes on past a bad device ----------------------------------------------------

    // A name that cannot be looked up and a device named twice fail alone: the others are
    // handled, the duplicate once, and the exit status is 1.
    void badDeviceAmongGoodOnes_data()
    {
        QTest::addColumn<QStringList>("before");  // the command and what precedes the devices
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("handled");  // how the good devices show it
        auto row = [](const char* name, QStringList before, QStringList after, QString handled,
                      QByteArray input = {}) {
            QTest::newRow(name) << before << after << input << handled;
        };
        row("status", {"status"}, {}, "received");
        row("set", {"set"}, {"agc=on"}, "agc");
        row("identify", {"identify"}, {}, "blink");
        row("restore", {"restore"}, {}, "agc", R"({"settings": {"agc": true}})");
        row("backup --json", {"backup", "--json"}, {}, "received");
        row("flash", {"flash", "--quiet", "--jobs", "4"}, {"FILE"}, "image");
    }

    void badDeviceAmongGoodOnes()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QByteArray, input);
        QFETCH(QString, handled);
        Fleet fleet({SimDevice("127.0.6.10"), SimDevice("127.0.6.11")});
        after.replaceInStrings("FILE", WriteFile(dir_, "KivoIP Overvox D1.ldr", RandomImage(300)));
        const Result result = Kivoip(
            before +
                QStringList{"127.0.6.10", "no-such-device.invalid", "127.0.6.11", "127.0.6.10"} +
                after,
            input);
        QVERIFY2(result.exitCode == 1, Describe(result));
        QVERIFY2(ErrorsInOneShape(result), Describe(result));
        const QStringList errors = result.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(
            errors[0].startsWith("kivoip: no-such-device.invalid: neither an IPv4 address nor a "
                                 "known host name ("),
            Describe(result));
        QCOMPARE(errors[1], QStringLiteral("kivoip: 127.0.6.10: named more than once (as "
                                           "'127.0.6.10'); handled once, where first named"));
        for (size_t i = 0; i < 2; ++i) {
            if (handled == "received")
                QCOMPARE(fleet[i].Counters().received, uint64_t(1));
            if (handled == "agc")
                QVERIFY(fleet[i].State().automaticGain);
            if (handled == "blink")
                QCOMPARE(fleet[i].LedBlinks(), 1);
            if (handled == "image")
                QVERIFY(fleet[i].ImageComplete());
        }
    }

    // ---- settings a model lacks ---------------------------------------------------------------

    void setRefusesWhatTheModelLacks_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("assignment");
        QTest::addColumn<QString>("reason");
        using M = sim::Model;
        const QString flatvoxOnly = "has no such setting (the Flatvox's alone)";
        QTest::newRow("speaker level, Overvox") << int(M::Overvox) << "speaker-level=-20"
                                                << "speaker-level: the Overvox has no speaker";
        QTest::newRow("speaker preset, Flatvox") << int(M::Flatvox) << "speaker-preset=flat"
                                                 << "speaker-preset: the Flatvox has no speaker";
        QTest::newRow("surface mute, Overvox") << int(M::Overvox) << "surface-mute=on"
                                               << "surface-mute: the Overvox " + flatvoxOnly;
        QTest::newRow("dB meter, Overvox_AMP") << int(M::OvervoxAmp) << "db-meter=on"
                                               << "db-meter: the Overvox_AMP " + flatvoxOnly;
    }

    // The setting is refused for that device and never sent; the setting it has is applied, and
    // a device of the right model takes both.
    void setRefusesWhatTheModelLacks()
    {
        QFETCH(int, model);
        QFETCH(QString, assignment);
        QFETCH(QString, reason);
        const sim::Model rightModel =
            assignment.startsWith("speaker") ? sim::Model::OvervoxAmp : sim::Model::Flatvox;
        Fleet fleet(
            {SimDevice("127.0.6.20", sim::Model(model)), SimDevice("127.0.6.21", rightModel)});
        const Result result = Kivoip({"set", "127.0.6.20", "127.0.6.21", "agc=on", assignment});
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(result.err, "kivoip: 127.0.6.20: " + reason + "\n");
        QVERIFY2(result.out.startsWith("127.0.6.20: agc=on\n127.0.6.21: agc=on\n127.0.6.21: " +
                                       assignment.section('=', 0, 0)),
                 Describe(result));
        // The status query that showed the model, agc, and the status that confirms it.
        QCOMPARE(fleet[0].Counters().received, uint64_t(3));
        QCOMPARE(fleet[1].Counters().received, uint64_t(4));
        QVERIFY(fleet[0].State().automaticGain);
    }

    // ---- one profile to many devices ----------------------------------------------------------

    // A backup of an Overvox_AMP restored to all three models at once: each takes what its
    // model has; the speaker's settings are skipped, with a note, where there is no speaker.
    void restoreOneBackupToThreeDevices()
    {
        Fleet fleet({SimDevice("127.0.6.30"), SimDevice("127.0.6.31", sim::Model::OvervoxAmp),
                     SimDevice("127.0.6.32", sim::Model::Flatvox),
                     SimDevice("127.0.6.33", sim::Model::OvervoxAmp)});
        fleet[3].SetState(Changed(sim::Model::OvervoxAmp));
        const Result backup = Kivoip({"backup", "127.0.6.33"});
        QVERIFY2(backup.exitCode == 0, Describe(backup));

        const Result result =
            Kivoip({"restore", "127.0.6.30", "127.0.6.31", "127.0.6.32"}, backup.out.toUtf8());
        QVERIFY2(result.exitCode == 0, Describe(result));
        QCOMPARE(result.err, QString());
        for (const char* noSpeaker :
             {"127.0.6.30: speaker-level skipped: the Overvox has no speaker\n",
              "127.0.6.32: speaker-preset skipped: the Flatvox has no speaker\n"})
            QVERIFY2(result.out.contains(noSpeaker), Describe(result));
        QVERIFY2(result.out.contains("127.0.6.31: speaker-level=4\n"), Describe(result));
        for (size_t i = 0; i < 3; ++i)
            QCOMPARE(CommonSettings(fleet[i].State()), CommonSettings(fleet[3].State()));
        QCOMPARE(int(fleet[1].State().speakerLevel), 4);
        QCOMPARE(int(fleet[1].State().speakerEqIndex), 3);
        QVERIFY(!fleet[2].State().surfaceMute);  // not in an Overvox_AMP's backup
    }

    // The array 'status --json' writes: each device takes its own entry; one with no entry fails
    // alone. A one-entry array goes to every device.
    void restoreFromStatusArray()
    {
        Fleet fleet({SimDevice("127.0.6.35"), SimDevice("127.0.6.36"), SimDevice("127.0.6.37")});
        sim::DeviceState first = Changed(sim::Model::Overvox);
        first.micLevel = -11;
        sim::DeviceState second = Changed(sim::Model::Overvox);
        second.micLevel = -22;
        fleet[0].SetState(first);
        fleet[1].SetState(second);
        const Result saved = Kivoip({"status", "--json", "127.0.6.35", "127.0.6.36"});
        QVERIFY2(saved.exitCode == 0, Describe(saved));
        fleet[0].SetState(sim::DeviceState{});
        fleet[1].SetState(sim::DeviceState{});

        const Result result = Kivoip(
            {"restore", "127.0.6.35", "127.0.6.36", "127.0.6.37", "--json"}, saved.out.toUtf8());
        QVERIFY2(result.exitCode == 1, Describe(result));
        QCOMPARE(int(fleet[0].State().micLevel), -11);
        QCOMPARE(int(fleet[1].State().micLevel), -22);
        QCOMPARE(fleet[2].Counters().received, uint64_t(0));
        const QJsonArray devices = JsonArray(result);
        QCOMPARE(devices.size(), 3);
        QCOMPARE(devices[0]["applied"]["mic-level"].toInt(), -11);
        QCOMPARE(devices[2]["error"]["code"].toString(), QStringLiteral("no-profile"));

        const Result one = Kivoip({"status", "--json", "127.0.6.35"});
        const Result everywhere = Kivoip({"restore", "127.0.6.36", "127.0.6.37"}, one.out.toUtf8());
        QVERIFY2(everywhere.exitCode == 0, Describe(everywhere));
        QCOMPARE(int(fleet[1].State().micLevel), -11);
        QCOMPARE(int(fleet[2].State().micLevel), -11);
    }

    // ---- one document shape per command -------------------------------------------------------

    // 127.0.6.40 answers, 127.0.6.41 has nobody listening; each command's --json is an array of
    // one object per device named, with its fields or its error.
    void jsonOfEveryCommand_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("fields");  // of the device that answers
        QTest::addColumn<QStringList>("codes");  // per device: its error code, "" for none
        const QStringList two{"127.0.6.40", "127.0.6.41"};
        const QStringList refused{"", "refused"};
        auto row = [](const char* name, QStringList arguments, QStringList fields,
                      QStringList codes, QByteArray input = {}) {
            QTest::newRow(name) << arguments << input << fields << codes;
        };
        row("status", QStringList{"status"} + two, {"model", "modelCode", "firmware", "settings"},
            refused);
        row("set", QStringList{"set", "agc=on"} + two, {"applied", "notApplied"}, refused);
        row("identify", QStringList{"identify"} + two, {"identified"}, refused);
        row("backup", QStringList{"backup"} + two, {"model", "firmware", "settings"}, refused);
        row("restore", QStringList{"restore"} + two, {"applied", "notApplied", "unknown"}, refused,
            R"({"settings": {"mic-level": -5}})");
        row("flash", QStringList{"flash"} + two + QStringList{"KIVOIP_FILE"},
            {"updated", "model", "firmwareBefore"}, refused);
        row("flash, wrong model", QStringList{"flash", "127.0.6.40", "KivoIP Flatvox D1.ldr"}, {},
            {"model-mismatch"});
        row("set, a setting the model lacks", QStringList{"set", "127.0.6.40", "speaker-level=-3"},
            {}, {"unsupported-setting"});
        row("flash --verify, unchanged",
            QStringList{"flash", "--verify", "127.0.6.40", "KIVOIP_FILE"}, {}, {"not-verified"});
        row("flash, no file", QStringList{"flash", "127.0.6.40", "127.0.6.41", "missing.ldr"}, {},
            {"file", "file"});
        row("flash, no file, a bad name",
            QStringList{"flash", "127.0.6.40", "nowhere.invalid", "missing.ldr"}, {},
            {"file", "bad-address"});
        row("status, no answer", QStringList{"status", "127.0.6.42"}, {}, {"timeout"});
        row("status, bad name and duplicate",
            QStringList{"status", "127.0.6.40", "nowhere.invalid", "127.0.6.40"}, {"model"},
            {"", "bad-address", "duplicate"});
        row("scan", QStringList{"scan", "127.0.6.40-127.0.6.41"}, {"model", "firmware"}, {""});
        // A name that cannot be looked up leaves its object with the command's keys too.
        const QStringList badName{"127.0.6.40", "nowhere.invalid"};
        const QStringList lookupFailed{"", "bad-address"};
        row("identify, a bad name", QStringList{"identify"} + badName, {"identified"},
            lookupFailed);
        row("set, a bad name", QStringList{"set", "agc=on"} + badName, {"applied", "notApplied"},
            lookupFailed);
        row("restore, a bad name", QStringList{"restore"} + badName,
            {"applied", "notApplied", "unknown", "skipped"}, lookupFailed,
            R"({"settings": {"mic-level": -5}})");
        row("flash --verify, a bad name",
            QStringList{"flash", "--verify"} + badName + QStringList{"KIVOIP_FILE"},
            {"updated", "model", "modelCode", "firmwareBefore", "firmwareAfter", "verified"},
            {"not-verified", "bad-address"});
        row("flash --force, a bad name",
            QStringList{"flash", "--force"} + badName + QStringList{"KIVOIP_FILE"},
            {"updated", "model", "modelCode", "firmwareBefore"}, lookupFailed);
    }

    void jsonOfEveryCommand()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QStringList, fields);
        QFETCH(QStringList, codes);
        Fleet fleet({SimDevice("127.0.6.40"),
                     SimDevice("127.0.6.42").Faults({*sim::ParseFault("status=drop")})});
        arguments.replaceInStrings("KIVOIP_FILE",
                                   WriteFile(dir_, "KivoIP Overvox D1.ldr", RandomImage(200)));
        if (arguments.contains("KivoIP Flatvox D1.ldr"))
            arguments.replaceInStrings("KivoIP Flatvox D1.ldr",
                                       WriteFile(dir_, "KivoIP Flatvox D1.ldr", RandomImage(200)));
        if (arguments.contains("missing.ldr"))
            arguments.replaceInStrings("missing.ldr", dir_.filePath("missing.ldr"));
        const Result result = Kivoip(arguments + QStringList{"--json"}, input);
        const bool allSucceed =
            std::ranges::all_of(codes, [](const QString& c) { return c.isEmpty(); });
        QVERIFY2(result.exitCode == (allSucceed ? 0 : 1), Describe(result));
        QVERIFY2(ErrorsInOneShape(result), Describe(result));
        const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8());
        QVERIFY2(document.isArray(), Describe(result));
        const QJsonArray devices = document.array();
        QCOMPARE(devices.size(), codes.size());
        const auto keysBesideError = [](const QJsonObject& device) {
            QStringList keys = device.keys();
            keys.removeAll("error");
            return keys;
        };
        for (qsizetype i = 0; i < devices.size(); ++i) {
            const QJsonObject device = devices[i].toObject();
            // Every object holds the same keys, whatever became of its device.
            QCOMPARE(keysBesideError(device), keysBesideError(devices[0].toObject()));
            // A device named by host name is reported by name and address; by address, no name.
            if (arguments[0] != "scan")
                QCOMPARE(device["name"], device["address"].toString().startsWith("127.0.6.")
                                             ? QJsonValue(QJsonValue::Null)
                                             : QJsonValue(device["address"]));
            QVERIFY2(device["address"].isString(), Describe(result));
            if (codes[i].isEmpty()) {
                QVERIFY2(!device.contains("error"), Describe(result));
                for (const QString& field : fields)
                    QVERIFY2(device.contains(field),
                             qPrintable(field + " missing\n" + Describe(result)));
                continue;
            }
            const QJsonObject error = device["error"].toObject();
            QCOMPARE(error["code"].toString(), codes[i]);
            QVERIFY(!error["message"].toString().isEmpty());
            // The same failure, in the same words, on standard error.
            QVERIFY2(result.err.contains(": " + error["message"].toString() + "\n"),
                     Describe(result));
        }
    }

    // ---- errors in one shape ------------------------------------------------------------------

    void errorsInOneShape_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("line");  // one line standard error holds
        auto row = [](const char* name, QStringList arguments, int exitCode, QString line,
                      QByteArray input = {}) {
            QTest::newRow(name) << arguments << input << exitCode << line;
        };
        row("refused", {"status", "127.0.6.51"}, 1,
            "kivoip: 127.0.6.51: connection refused (port unreachable)");
        row("timed out", {"identify", "127.0.6.52"}, 1, "kivoip: 127.0.6.52: no reply (timed out)");
        row("not confirmed", {"set", "127.0.6.53", "agc=on"}, 1,
            "kivoip: 127.0.6.53: agc=on not confirmed: the device reports agc=off");
        row("firmware file", {"flash", "127.0.6.50", "/nonexistent/KivoIP Overvox D1.ldr"}, 1,
            "kivoip: /nonexistent/KivoIP Overvox D1.ldr: no such file or directory");
        row("bad backup", {"restore", "127.0.6.50"}, 2,
            "kivoip: standard input is not JSON: ", "agc=on");
        row("unknown option", {"backup", "127.0.6.50", "--yaml"}, 2,
            "kivoip: unknown option '--yaml'");
        row("unknown command", {"reboot"}, 2, "kivoip: unknown command 'reboot'");
        row("bad range", {"scan", "10.0.0.0/40"}, 2, "kivoip: '10.0.0.0/40' has no prefix length");
    }

    void errorsInOneShape()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, line);
        Fleet fleet({SimDevice("127.0.6.50"),
                     SimDevice("127.0.6.52").Faults({*sim::ParseFault("identify=drop")}),
                     SimDevice("127.0.6.53").Faults({*sim::ParseFault("switch=ignore")})});
        const Result result = Kivoip(arguments, input);
        QVERIFY2(result.exitCode == exitCode, Describe(result));
        QVERIFY2(ErrorsInOneShape(result), Describe(result));
        QVERIFY2(result.err.startsWith(line) || result.err.contains("\n" + line), Describe(result));
    }

    // ---- --quiet ------------------------------------------------------------------------------

    void quietPrintsOnlyErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        auto row = [](const char* name, QStringList arguments, QByteArray input = {}) {
            QTest::newRow(name) << arguments << input;
        };
        row("status", {"status", "127.0.6.60", "127.0.6.61"});
        row("set", {"set", "127.0.6.60", "127.0.6.61", "agc=on", "mic-level=-3"});
        row("identify", {"identify", "127.0.6.60", "127.0.6.61"});
        row("restore", {"restore", "127.0.6.60", "127.0.6.61"}, R"({"settings": {"agc": true}})");
        row("flash", {"flash", "127.0.6.60", "127.0.6.61", "KIVOIP_FILE", "--jobs", "2"});
        row("scan", {"scan", "127.0.6.60-127.0.6.61"});
    }

    // Nothing at all on success; with a device that fails, its errors alone.
    void quietPrintsOnlyErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        Fleet fleet({SimDevice("127.0.6.60"), SimDevice("127.0.6.61")});
        arguments.replaceInStrings("KIVOIP_FILE",
                                   WriteFile(dir_, "KivoIP Overvox D1.08.ldr", RandomImage(500)));
        const Result quiet = Kivoip(arguments + QStringList{"--quiet"}, input);
        QVERIFY2(quiet.exitCode == 0, Describe(quiet));
        QCOMPARE(quiet.out, QString());
        QCOMPARE(quiet.err, QString());

        if (arguments[0] == "scan")
            return;  // a silent address is no failure of a scan
        fleet[1].SetListening(false);
        const Result failing = Kivoip(arguments + QStringList{"--quiet"}, input);
        QVERIFY2(failing.exitCode == 1, Describe(failing));
        QCOMPARE(failing.out, QString());
        // The failing device's errors alone: why, then what it left undone.
        QVERIFY2(
            failing.err.startsWith("kivoip: 127.0.6.61: connection refused (port unreachable)\n"),
            Describe(failing));
        for (const QString& line : failing.err.split('\n', Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith("kivoip: 127.0.6.61: "), Describe(failing));
    }
};

QTEST_GUILESS_MAIN(CliFleetTest)
#include "test_cli_fleet.moc"
