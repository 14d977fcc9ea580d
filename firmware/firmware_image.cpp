/*
 * Cuts a loaded image into views of its own bytes; they copy nothing and are valid only while the
 * image lives unchanged.
 */
#include "firmware_image.h"

#include "control/platform.h"

#include <utility>

namespace firmware {

std::span<const uint8_t> FirmwareImage::Block(size_t i) const
{
    // `i` must be below WholeBlocks().
    return std::span(bytes).subspan(i * kBlockSize, kBlockSize);
}

std::span<const uint8_t> FirmwareImage::Tail() const
{
    return std::span(bytes).subspan(WholeBlocks() * kBlockSize);
}

std::array<uint8_t, 4> FirmwareImage::AnnouncedSize() const
{
    const uint32_t size = Size();
    // 70000 is 0x011170, sent as 70 11 01 00.
    return {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size >> 16), 0x00};
}

control::Result<FirmwareImage> LoadFirmwareImage(const std::string& path)
{
    auto bytes = control::ReadUnchangingFile(path, kMaxImageSize);
    if (!bytes)
        return bytes.error();
    return FirmwareImage{std::move(*bytes)};
}

}  // namespace firmware
