/*
 * Makes a key and a certificate signed with that same key in memory, then uses them to play the
 * server in TLS handshakes. The constructor does all the setup, and each accepted connection gets
 * a session of its own from the shared context.
 */
#include "self_signed_tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace tovarlen::http_client::testing {

struct SelfSignedTls::Context {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    SSL_CTX* ssl = nullptr;
};

SelfSignedTls::SelfSignedTls() : context_(std::make_unique<Context>()) {
    Context& c = *context_;
    c.key = EVP_EC_gen("P-256");
    c.certificate = X509_new();
    c.ssl = SSL_CTX_new(TLS_server_method());
    if (c.key == nullptr || c.certificate == nullptr || c.ssl == nullptr) {
        throw std::runtime_error("OpenSSL could not make a key, certificate or context");
    }
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(c.certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(c.certificate), 0);
    // Valid for 3600 seconds from construction.
    X509_gmtime_adj(X509_getm_notAfter(c.certificate), 3600);
    X509_set_pubkey(c.certificate, c.key);
    X509_NAME* name = X509_get_subject_name(c.certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes it self-issued. All fields must be set before X509_sign,
    // because the signature covers them.
    X509_set_issuer_name(c.certificate, name);
    // X509_sign returns the signature length, or 0 on failure, while the two loaders return 1 on
    // success. The certificate goes in first, so loading the key also checks that the two match.
    if (X509_sign(c.certificate, c.key, EVP_sha256()) == 0 || SSL_CTX_use_certificate(c.ssl, c.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(c.ssl, c.key) != 1) {
        throw std::runtime_error("OpenSSL could not sign or load the certificate");
    }
}

SelfSignedTls::~SelfSignedTls() {
    // The context took its own references to certificate and key, so the ones held here are
    // released separately.
    SSL_CTX_free(context_->ssl);
    X509_free(context_->certificate);
    EVP_PKEY_free(context_->key);
}

std::string SelfSignedTls::accept(ServerConnection& connection) const {
    SSL* session = SSL_new(context_->ssl);
    SSL_set_fd(session, connection.native_handle());
    std::string outcome = "handshake completed";
    if (SSL_accept(session) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        outcome = text;
    }
    // SSL_set_fd does not pass on ownership of the socket, so this leaves the connection open.
    SSL_free(session);
    return outcome;
}

}  // namespace tovarlen::http_client::testing
