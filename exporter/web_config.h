// The exporter's TLS and basic authentication, read from a file in the Prometheus web
// configuration format (YAML), as every Prometheus exporter reads its --web.config.file:
//
//   tls_server_config:
//     cert_file: server.crt       # PEM; a relative path is the file's own folder's
//     key_file: server.key
//   basic_auth_users:
//     prometheus: $2y$10$...      # bcrypt, as htpasswd -B makes it
//
// A setting this exporter cannot honour (client certificates, TLS versions, response headers)
// stops it at start rather than being left out quietly.
#pragma once

#include <map>
#include <string>
#include <variant>

namespace exporter {

struct WebConfig {
    std::string certificatePem, keyPem;  // both empty: plain HTTP
    std::map<std::string, std::string> users;  // name -> bcrypt hash; empty: no authentication
    bool Tls() const { return !certificatePem.empty(); }
};

// The configuration, or why the file cannot be read or used.
std::variant<WebConfig, std::string> ReadWebConfig(const std::string& path);

// Whether `password` is the one `hash` was made of (the system's crypt, bcrypt).
bool PasswordMatches(const std::string& password, const std::string& hash);

}  // namespace exporter
