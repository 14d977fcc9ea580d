/*
 * Converts names between UTF-16 and UTF-8, and takes DNS names apart or puts them together. A
 * browse target goes through Utf8 first, then Labels splits and unescapes it, and BrowseAnswerOf
 * checks and regroups the labels. Query names go the other way: they are joined as UTF-8 and pass
 * through Utf16 last. Nothing is kept between calls.
 */
#include "windns_names.h"

#include <cctype>
#include <utility>
#include <vector>

namespace dnssd::windns {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The caller must pass no surrogate and nothing above 0x10FFFF, as neither is checked here; Utf8
// sees to both. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c < 0xE000; }

// The code point that starts at text[i], and how many bytes it takes; a broken sequence is
// U+FFFD for its first byte alone.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return {lead, 1};
    const size_t length = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // Checked before the loop, which reads up to text[i + length - 1].
    if (length == 0 || i + length > text.size())
        return {kReplacement, 1};
    // Keeps the lead's payload bits: five for a length of 2, four for 3, three for 4.
    char32_t c = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return {kReplacement, 1};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length, the least value that needs that many bytes: E0 80 AF decodes to 0x2F,
    // below 0x800, and is refused as overlong.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c))
        return {kReplacement, 1};
    return {c, length};
}

// A name's labels, split at the dots that are not escaped and each unescaped ("\." and "\\",
// and "\DDD" for a byte).
std::vector<std::string> Labels(std::string_view name)
{
    std::vector<std::string> labels(1);
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            labels.emplace_back();
        } else if (c != '\\' || i + 1 == name.size()) {
            labels.back() += c;
        } else if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
            // For "\032" this is 0 + 30 + 2, a space; after i += 3 the loop's own ++i steps past
            // the last digit.
            const int value =
                (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
            labels.back() += char(value);
            i += 3;
        } else {
            labels.back() += name[++i];
        }
    }
    // An empty name keeps its single empty label, so the result is never empty.
    if (labels.size() > 1 && labels.back().empty())
        labels.pop_back();  // the root's dot at the end
    return labels;
}

std::string_view WithoutTrailingDot(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

std::string_view DomainOrLocal(std::string_view domain)
{
    domain = WithoutTrailingDot(domain);
    return domain.empty() ? std::string_view("local") : domain;
}

}  // namespace

std::string Utf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600; the low half is then
            // skipped.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf16(std::string_view text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto [c, length] = DecodeUtf8(text, i);
        i += length;
        if (c < 0x10000) {
            out += char16_t(c);
        } else {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::optional<BrowseAnswer> BrowseAnswerOf(std::u16string_view target, uint32_t ttl)
{
    const std::vector<std::string> labels = Labels(Utf8(target));
    // An instance, two type labels and at least one domain label are needed, and a lone "_" is no
    // type label. An unescaped dot inside the instance name shifts the labels, so
    // "Mic.Two._a._udp.local" is refused at "Two".
    if (labels.size() < 4 || labels[0].empty() || labels[1].size() < 2 || labels[1][0] != '_' ||
        labels[2].size() < 2 || labels[2][0] != '_')
        return std::nullopt;
    BrowseAnswer answer{labels[0], labels[1] + "." + labels[2] + ".", "", ttl != 0};
    for (size_t i = 3; i < labels.size(); ++i)
        answer.domain += labels[i] + ".";
    return answer;
}

std::u16string BrowseQueryName(std::string_view type, std::string_view domain)
{
    return Utf16(std::string(WithoutTrailingDot(type)) + "." + std::string(DomainOrLocal(domain)));
}

std::u16string InstanceQueryName(std::string_view name, std::string_view type,
                                 std::string_view domain)
{
    // Escaping comes before joining, so that dots in the name do not split it: "Mic.Two" becomes
    // "Mic\.Two", which Labels turns back into one label.
    std::string escaped;
    for (const char c : name) {
        if (c == '.' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return Utf16(escaped + "." + std::string(WithoutTrailingDot(type)) + "." +
                 std::string(DomainOrLocal(domain)));
}

std::string HostTarget(std::u16string_view hostName)
{
    std::string host = Utf8(hostName);
    // An empty name stays empty, since a lone dot would name the root.
    if (!host.empty() && host.back() != '.')
        host += '.';
    return host;
}

}  // namespace dnssd::windns
