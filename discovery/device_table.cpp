/*
 * Keeps one entry per distinct address by parsing each address text to a number and comparing it
 * with the entries counted so far, and reads entries back by index.
 */
#include "device_table.h"

#include <arpa/inet.h>

namespace discovery {

uint32_t ParseAddressText(const QString& text)
{
    uint32_t address = 0;
    qsizetype pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const qsizetype start = pos;
        uint32_t number = 0;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
            // Saturates instead of wrapping: an overlong number cannot overflow.
            number = number > 0xFFFFFFu ? 0xFFFFFFFFu : number * 10 + (text[pos].unicode() - u'0');
            ++pos;
        }
        // No digit here, as in an empty text or after a trailing dot, ends the parse; the octets
        // not read stay 0.
        if (pos == start)
            break;
        address |= (number & 0xFF) << (8 * octet);
        if (pos >= text.size() || text[pos] != u'.')
            break;
        ++pos;
    }
    return address;
}

bool DeviceTable::AddDevice(const QString& hostName, const QString& addressText)
{
    const uint32_t address = ParseAddressText(addressText);
    for (unsigned i = 0; i < count_; ++i)
        if (entries_[i].address == address)
            return false;
    if (count_ >= capacity_)
        return false;
    // Reset() sets only the count back, so slots left from an earlier pass are overwritten before
    // the vector grows.
    if (count_ < entries_.size())
        entries_[count_] = Entry{address, hostName, addressText};
    else
        entries_.push_back(Entry{address, hostName, addressText});
    ++count_;
    return true;
}

uint32_t DeviceTable::Address(int index) const
{
    return index >= 0 && size_t(index) < entries_.size() ? entries_[index].address : 0;
}

uint32_t DeviceTable::HostOrderAddress(int index) const { return ntohl(Address(index)); }

QString DeviceTable::AddressText(int index) const
{
    return index >= 0 && size_t(index) < entries_.size() ? entries_[index].addressText : QString();
}

QString DeviceTable::HostName(int index) const
{
    return index >= 0 && size_t(index) < entries_.size() ? entries_[index].hostName : QString();
}

}  // namespace discovery
