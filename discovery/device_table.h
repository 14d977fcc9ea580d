// The devices found by discovery, in the order they were found; a list index is a table index.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace discovery {

class DeviceTable {
public:
    // The window's list holds 256 devices; the command-line tool lists every device it finds.
    static constexpr unsigned kCapacity = 256;
    static constexpr unsigned kUnbounded = UINT32_MAX;

    explicit DeviceTable(unsigned capacity = kCapacity) : capacity_(capacity) {}

    // Adds the device unless its address is already listed (the first host name stays) or the
    // table is full. Returns whether it was added.
    bool AddDevice(const QString& hostName, const QString& addressText);
    void Reset() { count_ = 0; }

    unsigned Count() const { return count_; }
    // Entries beyond Count() keep old texts; indices outside the table give empty values.
    uint32_t Address(int index) const;  // network byte order, as ParseAddressText made it
    uint32_t HostOrderAddress(int index) const;  // the same in host byte order
    QString AddressText(int index) const;
    QString HostName(int index) const;

private:
    struct Entry {
        uint32_t address = 0;
        QString hostName;
        QString addressText;
    };
    unsigned capacity_;
    // Grows to the most devices a pass has found; entries past the count keep their texts.
    std::vector<Entry> entries_;
    unsigned count_ = 0;
};

// Up to four decimal numbers from the start of the text, each but the last followed by a dot;
// the first number is the lowest byte, so the result is the address in network byte order.
uint32_t ParseAddressText(const QString& text);

}  // namespace discovery
