/*
 * Turns the YAML text of a web configuration into a WebConfig, and checks passwords against bcrypt
 * hashes. ReadWebConfig loads the file through ReadWholeFile and hands the parsed tree to Read,
 * which has the key names of a section checked before values are taken from it. The helpers report
 * bad input by throwing Refusal, so they can return plain values, and ReadWebConfig turns the
 * throw into a ConfigRefused failure. The first refusal ends the reading, so no partly filled
 * configuration gets out. PasswordMatches stands apart and shares no state with the reading.
 */
#include "web_config.h"

#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

namespace exporter {

namespace {

// A reason the file is refused, with the error number of a file it names that cannot be read;
// thrown while it is read, caught once.
struct Refusal {
    // Becomes the detail of the ConfigRefused failure, so it carries the setting's dotted name
    // where there is one.
    std::string reason;
    // Stays 0 when the content is refused rather than a file that could not be read.
    int errorNumber = 0;
};

// A key missing from these three sets is refused by CheckKeys, so a new setting has to be added
// here as well as where it is read.
const std::set<std::string> kTopKeys = {"tls_server_config", "basic_auth_users",
                                        "http_server_config"};
const std::set<std::string> kTlsKeys = {"cert_file",           "key_file",
                                        "client_auth_type",    "client_ca_file",
                                        "client_allowed_sans", "min_version",
                                        "max_version",         "cipher_suites",
                                        "curve_preferences",   "prefer_server_cipher_suites"};
const std::set<std::string> kHttpKeys = {"http2", "headers"};

// The format's TLS versions, oldest first, with GnuTLS's names.
constexpr std::pair<const char*, const char*> kVersions[] = {{"TLS10", "VERS-TLS1.0"},
                                                             {"TLS11", "VERS-TLS1.1"},
                                                             {"TLS12", "VERS-TLS1.2"},
                                                             {"TLS13", "VERS-TLS1.3"}};
// The oldest version served when min_version is not set: the format's floor.
constexpr const char* kDefaultMinVersion = "TLS12";

// The suites the format takes, with GnuTLS's key exchange (none for TLS 1.3's), cipher and MAC.
struct Suite {
    const char* name;
    // Null for the TLS 1.3 suites, whose names fix no key exchange; test it before making a string
    // of it.
    const char* keyExchange;
    const char* cipher;
    const char* mac;
};
constexpr Suite kSuites[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "RSA", "AES-128-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "RSA", "AES-256-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA", "AES-128-GCM", "AEAD"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_AES_128_GCM_SHA256", nullptr, "AES-128-GCM", "AEAD"},
    {"TLS_AES_256_GCM_SHA384", nullptr, "AES-256-GCM", "AEAD"},
    {"TLS_CHACHA20_POLY1305_SHA256", nullptr, "CHACHA20-POLY1305", "AEAD"},
};

// Searched by the format's name; the second name goes into the priority string. The order here
// matters only for the list shown in a refusal.
constexpr std::pair<const char*, const char*> kCurves[] = {{"CurveP256", "GROUP-SECP256R1"},
                                                           {"CurveP384", "GROUP-SECP384R1"},
                                                           {"CurveP521", "GROUP-SECP521R1"},
                                                           {"X25519", "GROUP-X25519"}};

constexpr std::pair<const char*, ClientAuth> kClientAuths[] = {
    {"NoClientCert", ClientAuth::None},
    {"RequestClientCert", ClientAuth::Request},
    {"RequireAnyClientCert", ClientAuth::RequireAny},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerify}};

// The headers the format lets be set, with the values it takes (none listed: any).
struct SettableHeader {
    const char* name;
    // Compared exactly, case included: "deny" is taken for X-Frame-Options, "DENY" is refused.
    std::vector<std::string> values;
};
const SettableHeader kHeaders[] = {{"Content-Security-Policy", {}},
                                   {"X-Frame-Options", {"deny", "sameorigin"}},
                                   {"X-Content-Type-Options", {"nosniff"}},
                                   {"X-XSS-Protection", {}},
                                   {"Strict-Transport-Security", {}}};

// For refusal texts: "deny" and "sameorigin" give "deny, sameorigin".
std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text.append(text.empty() ? "" : ", ").append(item);
    return text;
}

// Works on the tables made of pairs; kHeaders has no `first`, so ReadHeaders collects its names
// itself.
template <typename Table> std::vector<std::string> NamesOf(const Table& table)
{
    std::vector<std::string> names;
    for (const auto& entry : table)
        names.emplace_back(entry.first);
    return names;
}

// A mapping's keys, each once and each known.
void CheckKeys(const YAML::Node& map, const std::set<std::string>& known, const std::string& where)
{
    // Repeats are looked for while iterating, because a lookup by key yields one value and would
    // hide the other.
    std::set<std::string> seen;
    for (const auto& entry : map) {
        if (!entry.first.IsScalar())
            throw Refusal{where + "a key is not a name"};
        const std::string key = entry.first.Scalar();
        if (!seen.insert(key).second)
            throw Refusal{where + key + " is given twice"};
        // An empty `known` means that any name will do: the headers and users sections pass one,
        // to have only repeats and keys that are not scalars refused.
        if (!known.empty() && !known.contains(key))
            throw Refusal{where + key + " is not a setting of the web configuration format"};
    }
}

// The mapping at `key`, or an empty one when it is absent or null.
YAML::Node Mapping(const YAML::Node& parent, const char* key, const std::string& where)
{
    // `parent` is const, so looking up an absent key adds nothing to the tree; it gives an
    // undefined node that tests false. That test comes before IsNull, since yaml-cpp throws when
    // such a node is asked for its type.
    const YAML::Node node = parent[key];
    if (!node || node.IsNull())
        return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap())
        throw Refusal{where + key + " is not a mapping"};
    return node;
}

// Absent and null both read as empty, so callers cannot tell them apart by the result. A number or
// a boolean is a scalar too and comes back as it was written.
std::string Text(const YAML::Node& node, const std::string& name)
{
    if (!node || node.IsNull())
        return {};
    if (!node.IsScalar())
        throw Refusal{name + " is not a text"};
    return node.Scalar();
}

std::vector<std::string> Texts(const YAML::Node& node, const std::string& name)
{
    std::vector<std::string> texts;
    if (!node || node.IsNull())
        return texts;
    if (!node.IsSequence())
        throw Refusal{name + " is not a list"};
    // A null item becomes an empty string rather than being skipped; in cipher_suites, for
    // example, that matches no suite and is refused.
    for (const YAML::Node& item : node)
        texts.push_back(Text(item, name + " item"));
    return texts;
}

bool Flag(const YAML::Node& node, const std::string& name, bool fallback)
{
    if (!node || node.IsNull())
        return fallback;
    bool value = fallback;
    // The scalar test comes first, so a list or mapping is never decoded. The decoder is
    // yaml-cpp's own, which also takes spellings such as "yes" and "off".
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value))
        throw Refusal{name + " is neither true nor false"};
    return value;
}

// A file the configuration names, relative to the configuration's own folder.
std::string Resolved(const std::string& configPath, const std::string& name)
{
    // An empty name would resolve to the folder itself, so callers make sure there is a name
    // first.
    if (name.starts_with('/'))
        return name;
    const auto slash = configPath.rfind('/');
    // The slash is kept: with "/etc/x/web.yml" it is at 6, substr(0, 7) is "/etc/x/", and
    // "server.crt" becomes "/etc/x/server.crt". A configuration path without a slash leaves the
    // name relative to the working folder.
    return slash == std::string::npos ? name : configPath.substr(0, slash + 1) + name;
}

// Adds the setting's name to a read failure and keeps the system's error number, so the message
// tells which entry points at the file.
std::string FileContent(const std::string& path, const std::string& setting)
{
    auto content = ReadWholeFile(path);
    if (!content)
        throw Refusal{setting + ": cannot read " + path, content.error().errorNumber};
    return std::move(*content);
}

// The position stands for the version's age, which lets Priorities compare two versions as numbers
// and walk the range between them. "TLS12" gives 2.
size_t VersionIndex(const std::string& name, const std::string& setting)
{
    const auto found =
        std::ranges::find_if(kVersions, [&name](const auto& v) { return name == v.first; });
    if (found == std::end(kVersions))
        throw Refusal{setting + " '" + name + "' is none of " + Joined(NamesOf(kVersions))};
    return size_t(found - std::begin(kVersions));
}

// Each item once, in the order first given.
void AddOnce(std::vector<std::string>& items, const std::string& item)
{
    // A linear search keeps the order, which a set would lose; the order written is the order of
    // preference in the priority string.
    if (std::ranges::find(items, item) == items.end())
        items.push_back(item);
}

// GnuTLS's priorities for the versions, suites, curves and preference set. Without suites, the
// key exchanges are ECDHE's alone: every suite then keeps its traffic secret when the server's
// key is later lost.
std::string Priorities(const YAML::Node& tls)
{
    // Starts from GnuTLS's NORMAL set with every version taken out, so that only those added below
    // can be negotiated.
    std::string priorities = "NORMAL:-VERS-ALL";
    const std::string minName = Text(tls["min_version"], "tls_server_config.min_version");
    const std::string maxName = Text(tls["max_version"], "tls_server_config.max_version");
    const size_t lowest = VersionIndex(tls["min_version"] ? minName : kDefaultMinVersion,
                                       "tls_server_config.min_version");
    // Without max_version the newest entry of kVersions is the upper end, so a version added to
    // that table is served by default.
    const size_t highest = tls["max_version"]
                               ? VersionIndex(maxName, "tls_server_config.max_version")
                               : std::size(kVersions) - 1;
    // Without this check the loop below would add nothing, leaving a priority string with no
    // version at all.
    if (lowest > highest)
        throw Refusal{"tls_server_config: min_version " + std::string(kVersions[lowest].first) +
                      " is above max_version " + kVersions[highest].first +
                      ", which no handshake could meet"};
    // With neither bound set this runs from 2 to 3 and appends ":+VERS-TLS1.2:+VERS-TLS1.3".
    for (size_t version = lowest; version <= highest; ++version)
        priorities.append(":+").append(kVersions[version].second);

    // GnuTLS takes key exchanges, ciphers and MACs as separate lists, so each named suite is split
    // into its parts. Suites share parts, hence AddOnce: two ECDHE-RSA suites with GCM ciphers
    // leave one exchange, two ciphers and one AEAD.
    std::vector<std::string> exchanges, ciphers, macs;
    for (const std::string& name : Texts(tls["cipher_suites"], "tls_server_config.cipher_suites")) {
        const auto suite =
            std::ranges::find_if(kSuites, [&name](const Suite& s) { return name == s.name; });
        if (suite == std::end(kSuites))
            throw Refusal{"tls_server_config.cipher_suites: '" + name +
                          "' is not a suite the format takes"};
        if (suite->keyExchange)
            AddOnce(exchanges, suite->keyExchange);
        AddOnce(ciphers, suite->cipher);
        AddOnce(macs, suite->mac);
    }
    // Also reached when only TLS 1.3 suites are listed, since those add no key exchange.
    if (exchanges.empty())
        exchanges = {"ECDHE-ECDSA", "ECDHE-RSA"};
    priorities.append(":-KX-ALL");
    for (const std::string& exchange : exchanges)
        priorities.append(":+").append(exchange);
    // Each suite has a cipher, so an empty list means that none was named, and NORMAL's ciphers
    // and MACs stay. With TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 alone, the string gains
    // ":-CIPHER-ALL:+AES-128-GCM:-MAC-ALL:+AEAD" after its ":+ECDHE-RSA".
    if (!ciphers.empty()) {
        priorities.append(":-CIPHER-ALL");
        for (const std::string& cipher : ciphers)
            priorities.append(":+").append(cipher);
        priorities.append(":-MAC-ALL");
        for (const std::string& mac : macs)
            priorities.append(":+").append(mac);
    }

    const std::vector<std::string> curves =
        Texts(tls["curve_preferences"], "tls_server_config.curve_preferences");
    // Taken out once, before the loop; inside it, each curve would remove the one added before.
    // Without a list NORMAL's groups stay.
    if (!curves.empty())
        priorities.append(":-GROUP-ALL");
    for (const std::string& name : curves) {
        const auto curve =
            std::ranges::find_if(kCurves, [&name](const auto& c) { return name == c.first; });
        if (curve == std::end(kCurves))
            throw Refusal{"tls_server_config.curve_preferences: '" + name + "' is none of " +
                          Joined(NamesOf(kCurves))};
        priorities.append(":+").append(curve->second);
    }
    // On unless set to false: the server's order of ciphers then decides, not the client's.
    if (Flag(tls["prefer_server_cipher_suites"], "tls_server_config.prefer_server_cipher_suites",
             true))
        priorities.append(":%SERVER_PRECEDENCE");
    return priorities;
}

// An unset name means no client certificate; any other has to match the table exactly, case
// included.
ClientAuth ClientAuthNamed(const std::string& name)
{
    if (name.empty())
        return ClientAuth::None;
    const auto found =
        std::ranges::find_if(kClientAuths, [&name](const auto& a) { return name == a.first; });
    if (found == std::end(kClientAuths))
        throw Refusal{"tls_server_config.client_auth_type '" + name + "' is none of " +
                      Joined(NamesOf(kClientAuths))};
    return found->second;
}

// The TLS settings, or none when the section sets neither certificate nor client checks.
std::variant<std::monostate, TlsSettings> ReadTls(const YAML::Node& tls, const std::string& path)
{
    CheckKeys(tls, kTlsKeys, "tls_server_config.");
    const std::string certificate = Text(tls["cert_file"], "tls_server_config.cert_file");
    const std::string key = Text(tls["key_file"], "tls_server_config.key_file");
    const std::string clientAuthName =
        Text(tls["client_auth_type"], "tls_server_config.client_auth_type");
    const std::string clientCa = Text(tls["client_ca_file"], "tls_server_config.client_ca_file");
    TlsSettings settings;
    // Versions, suites, client_auth_type and names are read before the section is judged empty, so
    // a misspelt value is refused even where TLS ends up off.
    settings.priorities = Priorities(tls);
    settings.clientAuth = ClientAuthNamed(clientAuthName);
    settings.allowedSans =
        Texts(tls["client_allowed_sans"], "tls_server_config.client_allowed_sans");
    // The name is tested, not the enum: NoClientCert written out counts as a set section and so
    // calls for a certificate, while an absent client_auth_type does not. Versions, suites or
    // curves alone do not turn TLS on.
    if (certificate.empty() && key.empty() && clientAuthName.empty() && clientCa.empty())
        return std::monostate{};
    if (certificate.empty())
        throw Refusal{"tls_server_config needs a cert_file"};
    if (key.empty())
        throw Refusal{"tls_server_config needs a key_file"};
    if (!clientCa.empty() && settings.clientAuth == ClientAuth::None)
        throw Refusal{"tls_server_config: client_ca_file is set, but client_auth_type asks for "
                      "no client certificate"};
    // Under the other types a client may come without a certificate, and there would be no names
    // to match against the list.
    if (!settings.allowedSans.empty() && settings.clientAuth != ClientAuth::RequireAny &&
        settings.clientAuth != ClientAuth::RequireAndVerify)
        throw Refusal{"tls_server_config: client_allowed_sans needs a client_auth_type that "
                      "requires a certificate (RequireAnyClientCert or "
                      "RequireAndVerifyClientCert)"};
    // Both names are known to be non-empty here, as Resolved needs.
    settings.certificateFile = Resolved(path, certificate);
    settings.keyFile = Resolved(path, key);
    // Read now, so that a file missing or not allowed is told at start.
    FileContent(settings.certificateFile, "tls_server_config.cert_file");
    FileContent(settings.keyFile, "tls_server_config.key_file");
    // Unlike the certificate and key, whose content is dropped after the check, the authorities'
    // PEM is kept in the settings. Left empty, it selects the system's authorities.
    if (!clientCa.empty())
        settings.clientCaPem =
            FileContent(Resolved(path, clientCa), "tls_server_config.client_ca_file");
    return settings;
}

std::vector<std::pair<std::string, std::string>> ReadHeaders(const YAML::Node& http)
{
    CheckKeys(http, kHttpKeys, "http_server_config.");
    // Called only for its check: a value that is not a boolean is refused, and the result is
    // dropped.
    Flag(http["http2"], "http_server_config.http2", true);
    const YAML::Node headers = Mapping(http, "headers", "http_server_config.");
    // This also makes sure that each header name is a scalar, which the loop below relies on.
    CheckKeys(headers, {}, "http_server_config.headers.");
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& header : headers) {
        const std::string name = header.first.Scalar();
        // An exact match, so a header written in another case is refused although HTTP itself
        // ignores case in names.
        const auto settable = std::ranges::find_if(
            kHeaders, [&name](const SettableHeader& h) { return name == h.name; });
        if (settable == std::end(kHeaders)) {
            std::vector<std::string> names;
            for (const SettableHeader& h : kHeaders)
                names.emplace_back(h.name);
            throw Refusal{"http_server_config.headers: " + name +
                          " cannot be set; the format sets only " + Joined(names)};
        }
        // Comes after the name check, so an unknown header is refused even when its value is
        // blank.
        const std::string value = Text(header.second, "http_server_config.headers." + name);
        if (value.empty())
            continue;  // blank: not sent
        if (!settable->values.empty() &&
            std::ranges::find(settable->values, value) == settable->values.end())
            throw Refusal{"http_server_config.headers." + name + " '" + value + "' is none of " +
                          Joined(settable->values)};
        set.emplace_back(name, value);
    }
    return set;
}

// What the format's bcrypt takes: "$2", an optional minor letter, "$", a cost of 4 to 31, "$",
// and the salt and hash; this system's crypt reads the 60-character forms.
void CheckBcrypt(const std::string& name, const std::string& hash)
{
    const std::string where = "basic_auth_users." + name;
    // The length is settled first: the fixed positions read below exist only in a text of 60
    // characters. An empty or null hash ends here too.
    if (hash.size() != 60 ||
        !(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")))
        throw Refusal{where + " is not a bcrypt hash ($2y$10$ and 53 more characters)"};
    // In "$2y$10$" the cost is at 4 and 5 and the closing "$" at 6; these 7 characters and the 53
    // that follow make 60.
    const std::string costText = hash.substr(4, 2);
    if (hash[6] != '$' ||
        !std::ranges::all_of(costText, [](char c) { return c >= '0' && c <= '9'; }))
        throw Refusal{where + " is not a bcrypt hash: no cost"};
    // Two digits are certain by now, so the conversion can neither fail nor overflow. "04" gives
    // 4, the lowest cost taken.
    const int cost = std::stoi(costText);
    if (cost < 4 || cost > 31)
        throw Refusal{where + ": the bcrypt cost " + std::to_string(cost) + " is outside 4 to 31"};
}

WebConfig Read(const YAML::Node& root, const std::string& path)
{
    WebConfig config;
    // An empty file, or one of comments alone, parses to null: plain HTTP, no added headers and no
    // authentication.
    if (root.IsNull())
        return config;
    if (!root.IsMap())
        throw Refusal{"is not a mapping of settings"};
    CheckKeys(root, kTopKeys, "");
    // Mapping hands over an empty map for a missing section, so both readers run in any case and
    // yield their defaults.
    config.headers = ReadHeaders(Mapping(root, "http_server_config", ""));
    config.tls = ReadTls(Mapping(root, "tls_server_config", ""), path);
    const YAML::Node users = root["basic_auth_users"];
    if (users && !users.IsNull()) {
        if (!users.IsMap())
            throw Refusal{"basic_auth_users is not a mapping of users to bcrypt hashes"};
        // Refuses a user listed twice, so the assignment below never replaces an earlier hash.
        CheckKeys(users, {}, "basic_auth_users.");
        for (const auto& user : users) {
            const std::string name = user.first.Scalar();
            const std::string hash = Text(user.second, "basic_auth_users." + name);
            CheckBcrypt(name, hash);
            config.users[name] = hash;
        }
    }
    return config;
}

}  // namespace

control::Result<std::string> ReadWholeFile(const std::string& path)
{
    // Close-on-exec keeps the descriptor from programs the process may start.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return control::Failure{control::FailureKind::FileOpen, errno, path};
    std::string content;
    char buffer[16384];
    ssize_t got = 0;
    // A read interrupted by a signal is tried again; only end of file (0) or another error ends
    // the loop. An empty file gives an empty string, not a failure.
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            content.append(buffer, size_t(got));
    // Saved before close, which may overwrite errno.
    const int readError = errno;
    ::close(descriptor);
    if (got < 0)
        return control::Failure{control::FailureKind::FileRead, readError, path};
    return content;
}

control::Result<WebConfig> ReadWebConfig(const std::string& path)
{
    const auto content = ReadWholeFile(path);
    if (!content)
        return content.error();
    try {
        // Parsing and reading share one try block: yaml-cpp may throw while loading as well as
        // while nodes are used.
        return Read(YAML::Load(*content), path);
    } catch (const Refusal& refusal) {
        // Refusal is not derived from std::exception, so it needs its own handler.
        return control::Failure{control::FailureKind::ConfigRefused, refusal.errorNumber,
                                refusal.reason};
    } catch (const YAML::Exception& error) {
        return control::Failure{control::FailureKind::ConfigRefused, 0, error.what()};
    }
}

bool PasswordMatches(const std::string& password, const std::string& hash)
{
    // On the heap because crypt_data is large for a stack, and zeroed by make_unique, as crypt_r
    // expects before first use. One for each call, so concurrent calls share nothing.
    const auto data = std::make_unique<crypt_data>();
    // The stored hash serves as the setting: crypt_r takes the method, cost and salt from its
    // start, so the same password yields the same text.
    const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
    // crypt reports failure by null or by a text starting with "*". Equal lengths keep the loop
    // below inside `computed`.
    if (!computed || computed[0] == '*' || hash.size() != std::char_traits<char>::length(computed))
        return false;
    // Every byte compared, whichever differs first.
    unsigned char difference = 0;
    for (size_t i = 0; i < hash.size(); ++i)
        difference |= static_cast<unsigned char>(hash[i] ^ computed[i]);
    // Zero only if each XOR was zero; a single differing bit stays set through the ORs.
    return difference == 0;
}

}  // namespace exporter
