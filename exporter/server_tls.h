// The HTTP server's TLS over GnuTLS, as a web configuration sets it: the certificate and key,
// read again on a handshake once either file changed (a renewed certificate is served without a
// restart; one that does not load leaves the last one served, and is logged), and the client
// certificates asked for, verified and matched against the allowed names.
#pragma once

#include "web_config.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace exporter {

class ServerTls {
public:
    // The settings with their certificate and key loaded, or why they do not load: a file that
    // cannot be read (FileOpen, FileRead) or what GnuTLS refused (TlsCredentials, TlsPriorities,
    // TlsAuthorities).
    static control::Result<std::unique_ptr<ServerTls>> Load(TlsSettings settings);
    ~ServerTls();
    ServerTls(const ServerTls&) = delete;
    ServerTls& operator=(const ServerTls&) = delete;

    const std::string& Priorities() const { return settings_.priorities; }
    // What a new session asks of the client.
    gnutls_certificate_request_t ClientCertificateRequest() const;
    // The certificate chain and key for a handshake, GnuTLS's own copies (it frees them).
    int Certificate(gnutls_pcert_st** chain, unsigned* length, gnutls_privkey_t* key,
                    unsigned* flags);
    // Whether the session's client passes the client_auth_type and the allowed names.
    bool ClientAccepted(gnutls_session_t session) const;

private:
    explicit ServerTls(TlsSettings settings);
    // When a file is not what was last read: read both again, keeping the last pair on failure.
    void ReloadIfChanged();

    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        bool operator==(const Stamp& other) const;
    };
    static Stamp StampOf(const std::string& path);

    TlsSettings settings_;
    std::string certificatePem_, keyPem_;
    Stamp certificateStamp_, keyStamp_;  // of the files when last read
    gnutls_x509_trust_list_t trust_ = nullptr;
};

}  // namespace exporter
