// The protocol as a device speaks it: frame validation, settings, status and firmware loader.
#include "sim/device_core.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace kivoip::sim {
namespace {

// Data starts at this offset and one check byte follows it, so the shortest frame has 10 bytes.
constexpr std::size_t kHeaderSize = 9;  // 80 00 00 target param N 00 00 00

enum Target : std::uint8_t { kLoader = 0x00, kMic = 0x01, kAudio = 0x02 };

enum Parameter : std::uint8_t {
    kSwitch = 0x0A,
    kMicPeq = 0x20,  // target kMic
    kMicLevel = 0x15,
    kSpeakerLevel = 0x17,
    kSpeakerEq = 0x18,
    kIdentify = 0x99,  // kAudio
    kFlashSetup = 0x05,
    kFlashUpload = 0x06,
    kFlashCopy = 0x07,
    kDspReset = 0x08,  // kLoader
};

// Sent as the second data byte of an Ack. kUploadAck answers the announcement of an image and
// kBlockAck each datagram of it, both under the parameter kFlashUpload.
enum AckCode : std::uint8_t {
    kSetupAck = 0xAF,
    kUploadAck = 0x77,
    kBlockAck = 0x13,
    kCopyAck = 0xAD,
    kResetAck = 0xAC,
};

struct FrameKind {
    std::uint8_t target;
    std::uint8_t parameter;
    Step step;
};
// Target and parameter together pick the step; a well-formed frame without a row here becomes
// Step::Any, which Process counts as bad. A new setting also needs a case in ApplySetting, and a
// new loader step one in both Process and ApplyLoaderStep.
constexpr std::array kFrameKinds{
    FrameKind{kAudio, kIdentify, Step::Identify},
    FrameKind{kMic, kSwitch, Step::Switch},
    FrameKind{kAudio, kMicLevel, Step::MicLevel},
    FrameKind{kAudio, kSpeakerLevel, Step::SpeakerLevel},
    FrameKind{kMic, kMicPeq, Step::MicPeq},
    FrameKind{kAudio, kSpeakerEq, Step::SpeakerEq},
    FrameKind{kLoader, kFlashSetup, Step::Setup},
    FrameKind{kLoader, kFlashUpload, Step::Upload},
    FrameKind{kLoader, kFlashCopy, Step::Copy},
    FrameKind{kLoader, kDspReset, Step::Reset},
};

// Microphone PEQ presets travel as codes and are reported as their index.
constexpr std::array<std::uint8_t, 4> kMicPeqCodes{0x01, 0x19, 0x21, 0xC1};

// Switch item codes and the state they set.
struct SwitchItem {
    std::uint8_t code;
    bool DeviceState::*flag;
};
// Searched by code, as the codes have gaps. The member pointer lets ApplySetting set any of the
// flags with one statement.
constexpr std::array kSwitchItems{
    SwitchItem{0x00, &DeviceState::micMute},
    SwitchItem{0x01, &DeviceState::automaticGain},
    SwitchItem{0x02, &DeviceState::noiseCancellation},
    SwitchItem{0x04, &DeviceState::micBoost},
    SwitchItem{0x05, &DeviceState::echoCancellation},
    SwitchItem{0x0A, &DeviceState::surfaceMute},
    SwitchItem{0x0B, &DeviceState::decibelMeter},
};

// Levels travel as one signed byte: -96 is 0xA0 and 6 is 0x06.
constexpr int kMinLevel = -96;
constexpr int kMaxLevel = 6;
constexpr int kSpeakerEqPresets = 5;

// Ack(0x05, 0xAF) gives 80 00 00 00 05 02 00 00 00 0A AF BF, the last being the check byte.
std::vector<std::uint8_t> Ack(std::uint8_t parameter, std::uint8_t code)
{
    const std::array<std::uint8_t, 2> data{0x0A, code};
    return MakeFrame(kLoader, parameter, data);
}

// Compares the whole datagram, not just target and parameter, because Classify uses it to tell a
// loader restart from raw image data. The expected frame is built once, on the first call.
bool IsSetupFrame(std::span<const std::uint8_t> datagram)
{
    static const auto setup = MakeFrame(kLoader, kFlashSetup, {});
    return std::ranges::equal(datagram, setup);
}

// Empty when the datagram is a well-formed frame; otherwise why not.
std::string FrameError(std::span<const std::uint8_t> d)
{
    // Must come first: the checks below index the header without looking at the size again.
    if (d.size() < kHeaderSize + 1)
        return "bad frame: too short";
    if (d[0] != 0x80 || d[1] != 0 || d[2] != 0 || d[6] != 0 || d[7] != 0 || d[8] != 0)
        return "bad frame: header";
    // N counts the data bytes alone, so a frame with N = 1 is 9 + 1 + 1 = 11 bytes long.
    if (d.size() != kHeaderSize + d[5] + 1)
        return "bad frame: length does not match N";
    if (CheckByte(d.first(d.size() - 1)) != d.back())
        return "bad frame: check byte";
    return {};
}

// The frame must have passed FrameError, as bytes 3 and 4 are read unchecked. The result points
// into the constant table, or is null for an unknown pair.
const FrameKind* FrameKindOf(std::span<const std::uint8_t> frame)
{
    for (const auto& kind : kFrameKinds)
        if (frame[3] == kind.target && frame[4] == kind.parameter)
            return &kind;
    return nullptr;
}

// For frames that are well formed but carry unacceptable content: counted apart from bad frames,
// and left without a reply.
Outcome Rejected(DeviceCore& device, std::string why)
{
    ++device.counters.rejected;
    return {std::nullopt, "rejected: " + why, false};
}

Outcome ReceiveImageData(DeviceCore& device, std::span<const std::uint8_t> datagram)
{
    // Cannot wrap below zero, since no more than the room left is ever appended. With 1000 bytes
    // announced and 900 held, a datagram of 256 has 100 taken and 156 ignored.
    const std::size_t room = device.announcedSize - device.image.size();
    const std::size_t taken = std::min(room, datagram.size());
    device.image.insert(device.image.end(), datagram.begin(), datagram.begin() + taken);
    // Numbered from 0, the number Classify gives for the same datagram before this increment.
    std::string note = "image block " + std::to_string(device.blocksReceived++);
    if (taken < datagram.size())
        note += ", " + std::to_string(datagram.size() - taken) +
                " bytes past the announced size ignored";
    Outcome outcome{Ack(kFlashUpload, kBlockAck), note, false};
    if (device.image.size() == device.announcedSize) {
        // From here on datagrams are read as frames again.
        device.receivingImage = false;
        device.imageComplete = true;
        outcome.imageCompleted = true;
        outcome.note += ", image complete";
    }
    return outcome;
}

Outcome ApplySetting(DeviceCore& device, Step step, std::span<const std::uint8_t> frame)
{
    DeviceState& state = device.config.state;
    // Leaves out the check byte. FrameError has already matched N against the real length, so the
    // span stays inside the frame.
    const auto data = frame.subspan(kHeaderSize, frame[5]);
    // An accepted setting is answered with its own frame, unchanged.
    const std::vector<std::uint8_t> echo(frame.begin(), frame.end());
    const auto needs = [&](std::size_t n) { return data.size() == n; };
    switch (step) {
    case Step::Identify:
        if (!needs(1))
            return Rejected(device, "identify takes one byte");
        ++device.ledBlinks;
        return {echo, "identify: LED blink " + std::to_string(device.ledBlinks), false};
    case Step::Switch: {
        // The data is 0, an item code, then 0 or 1: 00 04 01 turns micBoost on. The length is
        // tested first so that the indexes are valid.
        if (!needs(3) || data[0] != 0 || data[2] > 1)
            return Rejected(device, "switch data");
        const auto item = std::ranges::find(kSwitchItems, data[1], &SwitchItem::code);
        if (item == kSwitchItems.end())
            return Rejected(device, "unknown switch item");
        state.*(item->flag) = data[2] == 1;
        return {echo, {}, false};
    }
    case Step::MicLevel:
    case Step::SpeakerLevel: {
        if (!needs(1))
            return Rejected(device, "level takes one byte");
        // The byte has to be read as signed: 0xF6 is -10, but unsigned it would be 246 and out of
        // range.
        const auto level = static_cast<std::int8_t>(data[0]);
        if (level < kMinLevel || level > kMaxLevel)
            return Rejected(device, "level out of range");
        (step == Step::MicLevel ? state.micLevel : state.speakerLevel) = level;
        return {echo, {}, false};
    }
    case Step::MicPeq: {
        // A wrong length is mapped to end(), so it is refused in the same way as an unknown code.
        const auto code = needs(1) ? std::ranges::find(kMicPeqCodes, data[0]) : kMicPeqCodes.end();
        if (code == kMicPeqCodes.end())
            return Rejected(device, "unknown mic PEQ code");
        // The position in the table is what the status reports: code 0x21 is stored as 2.
        state.micPeqIndex = static_cast<int>(code - kMicPeqCodes.begin());
        return {echo, {}, false};
    }
    case Step::SpeakerEq:
        if (!needs(1) || data[0] >= kSpeakerEqPresets)
            return Rejected(device, "speaker EQ index");
        state.speakerEqIndex = data[0];
        return {echo, {}, false};
    default: return Rejected(device, "not a setting");
    }
}

Outcome ApplyLoaderStep(DeviceCore& device, Step step, std::span<const std::uint8_t> frame)
{
    switch (step) {
    case Step::Setup:
        // A setup frame abandons a transfer in progress; a new upload must be announced before
        // blocks are taken again.
        device.receivingImage = false;
        return {Ack(kFlashSetup, kSetupAck), {}, false};
    case Step::Upload: {
        // Also guarantees that bytes 9 to 11 read below are data.
        if (frame[5] != 4)
            return Rejected(device, "upload takes four bytes");
        // Low byte first, with the fourth data byte not read: 00 10 02 gives 0x021000, or 135168.
        const std::size_t size = frame[9] | frame[10] << 8 | frame[11] << 16;
        device.announcedSize = size;
        device.image.clear();
        device.blocksReceived = 0;
        // An image of size 0 is complete with its announcement, so the device does not start
        // waiting for blocks.
        device.receivingImage = size > 0;
        device.imageComplete = size == 0;
        return {Ack(kFlashUpload, kUploadAck),
                "image of " + std::to_string(size) + " bytes announced", size == 0};
    }
    case Step::Copy: return {Ack(kFlashCopy, kCopyAck), {}, false};
    case Step::Reset: {
        std::string note;
        // Without a configured version a reset leaves the old one in place. The configured value
        // is not cleared, so later resets apply it again.
        if (device.config.versionAfterReset) {
            device.config.state.version = *device.config.versionAfterReset;
            note = "now version " + device.config.state.version;
        }
        return {Ack(kDspReset, kResetAck), note, false};
    }
    default: return Rejected(device, "not a loader step");
    }
}

}  // namespace

// Chosen so that all bytes of a frame, check byte included, add up to 0xFF in the low eight bits:
// a sum of 0x140 gives 0xFF - 0x40 = 0xBF.
std::uint8_t CheckByte(std::span<const std::uint8_t> bytes)
{
    const unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
    return static_cast<std::uint8_t>(0xFF - (sum & 0xFF));
}

// N is a single byte, so data must not exceed 255 bytes.
std::vector<std::uint8_t> MakeFrame(std::uint8_t target, std::uint8_t parameter,
                                    std::span<const std::uint8_t> data)
{
    const std::uint8_t header[] = {0x80,   0x00,      0x00,
                                   target, parameter, static_cast<std::uint8_t>(data.size()),
                                   0x00,   0x00,      0x00};
    // Sized once and filled: GCC 12 at -O2 takes growing a vector by a span for an overlapping
    // copy and warns.
    std::vector<std::uint8_t> frame(std::size(header) + data.size() + 1);
    // The inner copy returns the position after the header, which is where the data goes. The last
    // byte stays free for the check byte.
    std::ranges::copy(data, std::ranges::copy(header, frame.begin()).out);
    frame.back() = CheckByte(std::span(frame).first(frame.size() - 1));
    return frame;
}

// Not a frame in the sense of FrameError: N is 0, yet 13 bytes are sent instead of 10. It
// therefore has to be recognised by comparison before the frame checks.
std::vector<std::uint8_t> StatusQuery()
{
    return {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// 80 00 model v v v v model-specific switches mic-level speaker-eq check
std::vector<std::uint8_t> StatusReply(const DeviceState& state)
{
    // Zero filled, so bytes 7 and 10 stay 0 for models that do not use them.
    std::vector<std::uint8_t> reply(12, 0);
    reply[0] = 0x80;
    reply[2] = static_cast<std::uint8_t>(state.model);
    // Exactly four characters: "1.2" is padded with a space, and a longer version is cut.
    for (std::size_t i = 0; i < 4; ++i)
        reply[3 + i] = i < state.version.size() ? static_cast<std::uint8_t>(state.version[i]) : ' ';
    if (state.model == Model::OvervoxAmp)
        reply[7] = static_cast<std::uint8_t>(state.speakerLevel);
    else if (state.model == Model::Flatvox)
        reply[7] = (state.surfaceMute ? 0x01 : 0) | (state.decibelMeter ? 0x02 : 0);
    // One bit per switch, with the PEQ index in bits 5 and 6: automatic gain, mic boost and index
    // 2 give 0x01 + 0x08 + 0x40 = 0x49.
    reply[8] = (state.automaticGain ? 0x01 : 0) | (state.echoCancellation ? 0x02 : 0) |
               (state.noiseCancellation ? 0x04 : 0) | (state.micBoost ? 0x08 : 0) |
               (state.micMute ? 0x10 : 0) | (state.micPeqIndex & 0x03) << 5;
    reply[9] = static_cast<std::uint8_t>(state.micLevel);
    if (state.model == Model::OvervoxAmp)
        reply[10] = static_cast<std::uint8_t>(state.speakerEqIndex);
    reply[11] = CheckByte(std::span(reply).first(11));
    return reply;
}

// Only looks at the device and changes nothing, so it describes the datagram as it stands before
// Process handles it.
Classification Classify(const DeviceCore& device, std::span<const std::uint8_t> datagram)
{
    // Image data has no framing, so this comes before the other tests: a block whose bytes happen
    // to equal a status query is still image data. Only the exact setup frame gets through.
    if (device.receivingImage && !IsSetupFrame(datagram)) {
        const bool completes = device.image.size() + datagram.size() >= device.announcedSize;
        // Only a last block of an image that is no multiple of kBlockSize is a tail; otherwise the
        // last one is a plain Block.
        const bool tail = completes && device.announcedSize % kBlockSize != 0;
        return {tail ? Step::Tail : Step::Block, device.blocksReceived, completes};
    }
    if (std::ranges::equal(datagram, StatusQuery()))
        return {Step::Status};
    if (!FrameError(datagram).empty())
        return {};
    const FrameKind* kind = FrameKindOf(datagram);
    return {kind ? kind->step : Step::Any};
}

Outcome Process(DeviceCore& device, std::span<const std::uint8_t> datagram)
{
    const Classification where = Classify(device, datagram);
    if (where.step == Step::Block || where.step == Step::Tail)
        return ReceiveImageData(device, datagram);
    if (where.step == Step::Status)
        return {StatusReply(device.config.state), {}, false};
    // Classify ran the same check but kept no reason; it is run again here for the text of the
    // note.
    if (std::string error = FrameError(datagram); !error.empty()) {
        ++device.counters.badFrames;
        return {std::nullopt, error, false};
    }
    switch (where.step) {
    case Step::Setup:
    case Step::Upload:
    case Step::Copy:
    case Step::Reset: {
        // Read before the step is applied, because setup clears the flag. During a transfer only a
        // setup frame gets this far, so true means a restart.
        const bool restarted = device.receivingImage;
        Outcome outcome = ApplyLoaderStep(device, where.step, datagram);
        if (restarted)
            outcome.note = "loader restarted before the image was complete";
        return outcome;
    }
    case Step::Any:
        // The frame is well formed, yet an unknown target and parameter count as a bad frame, not
        // as a rejected one.
        ++device.counters.badFrames;
        return {std::nullopt, "bad frame: unknown target/parameter", false};
    default: return ApplySetting(device, where.step, datagram);
    }
}

}  // namespace kivoip::sim
