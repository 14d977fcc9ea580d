// Any datagram (0..65,507 bytes, the most one UDP/IPv4 datagram carries) as the reply to each kind
// of request, through a real ControlChannel connected to a "device" socket this target owns on
// loopback. The reply is handled as the window and the firmware update handle it: wait,
// Receive, DecodeStatusReply, IsAcknowledgement.
//
// Input: byte 0 chooses the request (low four bits) and what else happens before the reply:
//   bit 4: a stale datagram from the device is already waiting when the request goes out (the
//          channel must discard it, never read it as this request's reply);
//   bit 5: another socket on another loopback address sends a forged reply to the channel's port
//          (the connected channel must never read it).
// Byte 1 is the request's value (level, preset index, image size); the rest is the reply.
#include "control/control_channel.h"
#include "control/control_frame.h"
#include "device/device_facts.h"
#include "firmware/firmware_update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kDeviceAddress = "127.0.8.1";
constexpr const char* kForeignAddress = "127.0.8.2";
constexpr size_t kMaxDatagram = 65507;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_control_reply: %s\n", what);
    std::abort();
}

int BoundSocket(const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ::inet_addr(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        Fail("cannot bind a loopback socket");
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

struct Rig {
    int device = BoundSocket(kDeviceAddress);
    int foreign = BoundSocket(kForeignAddress);
    control::ControlChannel channel;
    Rig()
    {
        if (!channel.Open(::inet_addr(kDeviceAddress), PortOf(device)))
            Fail("cannot open the channel");
    }
};

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

// The seven switches, in the order of the device facts.
const std::vector<device::SettingId>& SwitchSettings()
{
    static const std::vector<device::SettingId> switches = [] {
        std::vector<device::SettingId> ids;
        for (const device::SettingFacts& setting : device::Settings())
            if (setting.kind == device::ValueKind::Switch)
                ids.push_back(setting.id);
        return ids;
    }();
    return switches;
}

control::Bytes Request(unsigned kind, uint8_t value)
{
    using namespace control;
    switch (kind) {
    case 0: return StatusQueryFrame();
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: return device::SettingFrame(SwitchSettings()[kind - 1], value & 1);
    case 8: return LevelFrame(Level::Mic, int(int8_t(value)));
    case 9: return LevelFrame(Level::Speaker, int(int8_t(value)));
    case 10: return device::SettingFrame(device::SettingId::MicPreset, value % 4);
    case 11: return device::SettingFrame(device::SettingId::SpeakerPreset, value % 5);
    case 12: return IdentifyFrame();
    case 13: return firmware::FlashSetupFrame();
    case 14: {
        firmware::FirmwareImage image;
        image.bytes.assign(size_t(value) * 37, value);
        return firmware::FlashUploadFrame(image);
    }
    default: return value & 1 ? firmware::FlashCopyFrame() : firmware::DspResetFrame();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Rig& rig = TheRig();
    const uint8_t kind = data[0] & 0x0F;
    const bool stale = data[0] & 0x10;
    const bool forged = data[0] & 0x20;
    const control::Bytes request = Request(kind, data[1]);
    const std::vector<uint8_t> reply(data + 2, data + 2 + std::min(size - 2, kMaxDatagram));

    // The peer (the channel's own address) is learnt from the request, as a device learns it.
    static sockaddr_in peer{};
    static bool peerKnown = false;
    if (stale && peerKnown) {
        static const uint8_t old[12] = {0x80, 0, 9, '9', '.', '9', '9', 0, 0xFF, 0x7F, 0x0A, 0};
        ::sendto(rig.device, old, sizeof old, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }

    rig.channel.Send(request);
    pollfd pfd{rig.device, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) != 1)
        Fail("the request never reached the device");
    std::vector<uint8_t> received(128);
    socklen_t peerLength = sizeof peer;
    const ssize_t got = ::recvfrom(rig.device, received.data(), received.size(), 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLength);
    peerKnown = true;
    if (got != ssize_t(request.size()) ||
        !std::equal(request.begin(), request.end(), received.begin()))
        Fail("the device did not receive the request as built");

    if (forged) {
        static const uint8_t fake[12] = {0x80, 0, 10, 'F', 'A', 'K', 'E', 0, 0x1F, 0, 0x0A, 0x77};
        ::sendto(rig.foreign, fake, sizeof fake, 0, reinterpret_cast<sockaddr*>(&peer),
                 sizeof peer);
    }
    if (::sendto(rig.device, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 sizeof peer) != ssize_t(reply.size()))
        Fail("the device could not send the reply");

    // What the window and the loader do with it.
    if (!rig.channel.WaitForReply(3))
        Fail("the reply was not seen");
    const auto length = rig.channel.Receive();
    const size_t kept = std::min(reply.size(), control::ControlChannel::kReplyBufferSize);
    if (!length || *length != kept)
        Fail("Receive did not return the kept length");
    const auto bytes = rig.channel.Reply();
    if (bytes.size() != kept || !std::equal(bytes.begin(), bytes.end(), reply.begin()))
        Fail("the reply read is not the device's reply (stale or forged datagram taken?)");
    const auto& buffer = rig.channel.ReplyBuffer();
    for (size_t i = kept; i < buffer.size(); ++i)
        if (buffer[i] != 0)
            Fail("the reply buffer keeps bytes of an earlier reply");

    const auto status = control::DecodeStatusReply(bytes);
    if (status.has_value() != (kept >= control::kStatusReplyMinLength))
        Fail("status decoded from a reply of the wrong length");
    if (status) {
        if (status->modelCode != bytes[2] || status->firmwareVersion.size() > 4 ||
            status->micPresetIndex < 0 || status->micPresetIndex > 3 ||
            status->micLevelDb != int8_t(bytes[9]))
            Fail("status fields do not follow the reply bytes");
        // As the window shows them.
        (void)device::ModelName(device::ModelFromCode(status->modelCode));
        (void)device::LevelText(status->micLevelDb);
        (void)device::LevelText(status->speakerLevelDb);
    }
    using firmware::LoaderStep;
    // The loader inspects every step's reply but a whole block's. IsAcknowledgement reads the
    // cleared 60-byte buffer, so a reply shorter than 11 bytes must never pass for an inspected
    // step (it would only for a step whose code were 00, as the uninspected block's is).
    for (LoaderStep step : {LoaderStep::FlashSetup, LoaderStep::FlashUpload, LoaderStep::Tail,
                            LoaderStep::FlashCopy, LoaderStep::DspReset}) {
        const bool ack = firmware::IsAcknowledgement(buffer, step);
        if (ack && (kept < 11 || buffer[9] != 0x0A))
            Fail("an acknowledgement taken from bytes that do not hold one");
    }
    // Nothing else may be waiting: the stale datagram was discarded, the forged one never read.
    if (const auto waited = rig.channel.WaitForReplyMs(0);
        waited || waited.error().kind != control::FailureKind::TimedOut)
        Fail("a datagram other than the device's reply reached the channel");
    return 0;
}
