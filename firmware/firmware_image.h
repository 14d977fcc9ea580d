// A firmware loader file read whole into memory and cut into the pieces the device's loader
// receives: 100-byte blocks and a shorter tail. The bytes are sent unparsed.
#pragma once

#include "control/failure_value.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace firmware {

inline constexpr size_t kBlockSize = 100;
// The announced size has three bytes: larger images cannot be announced.
inline constexpr uint64_t kMaxImageSize = 0xFFFFFF;

struct FirmwareImage {
    std::vector<uint8_t> bytes;

    uint32_t Size() const { return static_cast<uint32_t>(bytes.size()); }
    size_t WholeBlocks() const { return bytes.size() / kBlockSize; }
    size_t TailLength() const { return bytes.size() % kBlockSize; }
    std::span<const uint8_t> Block(size_t i) const;
    std::span<const uint8_t> Tail() const;
    // Bits 0-7, 8-15 and 16-23 of the size, then a zero byte.
    std::array<uint8_t, 4> AnnouncedSize() const;
};

// Opens the file only if it exists, no one else holds a lock on it and no process has it open
// for writing, locks it for as long as it is read, and reads it whole. A file that changed while
// it was read is refused too. A failure is one of the File kinds, with the system's error
// number where one says why, and the path as its detail.
control::Result<FirmwareImage> LoadFirmwareImage(const std::string& path);

}  // namespace firmware
