// Request frames byte for byte, the decoding of status replies (the switches read where the device
// facts place them), and which replies are well shaped status replies.
#include "control/control_frame.h"
#include "device/device_facts.h"

#include <QTest>

#include <string>

using namespace control;
using device::SettingId;

namespace {
// Frames are compared as spaced upper-case hex, so the expected values can be written as text and
// a mismatch can be read in the test output.
QByteArray Hex(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toHex(' ')
        .toUpper();
}
int SumMod256(const Bytes& bytes)
{
    int sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    return sum & 0xFF;
}
}  // namespace

class ControlFramesTest : public QObject {
    Q_OBJECT
private slots:
    void frames_data();
    void frames();
    void everyLevelFrameSumsToFF();
    void statusDecoding_data();
    void statusDecoding();
    void shortStatusReplyIsNotDecoded();
    void wellShapedStatusReply_data();
    void wellShapedStatusReply();
};

void ControlFramesTest::frames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");
    // The frame is built while the row is added, so the table holds finished text and frames()
    // needs to know nothing about the builder used.
    auto row = [](const char* name, const Bytes& frame, const char* hex) {
        QTest::newRow(name) << Hex(frame) << QByteArray(hex);
    };
    // The one request without a closing sum: its bytes add up to 0x81, not 0xFF. frames()
    // therefore skips the sum and length checks for rows whose name starts with "status".
    row("status query", StatusQueryFrame(), "80 00 00 01 00 00 00 00 00 00 00 00 00");
    // The bytes before the last add up to 0x11D, or 0x1D modulo 256, and 0xFF - 0x1D gives the
    // check byte E2.
    row("identify", IdentifyFrame(), "80 00 00 02 99 01 00 00 00 01 E2");
    // Each switch item code the devices know, on and off, with its checksum.
    const struct {
        uint8_t item;
        const char* on;
        const char* off;
    } switches[] = {
        {0x05, "05 01 6B", "05 00 6C"}, {0x00, "00 01 70", "00 00 71"},
        {0x01, "01 01 6F", "01 00 70"}, {0x02, "02 01 6E", "02 00 6F"},
        {0x04, "04 01 6C", "04 00 6D"}, {0x0A, "0A 01 66", "0A 00 67"},
        {0x0B, "0B 01 65", "0B 00 66"},
    };
    for (const auto& s : switches) {
        // "%.2s" prints the first two characters of the text, the item code, which gives each row
        // its own name.
        QTest::addRow("switch %.2s on", s.on)
            << Hex(SwitchFrame(s.item, true))
            << "80 00 00 01 0A 03 00 00 00 00 " + QByteArray(s.on);
        QTest::addRow("switch %.2s off", s.off)
            << Hex(SwitchFrame(s.item, false))
            << "80 00 00 01 0A 03 00 00 00 00 " + QByteArray(s.off);
    }
    row("mic 0 dB", LevelFrame(Level::Mic, 0), "80 00 00 02 15 01 00 00 00 00 67");
    row("mic +6 dB", LevelFrame(Level::Mic, 6), "80 00 00 02 15 01 00 00 00 06 61");
    // Levels travel as signed bytes: -20 is EC. The fixed bytes leave 0x67 for the check, and 0x67
    // - 0xEC is 0x7B modulo 256.
    row("mic -20 dB", LevelFrame(Level::Mic, -20), "80 00 00 02 15 01 00 00 00 EC 7B");
    row("speaker -20 dB", LevelFrame(Level::Speaker, -20), "80 00 00 02 17 01 00 00 00 EC 79");
    row("speaker -96 dB", LevelFrame(Level::Speaker, -96), "80 00 00 02 17 01 00 00 00 A0 C5");
    // Each preset code the devices know, with its checksum.
    for (const char* codeAndSum : {"01 5C", "19 44", "21 3C", "C1 9C"})
        QTest::addRow("mic preset %.2s", codeAndSum)
            << Hex(PresetFrame(Preset::Mic, uint8_t(std::stoi(codeAndSum, nullptr, 16))))
            << "80 00 00 01 20 01 00 00 00 " + QByteArray(codeAndSum);
    // std::stoi in base 16 stops at the space, so "04 60" yields code 4 while the whole text still
    // ends the expected frame. Here 80 + 02 + 18 + 01 + 04 is 0x9F, which leaves 0x60.
    for (const char* codeAndSum : {"00 64", "01 63", "02 62", "03 61", "04 60"})
        QTest::addRow("speaker preset %.2s", codeAndSum)
            << Hex(PresetFrame(Preset::Speaker, uint8_t(std::stoi(codeAndSum, nullptr, 16))))
            << "80 00 00 02 18 01 00 00 00 " + QByteArray(codeAndSum);
}

void ControlFramesTest::frames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    QCOMPARE(frame, expected);
    if (!QByteArray(QTest::currentDataTag()).startsWith("status")) {
        const QByteArray raw = QByteArray::fromHex(frame);
        const Bytes bytes(raw.begin(), raw.end());
        QCOMPARE(SumMod256(bytes), 0xFF);
        // Byte 5 counts the data bytes that follow the nine header bytes, and the check byte adds
        // one more. Identify has 01 there and 11 bytes in all, a switch frame 03 and 13.
        QCOMPARE(bytes.size(), size_t(10 + bytes[5]));
    }
}

void ControlFramesTest::everyLevelFrameSumsToFF()
{
    for (Level which : {Level::Mic, Level::Speaker}) {
        // Covers the whole range in steps of 1 dB, so the change of sign and the wrap of the check
        // byte are both passed.
        for (int level = -96; level <= 6; ++level) {
            const Bytes frame = LevelFrame(which, level);
            QCOMPARE(frame.size(), size_t(11));
            QCOMPARE(int8_t(frame[9]), int8_t(level));
            QCOMPARE(SumMod256(frame), 0xFF);
            // The base is 0xFF less the sum of the fixed bytes. The speaker's third-from-start
            // code group holds 17 where the microphone's holds 15, so its base is two lower.
            const int base = which == Level::Mic ? 0x67 : 0x65;
            QCOMPARE(int(frame[10]), (base - frame[9]) & 0xFF);
        }
    }
}

void ControlFramesTest::statusDecoding_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("switches");  // AGC EC NC Boost Mute, as 0/1
    QTest::addColumn<int>("micPreset");
    QTest::addColumn<int>("micLevel");
    QTest::addColumn<int>("speakerLevel");
    QTest::addColumn<int>("speakerEq");
    QTest::addColumn<QString>("surface");  // mute, meter
    //                                   0  1  2  3  4  5  6  7  8  9  10
    QTest::newRow("flatvox surface 3")
        << QByteArray::fromHex("80 00 09 31 2E 30 37 03 00 00 00") << 9 << "1.07"
        << "00000" << 0 << 0 << 3 << 0 << "11";
    // Byte 7 is read both as a signed speaker level and as surface bits, whatever the model. F6 is
    // -10 dB, and its two lowest bits, binary 10, give mute 0 and meter 1.
    QTest::newRow("amp -10 dB eq 2")
        << QByteArray::fromHex("80 00 0A 32 2E 30 30 F6 00 EC 02") << 10 << "2.00"
        << "00000" << 0 << -20 << -10 << 2 << "01";
    // Byte 8 packs the switches and the microphone preset. 0x73 is 0x60 + 0x13: 0x60 shifted down
    // by five gives preset 3, bits 0 and 1 give the first two switches and bit 4 gives mute.
    QTest::newRow("switch byte 73")
        << QByteArray::fromHex("80 00 08 31 2E 30 37 00 73 00 00") << 8 << "1.07"
        << "11001" << 3 << 0 << 0 << 0 << "00";
    // 0x2C sets bits 2 and 3, noise cancellation and boost, and bit 5, which makes preset 1.
    QTest::newRow("boost and nc") << QByteArray::fromHex("80 00 08 31 2E 30 37 00 2C 00 00") << 8
                                  << "1.07"
                                  << "00110" << 1 << 0 << 0 << 0 << "00";
    // A level above the +6 dB that the sliders reach is passed on as received, not clamped.
    QTest::newRow("level +10 dB") << QByteArray::fromHex("80 00 08 31 2E 30 37 00 00 0A 00") << 8
                                  << "1.07"
                                  << "00000" << 0 << 10 << 0 << 0 << "00";
    // The index is not checked against the presets the devices know, so code that uses it must
    // cope with a value such as 7.
    QTest::newRow("speaker eq 7") << QByteArray::fromHex("80 00 0A 31 2E 30 37 00 00 00 07") << 10
                                  << "1.07"
                                  << "00000" << 0 << 0 << 0 << 7 << "00";
    // A zero in the first version byte is left out and the characters after it are kept.
    QTest::newRow("version byte 3 zero")
        << QByteArray::fromHex("80 00 08 00 2E 30 37 00 00 00 00") << 8 << ".07"
        << "00000" << 0 << 0 << 0 << 0 << "00";
    // A zero further on ends the text, so the 37 behind it is not part of the version.
    QTest::newRow("version zero in 5")
        << QByteArray::fromHex("80 00 08 31 2E 00 37 00 00 00 00") << 8 << "1."
        << "00000" << 0 << 0 << 0 << 0 << "00";
    // A model code is a byte, 0 to 255, however the levels beside it are signed.
    QTest::newRow("model code 255")
        << QByteArray::fromHex("80 00 FF 31 2E 30 37 00 00 00 00") << 255 << "1.07"
        << "00000" << 0 << 0 << 0 << 0 << "00";
    // Bytes after the eleventh are ignored. A0 in byte 9 is read as -96 dB.
    QTest::newRow("long reply") << QByteArray::fromHex("80 00 09 31 2E 30 37 02 10 A0 00 FF FF")
                                << 9 << "1.07"
                                << "00001" << 0 << -96 << 2 << 0 << "01";
}

void ControlFramesTest::statusDecoding()
{
    QFETCH(QByteArray, reply);
    const Bytes bytes(reply.begin(), reply.end());
    const auto status = DecodeStatusReply(bytes);
    // Must come before the fields are read, since a refused reply holds no status to dereference.
    QVERIFY(status);
    QTEST(status->modelCode, "model");
    QTEST(QString::fromLatin1(status->firmwareVersion), "version");
    // Turns each switch into one character. They are joined in the order named at the "switches"
    // column, so a change to one order needs the same change to the other.
    const auto on = [&](SettingId id) { return QString::number(device::ValueIn(*status, id)); };
    QTEST(on(SettingId::AutomaticGainControl) + on(SettingId::EchoCancellation) +
              on(SettingId::NoiseCancellation) + on(SettingId::MicBoost) + on(SettingId::MicMute),
          "switches");
    QTEST(status->micPresetIndex, "micPreset");
    QTEST(status->micLevelDb, "micLevel");
    QTEST(status->speakerLevelDb, "speakerLevel");
    QTEST(status->speakerEqIndex, "speakerEq");
    QTEST(on(SettingId::SurfaceMute) + on(SettingId::DbMeter), "surface");
}

void ControlFramesTest::shortStatusReplyIsNotDecoded()
{
    for (size_t length : {0, 1, 10}) {
        const Bytes reply(length, 0x09);
        QVERIFY(!DecodeStatusReply(reply));
    }
    // Eleven zero bytes are decoded, because the decoder asks for length and nothing more. Judging
    // the content is left to IsWellShapedStatusReply.
    QVERIFY(DecodeStatusReply(Bytes(11, 0)));
}

void ControlFramesTest::wellShapedStatusReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("wellShaped");
    QTest::newRow("whole, 11 bytes")
        << QByteArray::fromHex("80 00 08 31 2E 30 37 00 2B F0 00") << true;
    // A twelfth byte does not spoil the shape: eleven is a minimum, not an exact length.
    QTest::newRow("with its check byte")
        << QByteArray::fromHex("80 00 08 31 2E 30 37 00 2B F0 00 E4") << true;
    QTest::newRow("10 bytes, one short")
        << QByteArray::fromHex("80 00 08 31 2E 30 37 00 2B F0") << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The NUL in byte 5 ends the version, and the two printable characters before it are enough.
    QTest::newRow("version of two characters up to a NUL")
        << QByteArray::fromHex("80 00 08 31 2E 00 37 00 2B F0 00") << true;
    // Stricter than the decoder, which accepts the same kind of reply and gives ".07" as its
    // version.
    QTest::newRow("no version: byte 3 NUL")
        << QByteArray::fromHex("80 00 08 00 2E 30 37 00 2B F0 00") << false;
    QTest::newRow("a control character in the version")
        << QByteArray::fromHex("80 00 08 31 08 30 37 00 2B F0 00") << false;
    QTest::newRow("DEL in the version")
        << QByteArray::fromHex("80 00 08 31 7F 30 37 00 2B F0 00") << false;
    QTest::newRow("a byte above 0x7F in the version")
        << QByteArray::fromHex("80 00 08 31 2E 30 B7 00 2B F0 00") << false;
    // Long enough and opening with 80 00 like a status reply, but byte 3 is NUL, so it has no
    // version and is refused.
    QTest::newRow("a loader acknowledgement")
        << QByteArray::fromHex("80 00 00 00 05 02 00 00 00 0A AF C5") << false;
}

void ControlFramesTest::wellShapedStatusReply()
{
    QFETCH(QByteArray, reply);
    const Bytes bytes(reply.begin(), reply.end());
    QTEST(IsWellShapedStatusReply(bytes), "wellShaped");
}

// Nothing here needs an event loop or widgets, so the tests run without an application object.
QTEST_APPLESS_MAIN(ControlFramesTest)
#include "test_control_frames.moc"
