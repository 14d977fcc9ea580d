#include "firmware_image.h"

#include "control/control_frame.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace firmware {

std::span<const uint8_t> FirmwareImage::Block(size_t i) const
{
    return std::span(bytes).subspan(i * kBlockSize, kBlockSize);
}

std::span<const uint8_t> FirmwareImage::Tail() const
{
    return std::span(bytes).subspan(WholeBlocks() * kBlockSize);
}

std::array<uint8_t, 4> FirmwareImage::AnnouncedSize() const
{
    const uint32_t size = Size();
    return {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size >> 16), 0x00};
}

namespace {
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};
}  // namespace

LoadResult LoadFirmwareImage(const std::string& path)
{
    // Non-blocking open, so that a FIFO given as the file cannot hang the window.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info{};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return {std::nullopt, LoadError::Open};
    if (static_cast<uint64_t>(info.st_size) > kMaxImageSize)
        return {std::nullopt, LoadError::TooLarge};

    FirmwareImage image;
    image.bytes.assign(static_cast<size_t>(info.st_size), 0);
    size_t done = 0;
    while (done < image.bytes.size()) {
        const ssize_t n = ::read(file.get(), image.bytes.data() + done, image.bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {std::nullopt, LoadError::Read};
        done += static_cast<size_t>(n);
    }
    return {std::move(image), LoadError::None};
}

const char* LoadErrorText(LoadError error)
{
    switch (error) {
    case LoadError::Open: return "Firmware update: error opening firmware file";
    case LoadError::Read: return "Firmware update: error reading firmware file";
    case LoadError::TooLarge: return "Firmware update: firmware file too large";
    case LoadError::None: break;
    }
    return "";
}

FirmwareFileFilter FirmwareFilterForModel(int modelCode)
{
    switch (control::ModelFromCode(modelCode)) {
    case control::Model::Flatvox: return {"SHARC Files(*.ldr)", "KivoIP Flatvox D*.ldr"};
    case control::Model::OvervoxAmp: return {"SHARC Files(*.ldr)", "KivoIP Overvox_AMP D*.ldr"};
    case control::Model::Overvox: break;
    }
    return {"SHARC Files (*.ldr)", "KivoIP Overvox D*.ldr"};
}

}  // namespace firmware
