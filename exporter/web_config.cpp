#include "web_config.h"

#include <crypt.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace exporter {

namespace {

// Settings the format has that this exporter takes: an unknown one is refused by name.
const std::set<std::string> kTopKeys = {"tls_server_config", "basic_auth_users",
                                        "http_server_config"};
const std::set<std::string> kTlsKeys = {"cert_file", "key_file"};
// HTTP/2 is the Go servers' own: this one answers HTTP/1.1, which every scraper speaks.
const std::set<std::string> kHttpKeys = {"http2"};

std::optional<std::string> UnknownKey(const YAML::Node& map, const std::set<std::string>& known,
                                      const std::string& where)
{
    for (const auto& entry : map) {
        const std::string key = entry.first.as<std::string>();
        if (!known.contains(key))
            return where + key + " is not supported by this exporter";
    }
    return std::nullopt;
}

// A file the configuration names, relative to the configuration's own folder.
std::optional<std::string> ReadNamedFile(const std::string& configPath, const std::string& name,
                                         std::string& content)
{
    std::string path = name;
    if (!path.starts_with('/')) {
        const auto slash = configPath.rfind('/');
        if (slash != std::string::npos)
            path = configPath.substr(0, slash + 1) + path;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (!file || bytes.str().empty())
        return "cannot read " + path;
    content = bytes.str();
    return std::nullopt;
}

bool LooksLikeBcrypt(const std::string& hash)
{
    return hash.size() == 60 &&
           (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

}  // namespace

std::variant<WebConfig, std::string> ReadWebConfig(const std::string& path)
{
    const std::string prefix = "web configuration " + path + ": ";
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        return prefix + "cannot be read";
    } catch (const YAML::Exception& error) {
        return prefix + error.what();
    }
    if (root.IsNull())
        return WebConfig{};
    if (!root.IsMap())
        return prefix + "is not a mapping of settings";
    try {
        if (const auto unknown = UnknownKey(root, kTopKeys, ""))
            return prefix + *unknown;
        WebConfig config;
        if (const YAML::Node http = root["http_server_config"]; http && !http.IsNull()) {
            if (!http.IsMap())
                return prefix + "http_server_config is not a mapping";
            if (const auto unknown = UnknownKey(http, kHttpKeys, "http_server_config."))
                return prefix + *unknown;
        }
        if (const YAML::Node tls = root["tls_server_config"]; tls && !tls.IsNull()) {
            if (!tls.IsMap())
                return prefix + "tls_server_config is not a mapping";
            if (const auto unknown = UnknownKey(tls, kTlsKeys, "tls_server_config."))
                return prefix + *unknown;
            if (!tls["cert_file"] || !tls["key_file"])
                return prefix + "tls_server_config needs both cert_file and key_file";
            if (const auto problem =
                    ReadNamedFile(path, tls["cert_file"].as<std::string>(), config.certificatePem))
                return prefix + "cert_file: " + *problem;
            if (const auto problem =
                    ReadNamedFile(path, tls["key_file"].as<std::string>(), config.keyPem))
                return prefix + "key_file: " + *problem;
        }
        if (const YAML::Node users = root["basic_auth_users"]; users && !users.IsNull()) {
            if (!users.IsMap())
                return prefix + "basic_auth_users is not a mapping of users to bcrypt hashes";
            for (const auto& user : users) {
                const std::string name = user.first.as<std::string>();
                const std::string hash = user.second.as<std::string>();
                if (!LooksLikeBcrypt(hash))
                    return prefix + "basic_auth_users." + name + " is not a bcrypt hash";
                config.users[name] = hash;
            }
        }
        return config;
    } catch (const YAML::Exception& error) {
        return prefix + error.what();
    }
}

bool PasswordMatches(const std::string& password, const std::string& hash)
{
    const auto data = std::make_unique<crypt_data>();
    const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
    if (!computed || computed[0] == '*' || hash.size() != std::char_traits<char>::length(computed))
        return false;
    // Every byte compared, whichever differs first.
    unsigned char difference = 0;
    for (size_t i = 0; i < hash.size(); ++i)
        difference |= static_cast<unsigned char>(hash[i] ^ computed[i]);
    return difference == 0;
}

}  // namespace exporter
