// What watch says and the exporter serves, as pure functions: the events one answer makes of the
// one before, their text and JSON lines, and the exposition text with its escaped labels.
#include "exporter/metrics.h"
#include "monitor/fleet_events.h"
#include "device/device_facts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>

namespace {

using Kind = cli::WatchEvent::Kind;

// The braces zero all that is not set here, so each switch starts off and both preset indexes at
// 0, which the tests below read as Normal and Flat. The two levels differ so that a mix-up of
// microphone and speaker shows.
control::DeviceStatus Status(int modelCode)
{
    control::DeviceStatus status{};
    status.modelCode = modelCode;
    status.firmwareVersion = "1.07";
    status.micLevelDb = -20;
    status.speakerLevelDb = -10;
    return status;
}

// A switch turned on in the status bytes, where the device facts place it.
void TurnOn(control::DeviceStatus& status, device::SettingId id)
{
    // The place comes from the facts table, so a switch that moves there needs no change here.
    // With bit 3, for example, the mask is 0x08, and the OR leaves the byte's other switches as
    // they were.
    const control::StatusBit where = device::FactsOf(id).statusBit;
    status.bytes[where.byte] |= uint8_t(1 << where.bit);
}

// Each event's text line from its kind on (no time, address or name: the caller's).
std::string Lines(const std::vector<cli::WatchEvent>& events)
{
    // This is what an event with no time, address or name begins with: the epoch and two dashes.
    // Only its length, 29 characters, is used below, so events with those fields filled in would
    // be cut at the wrong place, and a shorter line would make substr throw.
    const std::string prefix = "1970-01-01T00:00:00.000Z\t-\t-\t";
    std::string lines;
    for (const cli::WatchEvent& event : events)
        lines += cli::EventText(event).substr(prefix.size()) + '\n';
    return lines;
}

// Test texts full of double quotes, written with single ones.
std::string Q(std::string text)
{
    // Every single quote is replaced, so a text with a real apostrophe must stay outside Q. That
    // is why the help texts with "device's" and "preset's" are plain literals further down.
    std::ranges::replace(text, '\'', '"');
    return text;
}

}  // namespace

// QTest runs a slot ending in _data first, then the slot of the same name once for each row. The
// other slots run once. Records and statuses are built by hand, so no device or network is needed.
class FleetEventsTest : public QObject {
    Q_OBJECT

private slots:
    void changeEvents_data()
    {
        // Column names and types must match the QFETCH calls in changeEvents exactly, or the fetch
        // fails at run time rather than when compiling.
        QTest::addColumn<int>("model");
        QTest::addColumn<std::function<void(control::DeviceStatus&)>>("change");
        QTest::addColumn<std::string>("events");
        using Change = std::function<void(control::DeviceStatus&)>;
        // The cells are wrapped in Change and std::string because QTest checks each value's type
        // against its column. A bare lambda has a type of its own, and a bare literal is stored as
        // a QString.
        QTest::newRow("nothing") << device::ModelCode(device::Model::OvervoxAmp)
                                 << Change([](auto&) {}) << std::string();
        QTest::newRow("switch") << 8
                                << Change([](auto& s) { TurnOn(s, device::SettingId::MicMute); })
                                << std::string("changed\tsetting=mic-mute\tfrom=off\tto=on\n");
        QTest::newRow("level and preset, in the table's order")
            << device::ModelCode(device::Model::OvervoxAmp) << Change([](auto& s) {
                   // The speaker is changed before the microphone on purpose: the events still
                   // come microphone first, so their order can't be the order of the changes.
                   // Index 4 is the fifth preset, counted from 0.
                   s.speakerEqIndex = 4;
                   s.micLevelDb = -30;
               })
            << std::string("changed\tsetting=mic-level\tfrom=-20\tto=-30\n"
                           "changed\tsetting=speaker-preset\tfrom=Flat\tto=Speech Enhance\n");
        // A setting the model lacks is never an event, whatever the bytes say.
        QTest::newRow("speaker of an Overvox")
            << 8 << Change([](auto& s) { s.speakerLevelDb = 0; }) << std::string();
        // The same switch gives no sample for the amplifier in exposition(), so this row shows
        // that a model which has it does report it.
        QTest::newRow("surface of a Flatvox")
            << device::ModelCode(device::Model::Flatvox)
            << Change([](auto& s) { TurnOn(s, device::SettingId::DbMeter); })
            << std::string("changed\tsetting=db-meter\tfrom=off\tto=on\n");
        QTest::newRow("firmware after the settings")
            << 8 << Change([](auto& s) {
                   // Firmware is changed first here, yet its event is expected last. It is no
                   // setting, so it has its own kind and no setting field.
                   s.firmwareVersion = "1.08";
                   TurnOn(s, device::SettingId::AutomaticGainControl);
               })
            << std::string("changed\tsetting=agc\tfrom=off\tto=on\n"
                           "firmware\tfrom=1.07\tto=1.08\n");
    }

    void changeEvents()
    {
        QFETCH(int, model);
        QFETCH(std::function<void(control::DeviceStatus&)>, change);
        QFETCH(std::string, events);
        const control::DeviceStatus before = Status(model);
        // The second status starts as a copy, so whatever the row's function does is the only
        // difference between the two. The row that does nothing must therefore give no events at
        // all.
        control::DeviceStatus after = before;
        change(after);
        QCOMPARE(Lines(cli::StatusChangeEvents(before, after)), events);
    }

    void eventLines()
    {
        // The name holds a tab, which also separates the fields of a text line, and double quotes,
        // which delimit JSON strings. The last detail is null, to show how each format writes a
        // missing value.
        const cli::WatchEvent event{
            cli::WallClock::time_point(std::chrono::milliseconds(1781000000123)),
            "192.0.2.5",
            "Mic\t\"5\"",
            Kind::Changed,
            {{"setting", "mic-preset"}, {"from", "Normal"}, {"to", QJsonValue()}}};
        // The tab in the name becomes a backslash and a t, so the line still splits into the right
        // fields, while the quotes stay as they are. Details keep the order given above, and null
        // is written as a dash.
        QCOMPARE(cli::EventText(event),
                 std::string("2026-06-09T10:13:20.123Z\t192.0.2.5\tMic\\t\"5\"\tchanged\t"
                             "setting=mic-preset\tfrom=Normal\tto=-"));
        // Here the details sit beside the event's own fields in one flat object, sorted by key, so
        // "to" follows "time". The quotes are escaped as well, and null stays a JSON null.
        QCOMPARE(cli::EventJson(event),
                 std::string(Q("{'address':'192.0.2.5','event':'changed','from':'Normal',") +
                             Q("'name':'Mic\\t\\'5\\'','setting':'mic-preset','time':") +
                             Q("'2026-06-09T10:13:20.123Z','to':null}")));
        // An event that belongs to no device leaves address and name empty. Both still take their
        // columns, as dashes, so the kind is the fourth field in every line.
        const cli::WatchEvent daemon{{}, {}, {}, Kind::Error, {{"message", "gone"}}};
        QCOMPARE(cli::EventText(daemon),
                 std::string("1970-01-01T00:00:00.000Z\t-\t-\terror\tmessage=gone"));
    }

    void labelValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("plain") << QByteArray("Mic 1") << QByteArray("Mic 1");
        // A quote, a backslash and a line feed would each break a quoted label value or its line,
        // so each is written as two characters.
        QTest::newRow("quote") << QByteArray("a\"b") << QByteArray("a\\\"b");
        QTest::newRow("backslash") << QByteArray("a\\b") << QByteArray("a\\\\b");
        QTest::newRow("line feed") << QByteArray("a\nb") << QByteArray("a\\nb");
        QTest::newRow("utf-8") << QByteArray("M\xC3\xBCller") << QByteArray("M\xC3\xBCller");
        // The byte FF can't occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD,
        // so the output remains valid UTF-8.
        QTest::newRow("not utf-8") << QByteArray("a\xFF") << QByteArray("a\xEF\xBF\xBD");
        // C3 announces a second byte that never comes. The end of the text must be handled without
        // reading past it, and gives one replacement.
        QTest::newRow("cut short") << QByteArray("a\xC3") << QByteArray("a\xEF\xBF\xBD");
        // C0 can't start a valid sequence and AF can't stand alone, so the two bytes give two
        // replacements, not one for the pair.
        QTest::newRow("overlong") << QByteArray("\xC0\xAF")
                                  << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD");
        // After ED only 80 to 9F may follow, since higher values would encode surrogates. A0
        // therefore fails, and each of the three bytes is replaced by itself.
        QTest::newRow("surrogate")
            << QByteArray("\xED\xA0\x80") << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
        QTest::newRow("four bytes")
            << QByteArray("\xF0\x9F\x8E\xA4") << QByteArray("\xF0\x9F\x8E\xA4");
    }

    // Each value alone, and in every label that carries a device's own words in the exposition.
    void labelValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, escaped);
        // The text starts non-empty to show that the function adds to what is there and does not
        // clear it.
        std::string appended = "x";
        exporter::AppendLabelValue(appended, value.toStdString());
        QCOMPARE(QByteArray::fromStdString(appended), "x" + escaped);

        std::map<uint32_t, cli::DeviceRecord> devices;
        cli::DeviceRecord& device = devices[1];
        device.address = "192.0.2.1";
        device.name = device.host = value.toStdString();
        device.state = cli::DeviceRecord::State::Up;
        device.status = Status(device::ModelCode(device::Model::Overvox));
        // The status must be assigned before this line, as the arrow reaches into the value set
        // just above.
        device.status->firmwareVersion = value.toStdString();
        std::string exposition;
        exporter::ExpositionWriter().Write(exposition, devices, true);
        const QByteArray text = QByteArray::fromStdString(exposition);
        // The closing quote is part of the search, so a value with anything extra at its end fails
        // too. The label serves as the failure message and tells which of the three is wrong.
        for (const char* label : {"name", "host", "firmware"})
            QVERIFY2(text.contains(label + ("=\"" + escaped + '"')), label);
    }

    // One device up with its settings, one lost that never answered, and a silent address of a
    // range, which is not listed.
    void exposition()
    {
        std::map<uint32_t, cli::DeviceRecord> devices;
        cli::DeviceRecord& amp = devices[1];
        amp.address = "192.0.2.1";
        amp.name = "Amp \"1\"";
        amp.host = "kivo-1.local";
        amp.state = cli::DeviceRecord::State::Up;
        amp.status = Status(device::ModelCode(device::Model::OvervoxAmp));
        TurnOn(*amp.status, device::SettingId::MicMute);
        // The half second checks that the fraction survives: 1781000000500 ms must come out as
        // 1781000000.5 s.
        amp.lastAnswer = cli::WallClock::time_point(std::chrono::milliseconds(1781000000500));
        amp.lastPollSeconds = 0.25;
        // A device that is up can still have failed polls, since the counter is a running total
        // and not its present state.
        amp.failedPolls = 2;
        cli::DeviceRecord& lost = devices[2];
        lost.address = "192.0.2.2";
        // This record has no status and no last answer, so it appears only under up, poll duration
        // and failed polls. The third record gets nothing but an address and must appear nowhere,
        // which makes the device count 2.
        lost.expected = true;
        lost.lastPollSeconds = 3;
        lost.failedPolls = 7;
        devices[3].address = "192.0.2.3";

        const std::string labels = Q("address='192.0.2.1',name='Amp \\'1\\''");
        // An empty name is still written as a label, so both devices carry the same set of label
        // names.
        const std::string lostLabels = Q("address='192.0.2.2',name=''");
        const auto family = [](const std::string& name, const std::string& type,
                               const std::string& help) {
            return "# HELP " + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
        };
        // The sample argument begins inside the braces, right after the common labels. It either
        // closes them at once, as in "} 0", or first adds a label, as the presets do.
        const auto setting = [&](const std::string& name, const std::string& help,
                                 const std::string& sample) {
            return family(name, "gauge", "The device's " + help) + name + '{' + labels + sample +
                   '\n';
        };
        // The whole text is compared, so the order of families counts too. Surface mute and dB
        // meter have their HELP and TYPE lines but no sample, because the amplifier lacks both
        // settings.
        const std::string expected =
            family("kivoip_device_up", "gauge",
                   "Whether the device answered its latest polls (1) or is lost (0).") +
            "kivoip_device_up{" + labels + "} 1\nkivoip_device_up{" + lostLabels + "} 0\n" +
            family("kivoip_device_info", "gauge",
                   "The device's model, firmware version and host name, from its latest answer; "
                   "always 1.") +
            "kivoip_device_info{" + labels +
            Q(",model='Overvox_AMP',firmware='1.07',host='kivo-1.local'} 1") + '\n' +
            setting("kivoip_echo_cancellation", "echo-cancellation setting, 1 on and 0 off.",
                    "} 0") +
            setting("kivoip_noise_cancellation", "noise-cancellation setting, 1 on and 0 off.",
                    "} 0") +
            setting("kivoip_agc", "agc setting, 1 on and 0 off.", "} 0") +
            setting("kivoip_mic_mute", "mic-mute setting, 1 on and 0 off.", "} 1") +
            setting("kivoip_mic_boost", "mic-boost setting, 1 on and 0 off.", "} 0") +
            setting("kivoip_mic_level_db", "mic-level setting, in dB.", "} -20") +
            setting("kivoip_mic_preset",
                    "mic-preset setting: the preset's index, its name in the preset label.",
                    Q(",preset='Normal'} 0")) +
            setting("kivoip_speaker_level_db", "speaker-level setting, in dB.", "} -10") +
            setting("kivoip_speaker_preset",
                    "speaker-preset setting: the preset's index, its name in the preset label.",
                    Q(",preset='Flat'} 0")) +
            family("kivoip_surface_mute", "gauge",
                   "The device's surface-mute setting, 1 on and 0 off.") +
            family("kivoip_db_meter", "gauge", "The device's db-meter setting, 1 on and 0 off.") +
            family("kivoip_device_last_answer_timestamp_seconds", "gauge",
                   "When the device last answered a poll, in seconds since the epoch.") +
            "kivoip_device_last_answer_timestamp_seconds{" + labels + "} 1781000000.5\n" +
            family("kivoip_device_poll_duration_seconds", "gauge",
                   "How long the device's latest poll took: query to answer, or the whole wait.") +
            "kivoip_device_poll_duration_seconds{" + labels +
            "} 0.25\nkivoip_device_poll_duration_seconds{" + lostLabels + "} 3\n" +
            family("kivoip_device_failed_polls_total", "counter",
                   "Polls the device did not answer with a status reply.") +
            "kivoip_device_failed_polls_total{" + labels +
            "} 2\nkivoip_device_failed_polls_total{" + lostLabels + "} 7\n" +
            family("kivoip_exporter_devices", "gauge", "The devices the exporter lists.") +
            "kivoip_exporter_devices 2\n" +
            family("kivoip_exporter_dnssd_connected", "gauge",
                   "Whether avahi-daemon is connected (1) for DNS-SD.") +
            "kivoip_exporter_dnssd_connected 0\n";
        std::string text;
        // The last argument is the DNS-SD state: false here gives the final line its 0.
        exporter::ExpositionWriter().Write(text, devices, false);
        QCOMPARE(text, expected);
    }

    // A model code none of the models reports is labelled with its code, as every command
    // shows it, never as one of the models.
    void unknownModelIsLabelledWithItsCode()
    {
        std::map<uint32_t, cli::DeviceRecord> devices;
        cli::DeviceRecord& unknown = devices[1];
        unknown.address = "192.0.2.1";
        unknown.state = cli::DeviceRecord::State::Up;
        unknown.status = Status(11);
        std::string text;
        exporter::ExpositionWriter().Write(text, devices, true);
        // Only this one line is searched for, so the test does not depend on which settings are
        // written for an unknown model. The empty host must still be present as a label.
        QVERIFY2(text.find(Q("kivoip_device_info{address='192.0.2.1',name='',"
                             "model='unknown model (code 11)',firmware='1.07',host=''} 1\n")) !=
                     std::string::npos,
                 text.c_str());
    }
};

// This main creates a QCoreApplication without a GUI, so the test runs with no display. The moc
// include after it is needed because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(FleetEventsTest)

#include "test_fleet_events.moc"
