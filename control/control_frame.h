// The request frames of the control protocol and the decoding of the status reply. Pure
// functions: no sockets, no widgets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace control {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kControlPort = 39030;

enum Target : uint8_t {
    kTargetFirmwareLoader = 0x00,
    kTargetAudioSettings = 0x01,
    kTargetIdentifyLevelsSpeakerEq = 0x02,
};

// 0xFF minus the low eight bits of the byte sum, so that a whole frame sums to 0xFF mod 256.
uint8_t CheckByte(std::span<const uint8_t> bytes);

// 80 00 00, target, parameter, N, 00 00 00, N data bytes, check byte.
Bytes ControlFrame(uint8_t target, uint8_t parameter, std::span<const uint8_t> data = {});

// The one frame off the layout: thirteen bytes, 80 00 00 01 and nine zero bytes.
Bytes StatusQueryFrame();
Bytes IdentifyFrame();

// An on/off switch, named by its item code: the device's own numbering, unrelated to the bit
// positions under which the status reply reports the same switches. The device facts hold each
// switch's code.
Bytes SwitchFrame(uint8_t itemCode, bool on);

// The two levels, in dB.
enum class Level { Mic, Speaker };
Bytes LevelFrame(Level which, int levelDb);

// The two preset selectors, each sent the device's code of a preset of its list.
enum class Preset { Mic, Speaker };
Bytes PresetFrame(Preset which, uint8_t code);

// The status reply as the device reports it. Only replies of at least 11 bytes are decoded.
inline constexpr size_t kStatusReplyMinLength = 11;
struct DeviceStatus {
    int modelCode;  // 0 to 255
    std::string firmwareVersion;
    int micPresetIndex;
    int micLevelDb;
    // Overvox_AMP only.
    int speakerLevelDb;
    int speakerEqIndex;
    // The reply's first bytes, which hold the switches as bits.
    std::array<uint8_t, kStatusReplyMinLength> bytes;
};
// Where a status reply holds a switch: one bit of one of its bytes. The device facts hold each
// switch's place.
struct StatusBit {
    uint8_t byte;  // below kStatusReplyMinLength
    uint8_t bit;  // 0 for the lowest
};
bool IsSet(const DeviceStatus& status, StatusBit where);
std::optional<DeviceStatus> DecodeStatusReply(std::span<const uint8_t> reply);
// A reply that can be trusted to be a status reply: long enough for every byte the status is read
// from, with a firmware version of at least one printable character, the version being the
// characters of bytes 3 to 6 up to the first NUL. No datagram of the request layout (a loader
// acknowledgement, a settings echo) passes: its byte 3, the target, is 0 to 2.
bool IsWellShapedStatusReply(std::span<const uint8_t> reply);

}  // namespace control
