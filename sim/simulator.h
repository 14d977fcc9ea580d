// Simulated conference microphones: the device side of the UDP control and firmware protocol.
// A Fleet serves any number of devices from one background thread; every accessor is
// thread-safe, so a test can drive the tool under test on its own thread while the fleet answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivoip::sim {

inline constexpr std::uint16_t kDefaultPort = 39030;
inline constexpr std::size_t kBlockSize = 100;
inline constexpr const char* kServiceType = "_KivoIP-Mic._udp";

// The model code the status reply carries; any other code reads as an Overvox.
enum class Model : std::uint8_t { Overvox = 8, Flatvox = 9, OvervoxAmp = 10 };

std::string_view ModelName(Model model);  // "Overvox", "Overvox_AMP", "Flatvox"
std::optional<Model> ParseModel(std::string_view);  // overvox, overvox_amp, flatvox or a number

struct DeviceState {
    Model model = Model::Overvox;
    std::string version = "1.07";  // exactly four characters on the wire (padded/truncated)
    bool automaticGain = false;
    bool echoCancellation = false;
    bool noiseCancellation = false;
    bool micBoost = false;
    bool micMute = false;
    bool surfaceMute = false;  // Flatvox only
    bool decibelMeter = false;  // Flatvox only
    std::int8_t micLevel = 0;  // dB, -96..+6
    std::int8_t speakerLevel = -20;  // dB, -96..+6, reported by Overvox_AMP
    int micPeqIndex = 0;  // 0..3
    int speakerEqIndex = 0;  // 0..4, reported by Overvox_AMP
    bool operator==(const DeviceState&) const = default;
};

// What a received datagram is, as far as fault rules are concerned.
enum class Step {
    Any,  // every datagram
    Status,
    Identify,
    Switch,
    MicLevel,
    SpeakerLevel,
    MicPeq,
    SpeakerEq,
    Setup,
    Upload,
    Copy,
    Reset,  // firmware loader frames
    Block,  // any raw image datagram, the tail included
    Tail,  // the final image datagram when the size is not a multiple of 100
};

enum class FaultKind {
    Drop,  // the datagram is lost on the way in: not processed, not answered
    NoReply,  // processed, but the reply is lost
    Delay,  // reply sent value ms later (scheduled; other devices keep answering)
    WrongCode,  // byte 10 of the reply (the ack code) replaced by value
    Short,  // reply cut to value bytes (0: an empty datagram)
    Long,  // reply padded with zero bytes to value bytes
    Duplicate,  // value extra copies of the reply
    Repeat,  // the device's previous reply sent again in place of this one's
    LateCopy,  // one extra copy of the reply, value ms after it
    Ignore,  // answered as usual, but the device's state is left as it was
    PortUnreachable,  // the device closes its port: value 0 before processing this datagram,
    // value 1 after answering it; later datagrams meet ICMP port unreachable
};

// One fault rule: (which datagram) x (what goes wrong).
// nth selects among the datagrams matching step: 0 = every one; n >= 1 = only the n-th since
// the rule was added (for Step::Block: the block with index n-1 of the current image);
// kLast (Step::Block only) = the datagram completing the image. A rule with nth != 0 fires once.
struct Fault {
    static constexpr int kLast = -1;
    Step step = Step::Any;
    int nth = 0;
    FaultKind kind = FaultKind::NoReply;
    int value = 0;
    bool operator==(const Fault&) const = default;
};

// Text form: [STEP[:N]=]KIND[:VALUE], N a number or "last", e.g. "block:last=noreply",
// "copy=wrong-code:0x12", "datagram:3=delay:4000", "status=short:5", "port-unreachable".
// Steps: any|datagram, status, identify, switch, mic-level, speaker-level, mic-peq, speaker-eq,
// setup, upload, block, tail, copy, reset. Kinds: drop, noreply, delay:MS, wrong-code:C,
// short:LEN, empty, long[:LEN] (default 64), duplicate[:COPIES] (default 1), repeat,
// late-copy[:MS] (default 20), ignore,
// port-unreachable[:after] (after = answer first).
std::optional<Fault> ParseFault(std::string_view text);
std::string ToString(const Fault& fault);

struct LogEntry {
    enum class Direction { Received, Sent, Event };
    std::chrono::system_clock::time_point time;
    Direction direction;
    std::string device;  // the device's address
    std::string peer;  // "address:port" of the other side (empty for events)
    std::vector<std::uint8_t> bytes;
    std::string note;  // e.g. "bad check byte", "fault: noreply", publishing events
};
std::string ToString(const LogEntry& entry);  // one line: time, direction, addresses, Hex, note
std::string Hex(std::span<const std::uint8_t> bytes);  // "80 00 00 01"

struct DeviceConfig {
    std::string address = "127.0.0.2";  // IPv4 address the device listens on
    std::uint16_t port = kDefaultPort;
    std::string hostName;  // DNS-SD host, e.g. "kivo-020" (".local" is added)
    std::string instanceName;  // DNS-SD instance, e.g. "Overvox 020"; any UTF-8
    DeviceState state;
    std::optional<std::string> versionAfterReset;  // reported after a DSP reset; unset: unchanged
    std::vector<Fault> faults;
};

struct Counters {
    std::uint64_t received = 0;  // datagrams, including dropped and bad ones
    std::uint64_t sent = 0;  // reply datagrams, copies included
    std::uint64_t badFrames = 0;  // wrong length or check byte, or unknown frame
    std::uint64_t rejected = 0;  // well-formed frames with values out of range
};

class Fleet;
struct DeviceCore;

// A handle to one device of a fleet; valid as long as the fleet.
class Device {
public:
    std::string Address() const;
    DeviceConfig Config() const;
    DeviceState State() const;
    void SetState(const DeviceState& state);
    void SetVersionAfterReset(std::optional<std::string> version);
    int LedBlinks() const;
    sim::Counters Counters() const;
    // Replies a delay or late-copy fault holds back, not sent yet. Every other reply to a
    // datagram has been sent by the time Counters() counts the datagram received.
    std::size_t HeldReplies() const;
    std::vector<std::uint8_t> Image() const;  // image bytes received after the last upload frame
    std::size_t AnnouncedImageSize() const;
    bool ImageComplete() const;
    void AddFault(const Fault& fault);
    void ClearFaults();
    void SetListening(bool listening);  // false: port closed, clients get port unreachable
    bool Listening() const;
    std::vector<LogEntry> Log() const;  // this device's part of the fleet log

private:
    friend class Fleet;
    Device(Fleet& fleet, DeviceCore& core) : fleet_(fleet), core_(core) {}
    Fleet& fleet_;
    DeviceCore& core_;
};

struct PublishStatus {
    std::string address;
    std::string instanceName;  // after any renaming caused by a name collision
    enum class State { Pending, Registering, Established, Collision, Failed } state;
    std::string detail;
};

class Fleet {
public:
    Fleet();
    ~Fleet();  // stops the thread and the publishing; closes every socket
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Binds the device's socket now; throws std::system_error when the address cannot be bound.
    // Devices can be added before or after Start().
    sim::Device& Add(const DeviceConfig& config);
    std::size_t Size() const;
    sim::Device& Device(std::size_t index);

    void Start();
    void Stop();

    // Writes each completed image to DIR/<address>.bin.
    void SetImageDirectory(std::string directory);
    // Called on the fleet's thread for every log entry as it happens; must not call the fleet.
    void SetLogSink(std::function<void(const LogEntry&)> sink);
    std::vector<LogEntry> Log() const;
    void ClearLog();

    // Publishes every device (and any added later) through the local avahi-daemon over one
    // client connection: an address record for its host name and a service on that host.
    // Returns at once; the daemon's answers show in PublishStatus() and as log events.
    void Publish();
    std::vector<sim::PublishStatus> PublishStatus() const;

private:
    friend class sim::Device;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A frame as the tool sends it: header, data, check byte.
std::vector<std::uint8_t> MakeFrame(std::uint8_t target, std::uint8_t parameter,
                                    std::span<const std::uint8_t> data);
std::vector<std::uint8_t> StatusQuery();

}  // namespace kivoip::sim
