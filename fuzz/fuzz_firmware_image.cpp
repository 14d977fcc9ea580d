// Firmware files of any content and length: loaded from a real file, cut into 100-byte blocks
// and a tail, the size announced in the upload frame; then the loader steps are run against an
// in-process device that acknowledges every step, and what it received must be the file.
#include "control/control_channel.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Aborting is what makes libFuzzer treat the current input as a failure and keep it.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_firmware_image: %s\n", what);
    std::abort();
}

std::string TempPath()
{
    // The static runs mkstemp once per process, which replaces the X's in name with a unique
    // suffix. Later inputs reuse the same path and overwrite its contents.
    static const std::string path = [] {
        char name[] = "/tmp/ostrel-fuzz-image-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            Fail("mkstemp");
        ::close(fd);
        return std::string(name);
    }();
    return path;
}

// Acknowledges each loader step with its code and every image datagram with 13, as a device does.
class Device {
public:
    Device()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ::inet_addr("127.0.8.3");
        // No port is set, so bind lets the kernel pick a free one; getsockname must follow to
        // learn which.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            Fail("bind");
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~Device() { ::close(fd_); }
    uint16_t Port() const { return port_; }

    // Serves one update of an image of `size` bytes; returns the datagrams received.
    std::vector<std::vector<uint8_t>> Serve(size_t size)
    {
        // Image data can hold any bytes, so a datagram is told from a loader frame only by
        // inImage, never by its content. For 250 bytes, the upload frame sets imageLeft to 250,
        // datagrams of 100, 100 and 50 take it to 0 and set afterImage to 0, then copy and reset
        // raise it to 2, which ends the call. Three seconds without a datagram also end it.
        std::vector<std::vector<uint8_t>> got;
        size_t imageLeft = 0;
        bool inImage = false;
        int afterImage = -1;  // loader frames since the image was complete: copy, then reset
        // Larger than any UDP datagram, so n is the full length received.
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 3000) != 1)
                return got;
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (n < 0)
                return got;
            got.emplace_back(buffer.begin(), buffer.begin() + n);
            uint8_t code = 0;
            if (inImage) {
                // The min keeps the unsigned count from wrapping when a datagram is longer than
                // what is left.
                imageLeft -= std::min(imageLeft, size_t(n));
                inImage = imageLeft > 0;
                if (!inImage)
                    afterImage = 0;
                code = 0x13;
            } else if (n >= 5) {
                // Setup and upload are not counted, because afterImage is still -1 when they
                // arrive.
                if (afterImage >= 0)
                    ++afterImage;
                const uint8_t parameter = buffer[4];
                code = parameter == 5 ? 0xAF : parameter == 6 ? 0x77 : parameter == 7 ? 0xAD : 0xAC;
                if (parameter == 6) {
                    imageLeft = size;
                    inImage = size > 0;
                    if (!inImage)
                        afterImage = 0;
                }
            }
            const uint8_t ack[12] = {0x80, 0, 0, 0, 6, 2, 0, 0, 0, 0x0A, code, 0};
            ::sendto(fd_, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
            // Tested after the send, so the reset frame gets its acknowledgement before the loop
            // ends.
            if (afterImage == 2)
                return got;
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class Host : public firmware::UpdateHost {
public:
    explicit Host(control::ControlChannel& channel) : channel_(channel) {}
    control::Result<void> ExchangeStep(std::span<const uint8_t> datagram, int timeoutMs) override
    {
        channel_.Send(datagram);
        return AwaitStepReply(timeoutMs);
    }
    control::Result<void> AwaitStepReply(int timeoutMs) override
    {
        // The failure is passed on unchanged, so the loader can still tell a time-out from a
        // failed wait.
        if (auto waited = channel_.WaitForReplyMs(timeoutMs); !waited)
            return waited;
        // Receive yields a length on success, which the step's void result drops; only its failure
        // is carried over.
        if (auto received = channel_.Receive(); !received)
            return received.error();
        return {};
    }
    void UpdateInProgress() override {}
    void StepProgress() override { ++steps; }
    bool ServeWaitingMessages() override { return false; }
    int steps = 0;

private:
    control::ControlChannel& channel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = TempPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    // fclose flushes buffered bytes, so its result counts as part of the write, and it must come
    // before the image is loaded from the path.
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        Fail("cannot write the temporary file");
    const auto loaded = firmware::LoadFirmwareImage(path);
    if (!loaded)
        Fail("a readable file was not loaded");
    const firmware::FirmwareImage& image = *loaded;
    if (image.bytes.size() != size || !std::equal(image.bytes.begin(), image.bytes.end(), data))
        Fail("the image differs from the file");

    std::vector<uint8_t> joined;
    for (size_t i = 0; i < image.WholeBlocks(); ++i) {
        const auto block = image.Block(i);
        if (block.size() != firmware::kBlockSize)
            Fail("a whole block is not 100 bytes");
        joined.insert(joined.end(), block.begin(), block.end());
    }
    const auto tail = image.Tail();
    // The tail is strictly shorter than a block: 250 bytes give two blocks and a tail of 50, while
    // 200 give two blocks and an empty tail.
    if (tail.size() != image.TailLength() || tail.size() >= firmware::kBlockSize)
        Fail("the tail has the wrong length");
    joined.insert(joined.end(), tail.begin(), tail.end());
    if (joined != image.bytes)
        Fail("blocks and tail do not make up the image");

    const control::Bytes upload = firmware::FlashUploadFrame(image);
    unsigned sum = 0;
    for (uint8_t byte : upload)
        sum += byte;
    // The 14 bytes must add up to 0xFF modulo 256. The size is read lowest byte first from bytes 9
    // to 11: 1000 is 0x3E8, so E8, 03, 00.
    if (upload.size() != 14 || upload[5] != 4 || (sum & 0xFF) != 0xFF ||
        size_t(upload[9] | upload[10] << 8 | upload[11] << 16) != size || upload[12] != 0)
        Fail("the upload frame does not announce the size");

    // The whole procedure against an acknowledging device, for small images (the loop is slow).
    if (size <= 4000 && size > 0 && data[0] % 4 == 0) {
        // Static, so the inputs that get here share one socket and port, while the channel is
        // opened anew for each.
        static Device device;
        control::ControlChannel channel;
        if (!channel.Open(::inet_addr("127.0.8.3"), device.Port()))
            Fail("cannot open the channel");
        Host host(channel);
        std::vector<std::vector<uint8_t>> received;
        // RunLoaderSteps blocks on each reply, so the device has to answer from another thread.
        // That thread writes received, which may be read only after the join.
        std::thread serving([&] { received = device.Serve(size); });
        const firmware::UpdateResult result = firmware::RunLoaderSteps(channel, image, host);
        serving.join();
        if (result.ending != firmware::UpdateEnding::Success)
            Fail("an update acknowledged at every step did not succeed");
        std::vector<uint8_t> arrived;
        // Skips the setup and upload frames in front and the copy and reset frames at the end.
        // Writing i + 2 on the left avoids unsigned wrap-around when fewer than two datagrams
        // came.
        for (size_t i = 2; i + 2 < received.size(); ++i)
            arrived.insert(arrived.end(), received[i].begin(), received[i].end());
        // The 4 stands for setup, upload, copy and reset; 250 bytes make 4 + 2 + 1 = 7 datagrams.
        if (received.size() != 4 + image.WholeBlocks() + (tail.empty() ? 0 : 1) ||
            arrived != image.bytes)
            Fail("the device did not receive the image byte-exact");
    }
    return 0;
}
