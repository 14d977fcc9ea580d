// The device layer built for Windows, run under Wine against kivoip-sim on loopback: a table of
// exchanges, each checked on the simulator's side too (its log of the datagrams each device
// took, and the firmware image it wrote), and a row for each fault that only Windows shows.
//
//   exchanges.exe WORK_DIR
//
// WORK_DIR (a Windows path) holds the simulator's log (sim.log) and its images (images/); the
// simulator runs `--fleet 8 --base 127.0.13.1` as scripts/cross-windows starts it. Prints one
// line per row and exits with the number of rows that failed.

#include "control/control_frame.h"
#include "control/platform.h"
#include "device/address_ranges.h"
#include "device/device_client.h"
#include "device/scanner.h"
#include "device/set_and_confirm.h"
#include "dnssd/daemon_error.h"
#include "dnssd/dnssd.h"
#include "firmware/firmware_image.h"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// A SOCKET is 64 bits wide: a handle kept in an int would be cut.
static_assert(std::is_same_v<control::SocketHandle, SOCKET>);

using Bytes = std::vector<uint8_t>;

std::string workDir;

std::string Address(int device) { return "127.0.13." + std::to_string(device); }

device::DeviceAddress DeviceAt(int device)
{
    return {Address(device), *device::ParseIpv4(Address(device))};
}

device::Timeouts ShortTimeouts()
{
    device::Timeouts timeouts;
    timeouts.commandMs = 1000;
    timeouts.loader = {2000, 2000};
    return timeouts;
}

Bytes ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    std::istringstream in(hex);
    for (std::string octet; in >> octet;)
        bytes.push_back(uint8_t(std::stoul(octet, nullptr, 16)));
    return bytes;
}

// The simulator's log: "HH:MM:SS.mmm DEVICE <- PEER [LEN] HEX" for each datagram a device took,
// "->" for each it sent. A row looks only at the lines written since it began.
class SimLog {
public:
    SimLog() : seen_(Lines().size()) {}

    // The datagrams `device` took (direction "<-") or sent ("->") since the row began.
    std::vector<Bytes> Datagrams(int device, const std::string& direction = "<-") const
    {
        std::vector<Bytes> datagrams;
        const std::vector<std::string> lines = Lines();
        for (size_t i = seen_; i < lines.size(); ++i) {
            std::istringstream line(lines[i]);
            std::string time, address, arrow, peer, length;
            line >> time >> address >> arrow >> peer >> length;
            if (address != Address(device) || arrow != direction)
                continue;
            std::string hex;
            std::getline(line, hex);
            datagrams.push_back(FromHex(hex.substr(0, hex.find("  ("))));
        }
        return datagrams;
    }

private:
    static std::vector<std::string> Lines()
    {
        std::ifstream in(workDir + "\\sim.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    size_t seen_;
};

// Replies the simulator still holds back (a late copy) land before the row looks at its log.
void LetSimulatorSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            return std::string("failed: ") + #condition;                                           \
    } while (0)

using Row = std::function<std::string()>;

std::string FirstSocketStartsTheLibrary()
{
    auto socket = control::OwnedSocket::OpenUdp();
    CHECK(socket);
    return {};
}

std::string StatusQuery()
{
    const SimLog log;
    device::DeviceClient client(ShortTimeouts());
    CHECK(client.Connect(DeviceAt(1)));
    const auto status = client.AskStatus();
    CHECK(status);
    CHECK(status->firmwareVersion == "1.07");
    LetSimulatorSettle();
    CHECK(log.Datagrams(1) == std::vector<Bytes>{control::StatusQueryFrame()});
    return {};
}

std::string SetWithReadBack()
{
    const SimLog log;
    device::DeviceClient client(ShortTimeouts());
    CHECK(client.Connect(DeviceAt(2)));
    const device::SettingToSet echoOn{device::SettingId::EchoCancellation, 1};
    const auto result = device::SetAndConfirm(client, std::span(&echoOn, 1));
    CHECK(result.outcomes.size() == 1);
    CHECK(result.outcomes[0].kind == device::SettingOutcome::Kind::Confirmed);
    LetSimulatorSettle();
    const Bytes echoCancellationOn{0x80, 0x00, 0x00, 0x01, 0x0A, 0x03, 0x00,
                                   0x00, 0x00, 0x00, 0x05, 0x01, 0x6B};
    CHECK(log.Datagrams(2) ==
          (std::vector<Bytes>{echoCancellationOn, control::StatusQueryFrame()}));
    return {};
}

std::string Scan()
{
    const SimLog log;
    device::Scanner scanner({{*device::ParseIpv4(Address(1)), *device::ParseIpv4(Address(8))}}, 200,
                            ShortTimeouts());
    const auto result = scanner.Run();
    CHECK(result);
    std::vector<std::string> found;
    for (const auto& device : *result)
        found.push_back(device::DottedAddress(device.address));
    // Every device but the one whose reply is 1,501 bytes long.
    const std::vector<std::string> expected{Address(1), Address(2), Address(3), Address(4),
                                            Address(6), Address(7), Address(8)};
    CHECK(found == expected);
    LetSimulatorSettle();
    for (int device = 1; device <= 8; ++device)
        CHECK(log.Datagrams(device) == std::vector<Bytes>{control::StatusQueryFrame()});
    return {};
}

std::string FirmwareUpdate()
{
    const SimLog log;
    // 12 whole blocks and a tail of 34 bytes.
    Bytes image(1234);
    std::mt19937 random(46);
    for (uint8_t& byte : image)
        byte = uint8_t(random());
    const std::string path = workDir + "\\firmware.ldr";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const auto loaded = firmware::LoadFirmwareImage(path);
    CHECK(loaded && loaded->bytes == image);

    struct Hooks : firmware::UpdateHooks {
        void UpdateInProgress() override {}
        void StepProgress() override {}
        bool ServeWaitingMessages() override { return false; }
    } hooks;
    device::DeviceClient client(ShortTimeouts());
    CHECK(client.Connect(DeviceAt(4)));
    const auto before = client.AskStatus();
    CHECK(before);
    const auto result = client.UpdateFirmware(*loaded, hooks);
    CHECK(result.ending == firmware::UpdateEnding::Success);
    const auto version = client.VersionAfterRestart(before->modelCode, std::chrono::seconds(10));
    CHECK(version && *version == "1.08");
    LetSimulatorSettle();
    CHECK(ReadWholeFile(workDir + "\\images\\" + Address(4) + ".bin") == image);
    // On the wire: the status query, flash setup, upload, the blocks and tail byte-exact, flash
    // copy, DSP reset, and then status queries alone.
    const auto taken = log.Datagrams(4);
    CHECK(taken.size() >= 2 + 2 + 13 + 2);
    Bytes sent;
    for (size_t i = 3; i < 3 + 13; ++i)
        sent.insert(sent.end(), taken[i].begin(), taken[i].end());
    CHECK(sent == image);
    CHECK(taken[16] == firmware::FlashCopyFrame() && taken[17] == firmware::DspResetFrame());
    for (size_t i = 18; i < taken.size(); ++i)
        CHECK(taken[i] == control::StatusQueryFrame());
    // The duplicated block's and the late upload's copies did arrive.
    CHECK(log.Datagrams(4, "->").size() > taken.size());
    return {};
}

std::string ReplyOfLength(int device, size_t length, bool isStatus)
{
    const SimLog log;
    device::DeviceClient client(ShortTimeouts());
    CHECK(client.Connect(DeviceAt(device)));
    const auto status = client.AskStatus();
    CHECK(status.has_value() == isStatus);
    if (!isStatus)
        CHECK(status.error().kind == control::FailureKind::NoStatusReply);
    LetSimulatorSettle();
    CHECK(log.Datagrams(device) == std::vector<Bytes>{control::StatusQueryFrame()});
    const auto replies = log.Datagrams(device, "->");
    CHECK(replies.size() == 1 && replies[0].size() == length);
    return {};
}

std::string ClosedSocketIsGone()
{
    const SimLog log;
    control::ControlChannel channel;
    CHECK(channel.Open(control::ToNetworkOrder(*device::ParseIpv4(Address(7)))));
    const control::SocketHandle handle = channel.Socket();
    channel.Close();
    CHECK(control::Send(handle, control::StatusQueryFrame()) == control::NoSocketError());
    CHECK(!control::SystemErrorText(control::NoSocketError()).empty());
    LetSimulatorSettle();
    CHECK(log.Datagrams(7).empty());
    return {};
}

std::string NothingWaitingWouldBlock()
{
    auto socket = control::OwnedSocket::OpenUdp();
    CHECK(socket);
    uint8_t buffer[16];
    const auto received = control::Receive(socket->Get(), buffer);
    CHECK(!received && control::IsWouldBlock(received.error().errorNumber));
    return {};
}

std::string ThreadSignalWithASocket()
{
    control::ThreadSignal signal;
    CHECK(signal.Valid());
    control::ControlChannel channel;
    CHECK(channel.Open(control::ToNetworkOrder(*device::ParseIpv4(Address(8)))));
    control::Watched watched[] = {{signal.Handle()}, {channel.Socket()}};
    std::thread([&signal] { signal.Raise(); }).join();
    auto ready = control::WaitReadable(watched, std::chrono::seconds(5));
    CHECK(ready && *ready == 1 && watched[0].ready && !watched[1].ready);
    signal.Lower();
    ready = control::WaitReadable(watched, std::chrono::milliseconds(0));
    CHECK(ready && *ready == 0);
    return {};
}

std::string FileHeldByAWriter()
{
    const std::string path = workDir + "\\held.ldr";
    std::ofstream(path, std::ios::binary) << "0123456789";
    const HANDLE writer =
        CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(writer != INVALID_HANDLE_VALUE);
    const auto whileHeld = firmware::LoadFirmwareImage(path);
    CloseHandle(writer);
    CHECK(!whileHeld && whileHeld.error().kind == control::FailureKind::FileInUse);
    const auto afterwards = firmware::LoadFirmwareImage(path);
    CHECK(afterwards && afterwards->bytes.size() == 10);
    return {};
}

// Wine has no DnsServiceBrowse: the back end over windns.h loads, finds it missing, and says so.
std::string DnssdCallsMissing()
{
    DNSServiceRef ref = nullptr;
    const auto ignore = [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                           const char*, const char*, const char*, void*) {};
    CHECK(DNSServiceBrowse(&ref, 0, 0, "_KivoIP-Mic._udp", "", ignore, nullptr) ==
          kDNSServiceErr_ServiceNotRunning);
    CHECK(!ref);
    CHECK(!dnssd::DaemonConnectProblem().empty());
    return {};
}

std::string DottedQuads()
{
    CHECK(device::DottedAddress(0x7F000D05) == "127.0.13.5");
    CHECK(device::ParseIpv4("127.0.13.5") == 0x7F000D05u);
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: exchanges.exe WORK_DIR\n");
        return 2;
    }
    workDir = argv[1];
    // The first row runs first: nothing else may have started the socket library before it.
    const std::pair<const char*, Row> rows[] = {
        {"the first socket starts the socket library", FirstSocketStartsTheLibrary},
        // Ahead of the scan, whose status poller spins when a receive's error is misread.
        {"a receive with nothing waiting would block", NothingWaitingWouldBlock},
        {"status query", StatusQuery},
        {"set with read-back", SetWithReadBack},
        {"scan of 127.0.13.1-127.0.13.8", Scan},
        {"firmware update with a duplicated and a late reply", FirmwareUpdate},
        {"a reply of 1,501 bytes is no status reply", [] { return ReplyOfLength(5, 1501, false); }},
        {"a reply of 1,500 bytes is a status reply", [] { return ReplyOfLength(6, 1500, true); }},
        {"a closed socket is gone", ClosedSocketIsGone},
        {"a thread signal and a socket in one wait", ThreadSignalWithASocket},
        {"a firmware file open for writing elsewhere is in use", FileHeldByAWriter},
        {"dotted quads both ways", DottedQuads},
        {"DNS-SD calls missing are said to be", DnssdCallsMissing},
    };
    int failed = 0;
    for (const auto& [name, row] : rows) {
        const std::string problem = row();
        std::printf("%s  %s%s%s\n", problem.empty() ? "PASS" : "FAIL", name,
                    problem.empty() ? "" : ": ", problem.c_str());
        failed += problem.empty() ? 0 : 1;
    }
    std::printf("%d of %d rows failed\n", failed, int(std::size(rows)));
    return failed;
}
