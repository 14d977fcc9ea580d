// The exporter's TLS, response headers and basic authentication, read from a file in the
// Prometheus web configuration format (YAML), as every Prometheus exporter reads its
// --web.config.file:
//
//   tls_server_config:
//     cert_file: server.crt       # PEM; a relative path is the file's own folder's
//     key_file: server.key        # both read again on a handshake once either file changed
//     min_version: TLS12          # TLS10 to TLS13; TLS 1.2 to 1.3 unless set
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients.crt
//   http_server_config:
//     headers: {Strict-Transport-Security: max-age=31536000}
//   basic_auth_users:
//     prometheus: $2y$10$...      # bcrypt, as htpasswd -B makes it
//
// A file is taken when the format takes it and refused, with the reason, when it does not:
// unknown or repeated keys, values outside the format's, a bcrypt cost outside 4 to 31, a header
// the format does not let be set. client_allowed_sans is taken too, as newer versions of the
// format have it; http2 is taken and left alone: this server answers HTTP/1.1.
#pragma once

#include "control/failure_value.h"

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace exporter {

// Which client certificates a TLS handshake asks for, takes and checks.
enum class ClientAuth {
    None,  // NoClientCert
    Request,  // RequestClientCert: asked for, any taken, none needed
    RequireAny,  // RequireAnyClientCert: one needed, not checked
    VerifyIfGiven,  // VerifyClientCertIfGiven: none needed, one given must verify
    RequireAndVerify,  // RequireAndVerifyClientCert
};

struct TlsSettings {
    std::string certificateFile, keyFile;  // as found from the exporter's working folder
    std::string priorities;  // GnuTLS's, for the versions, suites and curves set
    ClientAuth clientAuth = ClientAuth::None;
    std::string clientCaPem;  // empty: the system's trusted authorities verify clients
    std::vector<std::string> allowedSans;  // empty: any
};

struct WebConfig {
    std::variant<std::monostate, TlsSettings> tls;  // none: plain HTTP
    std::vector<std::pair<std::string, std::string>> headers;  // on every answer
    std::map<std::string, std::string> users;  // name -> bcrypt hash; empty: no authentication
    bool Tls() const { return std::holds_alternative<TlsSettings>(tls); }
};

// The configuration, or why the file cannot be read (FileOpen, FileRead, with its path) or used
// (ConfigRefused).
control::Result<WebConfig> ReadWebConfig(const std::string& path);

// The whole file at `path`, or why not: FileOpen or FileRead, with the system's error number and
// the path.
control::Result<std::string> ReadWholeFile(const std::string& path);

// Whether `password` is the one `hash` was made of (the system's crypt, bcrypt).
bool PasswordMatches(const std::string& password, const std::string& hash);

}  // namespace exporter
