/*
 * Keeps the server's certificate and key as PEM texts, gives each handshake its own parsed copies
 * of them, and decides whether a client's certificate is accepted. Load comes first: it checks the
 * pair, the priorities and the client authorities, and returns an object only when all of them
 * hold. From then on Certificate looks at the files' stamps at every call and replaces the texts
 * only with a pair that passed the same check. ClientAccepted relies on the trust list that Load
 * built, whose presence alone means that chains are verified.
 */
#include "server_tls.h"

#include "failure_texts.h"

#include "console/output.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace exporter {

namespace {

// A chain longer than this is no server's.
constexpr unsigned kLongestChain = 16;

// Borrows the text without copying it: the string must outlive the datum and stay unchanged
// meanwhile. The casts are there because GnuTLS's type has no const form.
gnutls_datum_t Datum(const std::string& text)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            unsigned(text.size())};
}

// Whether the pair makes a server's credentials; GnuTLS's error when not (a key that is not the
// certificate's among them).
control::Result<void> CheckPair(const std::string& certificatePem, const std::string& keyPem)
{
    gnutls_certificate_credentials_t credentials = nullptr;
    if (const int error = gnutls_certificate_allocate_credentials(&credentials); error < 0)
        return control::Failure{control::FailureKind::TlsCredentials, error};
    const gnutls_datum_t certificate = Datum(certificatePem), key = Datum(keyPem);
    const int error =
        gnutls_certificate_set_x509_key_mem(credentials, &certificate, &key, GNUTLS_X509_FMT_PEM);
    // The credentials served only for the test, so they are freed before its result is looked at,
    // on success and failure alike.
    gnutls_certificate_free_credentials(credentials);
    if (error < 0)
        return control::Failure{control::FailureKind::TlsCredentials, error};
    return {};
}

// Both files read, and the pair checked.
control::Result<std::pair<std::string, std::string>> ReadPair(const TlsSettings& settings)
{
    auto certificatePem = ReadWholeFile(settings.certificateFile);
    if (!certificatePem)
        return certificatePem.error();
    auto keyPem = ReadWholeFile(settings.keyFile);
    if (!keyPem)
        return keyPem.error();
    if (const auto checked = CheckPair(*certificatePem, *keyPem); !checked)
        return checked.error();
    return std::pair{std::move(*certificatePem), std::move(*keyPem)};
}

// The texts the format compares allowed names with: DNS names, e-mail addresses, IP addresses
// (an IPv4 address in IPv6 form as IPv4) and URIs.
std::vector<std::string> SubjectAltNames(gnutls_x509_crt_t certificate)
{
    std::vector<std::string> names;
    for (unsigned index = 0;; ++index) {
        std::array<char, 1024> value{};
        // Both ways: the room in the buffer going in, the name's length coming out, so it is set
        // afresh for each name.
        size_t size = value.size();
        unsigned type = 0;
        const int result = gnutls_x509_crt_get_subject_alt_name2(certificate, index, value.data(),
                                                                 &size, &type, nullptr);
        // The one way out of the loop: there is no name at this index.
        if (result == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        // A name that cannot be read, one longer than the buffer for instance, is passed over and
        // the later ones are still collected.
        if (result < 0)
            continue;
        if (type == GNUTLS_SAN_IPADDRESS) {
            char text[INET6_ADDRSTRLEN] = {};
            static constexpr unsigned char kMappedIpv4[12] = {0, 0, 0, 0, 0,    0,
                                                              0, 0, 0, 0, 0xff, 0xff};
            if (size == 16 && std::memcmp(value.data(), kMappedIpv4, 12) == 0)
                inet_ntop(AF_INET, value.data() + 12, text, sizeof text);
            else
                inet_ntop(size == 4 ? AF_INET : AF_INET6, value.data(), text, sizeof text);
            names.emplace_back(text);
        } else if (type == GNUTLS_SAN_DNSNAME || type == GNUTLS_SAN_RFC822NAME ||
                   type == GNUTLS_SAN_URI) {
            // Built with its length, so a zero byte inside a name stays part of it and cannot cut
            // it down to a shorter, allowed one.
            names.emplace_back(value.data(), size);
        }
    }
    return names;
}

}  // namespace

// Device and inode tell a file put in place by renaming even when its size and time are the same;
// the nanoseconds tell two writes within one second.
bool ServerTls::Stamp::operator==(const Stamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// A file that cannot be examined gives the empty stamp, so its disappearance counts as a change,
// and so does its return. stat follows symbolic links, so pointing a link at another file is
// noticed too.
ServerTls::Stamp ServerTls::StampOf(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return {};
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

ServerTls::ServerTls(TlsSettings settings) : settings_(std::move(settings)) {}

ServerTls::~ServerTls()
{
    // The 1 also frees the authorities held in the list.
    if (trust_)
        gnutls_x509_trust_list_deinit(trust_, 1);
}

control::Result<std::unique_ptr<ServerTls>> ServerTls::Load(TlsSettings settings)
{
    // Owned from the start, so that each failed return below releases the trust list if there is
    // one by then.
    std::unique_ptr<ServerTls> tls(new ServerTls(std::move(settings)));
    const TlsSettings& set = tls->settings_;
    // Stamps are taken before the files are read. A file replaced in between then differs from its
    // stamp and is read again at the next handshake; taken afterwards, the new stamp would hide
    // the old contents.
    tls->certificateStamp_ = StampOf(set.certificateFile);
    tls->keyStamp_ = StampOf(set.keyFile);
    auto pair = ReadPair(set);
    if (!pair)
        return pair.error();
    std::tie(tls->certificatePem_, tls->keyPem_) = std::move(*pair);
    gnutls_priority_t priorities = nullptr;
    const char* wrong = nullptr;
    // Parsed only to find a mistake at start, and freed at once. `wrong` points to where in the
    // text the parser stopped.
    if (const int error = gnutls_priority_init(&priorities, set.priorities.c_str(), &wrong);
        error < 0)
        return control::Failure{control::FailureKind::TlsPriorities, error, wrong ? wrong : ""};
    gnutls_priority_deinit(priorities);
    // The other modes leave trust_ null, which ClientAccepted takes as no verification.
    if (set.clientAuth == ClientAuth::VerifyIfGiven ||
        set.clientAuth == ClientAuth::RequireAndVerify) {
        if (const int error = gnutls_x509_trust_list_init(&tls->trust_, 0); error < 0)
            return control::Failure{control::FailureKind::TlsCredentials, error};
        const gnutls_datum_t authorities = Datum(set.clientCaPem);
        // With no authorities configured, the system's own are used. The result is a count, or
        // negative on an error.
        const int added = set.clientCaPem.empty()
                              ? gnutls_x509_trust_list_add_system_trust(tls->trust_, 0, 0)
                              : gnutls_x509_trust_list_add_trust_mem(
                                    tls->trust_, &authorities, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
        if (added < 0)
            return control::Failure{control::FailureKind::TlsAuthorities, added};
    }
    return tls;
}

gnutls_certificate_request_t ServerTls::ClientCertificateRequest() const
{
    switch (settings_.clientAuth) {
    case ClientAuth::None: return GNUTLS_CERT_IGNORE;
    case ClientAuth::Request:
    // Asked for but not demanded: a client may go on without a certificate, and one that it does
    // send is judged in ClientAccepted.
    case ClientAuth::VerifyIfGiven: return GNUTLS_CERT_REQUEST;
    case ClientAuth::RequireAny:
    case ClientAuth::RequireAndVerify: break;
    }
    return GNUTLS_CERT_REQUIRE;
}

void ServerTls::ReloadIfChanged()
{
    const Stamp certificate = StampOf(settings_.certificateFile);
    const Stamp key = StampOf(settings_.keyFile);
    // The usual case: a handshake costs two stat calls and no reading.
    if (certificate == certificateStamp_ && key == keyStamp_)
        return;
    // Tried once per change: a pair half written is tried again when its other half lands.
    certificateStamp_ = certificate;
    keyStamp_ = key;
    auto pair = ReadPair(settings_);
    if (!pair) {
        cli::PrintError(cli::ProgramName() + ": the TLS certificate and key changed but do not " +
                        "load, the last ones are served: " + TlsLoadFailureText(pair.error()));
        return;
    }
    // Both texts change together and only after the check, so a certificate is never served with
    // another pair's key.
    std::tie(certificatePem_, keyPem_) = std::move(*pair);
}

// Returns 0 with the outputs filled, or -1 with them untouched and everything allocated here
// released. On success the flags pass the array, its certificates and the key to GnuTLS to free,
// which is why the array comes from GnuTLS's own allocator.
int ServerTls::Certificate(gnutls_pcert_st** chain, unsigned* length, gnutls_privkey_t* key,
                           unsigned* flags)
{
    ReloadIfChanged();
    // Copies of the handshake's own: a later reload never takes them from under it.
    auto* certificates =
        static_cast<gnutls_pcert_st*>(gnutls_calloc(kLongestChain, sizeof(gnutls_pcert_st)));
    if (!certificates)
        return -1;
    // The array's room going in, the number of certificates read coming out.
    unsigned count = kLongestChain;
    const gnutls_datum_t certificatePem = Datum(certificatePem_), keyPem = Datum(keyPem_);
    if (gnutls_pcert_list_import_x509_raw(certificates, &count, &certificatePem,
                                          GNUTLS_X509_FMT_PEM, 0) < 0) {
        gnutls_free(certificates);
        return -1;
    }
    // Null at first, because the cleanup below also runs when the init itself fails.
    gnutls_privkey_t privateKey = nullptr;
    if (gnutls_privkey_init(&privateKey) < 0 ||
        gnutls_privkey_import_x509_raw(privateKey, &keyPem, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
        gnutls_privkey_deinit(privateKey);
        for (unsigned i = 0; i < count; ++i)
            gnutls_pcert_deinit(&certificates[i]);
        gnutls_free(certificates);
        return -1;
    }
    *chain = certificates;
    *length = count;
    *key = privateKey;
    *flags = GNUTLS_CERT_RETR_DEINIT_ALL;
    return 0;
}

bool ServerTls::ClientAccepted(gnutls_session_t session) const
{
    unsigned count = 0;
    const gnutls_datum_t* sent = gnutls_certificate_get_peers(session, &count);
    // Without a certificate the mode alone decides: only the two that require one refuse.
    if (!sent || count == 0)
        return ClientCertificateRequest() != GNUTLS_CERT_REQUIRE;
    const bool verify = trust_ != nullptr;
    // Nothing to compare with: that a certificate was sent is enough, and it is not even parsed.
    if (!verify && settings_.allowedSans.empty())
        return true;
    // All null, so that the cleanup at the end can tell which were initialised when the loop stops
    // early.
    std::vector<gnutls_x509_crt_t> chain(count, nullptr);
    bool accepted = true;
    for (unsigned i = 0; i < count && accepted; ++i)
        accepted = gnutls_x509_crt_init(&chain[i]) >= 0 &&
                   gnutls_x509_crt_import(chain[i], &sent[i], GNUTLS_X509_FMT_DER) >= 0;
    if (accepted && verify) {
        // For a client: a certificate limited to other uses is refused.
        gnutls_typed_vdata_st purpose{
            GNUTLS_DT_KEY_PURPOSE_OID,
            reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)), 0};
        unsigned status = 0;
        // Two answers are needed: the return value says whether the verification could be carried
        // out, `status` what it found wrong. A bad chain can give a good return value with bits
        // set in `status`.
        accepted = gnutls_x509_trust_list_verify_crt2(trust_, chain.data(), count, &purpose, 1, 0,
                                                      &status, nullptr) >= 0 &&
                   status == 0;
    }
    // Only the client's own certificate, the first of the chain, is searched. One name equal to an
    // allowed one, byte for byte, is enough.
    if (accepted && !settings_.allowedSans.empty()) {
        const std::vector<std::string> names = SubjectAltNames(chain[0]);
        accepted = std::ranges::any_of(names, [this](const std::string& name) {
            return std::ranges::find(settings_.allowedSans, name) != settings_.allowedSans.end();
        });
    }
    for (gnutls_x509_crt_t certificate : chain)
        if (certificate)
            gnutls_x509_crt_deinit(certificate);
    return accepted;
}

}  // namespace exporter
