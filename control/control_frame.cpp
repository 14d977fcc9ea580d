/*
 * Builds the request frames and decodes the status reply, keeping no state between calls. The
 * command builders choose a target, a parameter and data, and ControlFrame wraps these in the
 * header, length and check byte; the status query bypasses it and ends in a zero. Decoding checks
 * only the reply's length, so the test of the version text is a separate call.
 */
#include "control_frame.h"

#include <algorithm>
#include <numeric>

namespace control {

uint8_t CheckByte(std::span<const uint8_t> bytes)
{
    const unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
    return static_cast<uint8_t>(0xFF - (sum & 0xFF));
}

Bytes ControlFrame(uint8_t target, uint8_t parameter, std::span<const uint8_t> data)
{
    // The length field is one byte, so data must not exceed 255 bytes.
    const uint8_t header[] = {
        0x80, 0x00, 0x00, target, parameter, static_cast<uint8_t>(data.size()), 0x00, 0x00, 0x00};
    // Sized once and filled, rather than grown: GCC 12 at -O2 takes growing a vector by a span
    // for an overlapping copy and warns.
    Bytes frame(std::size(header) + data.size() + 1);
    const auto dataStart = std::ranges::copy(header, frame.begin()).out;
    std::ranges::copy(data, dataStart);
    // The sum must leave out the check byte's own slot. Switching item 5 on gives 80 00 00 01 0A
    // 03 00 00 00 00 05 01, which sums to 0x94, so the check byte is 0x6B.
    frame.back() = CheckByte(std::span(frame).first(frame.size() - 1));
    return frame;
}

Bytes StatusQueryFrame()
{
    Bytes frame(13, 0x00);
    frame[0] = 0x80;
    frame[3] = kTargetAudioSettings;
    return frame;
}

Bytes IdentifyFrame()
{
    const uint8_t blinkLed = 0x01;
    return ControlFrame(kTargetIdentifyLevelsSpeakerEq, 0x99, std::span(&blinkLed, 1));
}

Bytes SwitchFrame(uint8_t itemCode, bool on)
{
    const uint8_t data[3] = {0x00, itemCode, static_cast<uint8_t>(on ? 1 : 0)};
    return ControlFrame(kTargetAudioSettings, 0x0A, data);
}

Bytes LevelFrame(Level which, int levelDb)
{
    // Negative levels travel as two's complement: -10 becomes 0xF6, which Signed turns back into
    // -10. Levels must fit -128 to 127.
    const uint8_t level = static_cast<uint8_t>(static_cast<int8_t>(levelDb));
    return ControlFrame(kTargetIdentifyLevelsSpeakerEq, which == Level::Mic ? 0x15 : 0x17,
                        std::span(&level, 1));
}

Bytes PresetFrame(Preset which, uint8_t code)
{
    return which == Preset::Mic
               ? ControlFrame(kTargetAudioSettings, 0x20, std::span(&code, 1))
               : ControlFrame(kTargetIdentifyLevelsSpeakerEq, 0x18, std::span(&code, 1));
}

namespace {
// Byte 3 may be empty (it then adds nothing); the first zero among bytes 4 to 6 ends the text.
std::string VersionText(std::span<const uint8_t> reply)
{
    // Reads up to byte 6 unchecked, so the caller tests the length first.
    std::string version;
    if (reply[3] != 0)
        version += static_cast<char>(reply[3]);
    for (size_t i = 4; i <= 6 && reply[i] != 0; ++i)
        version += static_cast<char>(reply[i]);
    return version;
}

int Signed(uint8_t byte) { return static_cast<int8_t>(byte); }
}  // namespace

std::optional<DeviceStatus> DecodeStatusReply(std::span<const uint8_t> reply)
{
    if (reply.size() < kStatusReplyMinLength)
        return std::nullopt;
    DeviceStatus status{};
    status.modelCode = reply[2];
    status.firmwareVersion = VersionText(reply);
    std::ranges::copy(reply.first(kStatusReplyMinLength), status.bytes.begin());
    // Bits 5 and 6 hold the index, 0 to 3; the mask drops bit 7, so 0xC0 gives 2.
    status.micPresetIndex = (reply[8] >> 5) & 3;
    status.micLevelDb = Signed(reply[9]);
    status.speakerLevelDb = Signed(reply[7]);
    status.speakerEqIndex = Signed(reply[10]);
    return status;
}

bool IsSet(const DeviceStatus& status, StatusBit where)
{
    return (status.bytes[where.byte] >> where.bit) & 1;
}

bool IsWellShapedStatusReply(std::span<const uint8_t> reply)
{
    if (reply.size() < kStatusReplyMinLength)
        return false;
    const auto version = reply.subspan(3, 4);
    // Stricter than VersionText: a zero in byte 3 makes the version empty and fails the reply.
    // With no zero, all four bytes are tested.
    const auto end = std::ranges::find(version, uint8_t(0));
    return end != version.begin() && std::all_of(version.begin(), end, [](uint8_t byte) {
               return byte >= 0x20 && byte < 0x7F;
           });
}

}  // namespace control
