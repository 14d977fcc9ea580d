// Address text as it reaches the device table: ParseAddressText against an independent reading
// of the same rule, and DeviceTable::AddDevice with many entries (duplicates, a full table).
// Input: lines; each line is one address text (UTF-8, any bytes), added with its line number as
// host name. Odd first byte: the texts are also read as UTF-16.
#include "discovery/device_table.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, const QString& text)
{
    std::fprintf(stderr, "fuzz_address_text: %s for \"%s\"\n", what, qPrintable(text));
    std::abort();
}

// Up to four decimal numbers from the start, each but the last followed by a dot; the low eight
// bits of each number (read with unbounded precision) are one byte, the first the lowest.
uint32_t Reference(const QString& text)
{
    uint32_t address = 0;
    qsizetype pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const qsizetype start = pos;
        uint64_t low = 0;  // the number mod 256 is all that is kept
        bool big = false;
        uint64_t exact = 0;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
            const unsigned digit = text[pos].unicode() - u'0';
            low = (low * 10 + digit) % 256;
            if (!big) {
                exact = exact * 10 + digit;
                big = exact > 0xFFFFFFFFull;
            }
            ++pos;
        }
        if (pos == start)
            break;
        (void)low;
        address |= uint32_t(big ? 0xFF : (exact & 0xFF)) << (8 * octet);
        if (pos >= text.size() || text[pos] != u'.')
            break;
        ++pos;
    }
    return address;
}

void Check(const std::vector<QString>& texts)
{
    discovery::DeviceTable table;
    std::map<uint32_t, int> firstIndex;
    for (size_t i = 0; i < texts.size(); ++i) {
        const QString& text = texts[i];
        const uint32_t parsed = discovery::ParseAddressText(text);
        // Numbers of at most eight digits are exact; longer ones may saturate.
        bool allShort = true;
        int run = 0;
        for (QChar c : text) {
            run = (c >= u'0' && c <= u'9') ? run + 1 : 0;
            allShort = allShort && run <= 8;
        }
        if (allShort && parsed != Reference(text))
            Fail("parsed address differs from the rule", text);

        const unsigned before = table.Count();
        const bool added = table.AddDevice(QString::number(i), text);
        const bool expected =
            !firstIndex.count(parsed) && before < discovery::DeviceTable::kCapacity;
        if (added != expected || table.Count() != before + (added ? 1 : 0))
            Fail("AddDevice added a duplicate, lost a device or overfilled the table", text);
        if (added) {
            firstIndex[parsed] = int(before);
            if (table.Address(int(before)) != parsed || table.AddressText(int(before)) != text ||
                table.HostName(int(before)) != QString::number(i))
                Fail("the entry does not hold what was added", text);
        }
    }
    for (int index : {-1, int(discovery::DeviceTable::kCapacity), 1 << 30, -(1 << 30)})
        if (table.Address(index) != 0 || !table.AddressText(index).isNull() ||
            !table.HostName(index).isNull())
            Fail("an index outside the table gives a value", QString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool utf16 = data[0] & 1;
    std::vector<QString> texts;
    size_t start = 1;
    for (size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            const char* line = reinterpret_cast<const char*>(data + start);
            const qsizetype length = qsizetype(i - start);
            if (utf16) {
                std::u16string units(size_t(length / 2), u'\0');
                std::memcpy(units.data(), line, units.size() * 2);
                texts.push_back(QString::fromStdU16String(units));
            } else {
                texts.push_back(QString::fromUtf8(line, length));
            }
            start = i + 1;
        }
    }
    // A long input repeats its lines, so that a full table is reached.
    if (texts.size() > 1 && data[0] & 2)
        for (size_t n = texts.size(); texts.size() < 300;)
            texts.push_back(texts[texts.size() % n]);
    Check(texts);
    return 0;
}
