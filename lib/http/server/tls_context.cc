/*
 * Builds the listener's TLS context from the settings: first the protocol rules, ALPN choice and
 * session id, then the certificate and key, then the authorities for client certificates. Each
 * step can end the build with an Error, and the context is freed with its owning pointer. OpenSSL
 * reports details in a queue kept per thread, so OpenSslErrors drains it into the message, and
 * expected failures, such as the end of a PEM file, clear it so that they do not show up in a
 * later one.
 */
#include "lib/http/server/detail/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <string_view>

#include "lib/http/server/tls_errors.h"

namespace lib::http::server {

std::string OpenSslErrors() {
  std::string out;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace lib::http::server

namespace lib::http::server::detail {
namespace {

// Protocols offered by ALPN in preference order, in wire form.
constexpr unsigned char kAlpnH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Joins an array to its length, because the ALPN callback receives a single pointer as its
// argument.
struct AlpnList {
  const unsigned char* wire;
  unsigned int size;
};
// In wire form each name follows a byte with its length, and the arrays have no terminating zero,
// so sizeof is the exact size: 1 + 2 + 1 + 8 = 12 here and 9 for the list below.
constexpr AlpnList kWithH2{kAlpnH2, sizeof kAlpnH2};
constexpr AlpnList kOnlyHttp11{kAlpnHttp11, sizeof kAlpnHttp11};

// The server's order decides: the first protocol of ours the client offers.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* list = static_cast<const AlpnList*>(arg);
  unsigned char* selected = nullptr;
  // When nothing matches, OpenSSL still points selected at a fallback, so the result must be
  // tested before it is used. NOACK lets the handshake go on without ALPN. A client that offers
  // http/1.1 before h2 gets h2 from kWithH2, because our list is searched first.
  if (SSL_select_next_proto(&selected, outlen, list->wire, list->size, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Loads the certificate chain and key from PEM text.
bool useKeyPairPem(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  // The BIO reads the string's memory without copying it, so the text must stay in place until
  // BIO_free.
  BIO* certs = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* leaf = certs ? PEM_read_bio_X509_AUX(certs, nullptr, nullptr, nullptr) : nullptr;
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context took its own reference, so ours is dropped whether or not that worked; freeing
  // null does nothing.
  X509_free(leaf);
  SSL_CTX_clear_chain_certs(ctx);
  while (ok) {
    X509* ca = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    if (ca == nullptr) {
      ERR_clear_error();  // end of the chain
      break;
    }
    // On success the context owns ca and it must not be freed here; on failure it is still ours.
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      ok = false;
    }
  }
  BIO_free(certs);
  if (!ok) return false;
  BIO* key = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* pkey = key ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key);
  ok = pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  return ok && SSL_CTX_check_private_key(ctx) == 1;
}

// Called only when at least one of the two files is not named, so the last return is reached with
// just the key missing.
Error certificateMissing(const Settings& s) {
  if (s.certificate_file.empty() && s.key_file.empty()) {
    return errors::New("the required flags `--tls-certificate` and `--tls-key` were not specified");
  }
  if (s.certificate_file.empty()) return errors::New("the required flag `--tls-certificate` was not specified");
  return errors::New("the required flag `--tls-key` was not specified");
}

// Adds every PEM certificate of the file at path (or of the text pem, when
// path is empty) to the context's verification store and to the names sent
// in the certificate request.
Error loadClientAuthorities(SSL_CTX* ctx, const std::string& path, const std::string& pem) {
  BIO* bio = path.empty() ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return errors::New("open " + path + ": " + std::strerror(errno));
  }
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++added;
      // The subject name belongs to the certificate, which is freed below, so the list needs a
      // copy.
      if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) sk_X509_NAME_push(names, name);
    }
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  BIO_free(bio);
  // Neither object has been handed to the context yet, so both are freed here.
  if (added == 0) {
    X509_STORE_free(store);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return errors::New("cannot parse CA certificate");
  }
  // The context takes ownership of the store and the names, so neither is freed after this.
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_client_CA_list(ctx, names);
  // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second flag
  // makes that fail the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return Error();
}

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const Settings& settings) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // The cipher list applies up to TLS 1.2; suites of TLS 1.3 are set by a separate call and keep
  // their defaults. P-256 is the only group, so a client without it cannot agree on an ephemeral
  // key.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set1_groups_list(ctx, "P-256") != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return errors::New("tls: " + OpenSslErrors());
  }
  // The argument is a plain void pointer, hence the cast; selectAlpn reads it as const again. Both
  // lists are static, so they outlive the context.
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn,
                             const_cast<AlpnList*>(settings.http2 ? &kWithH2 : &kOnlyHttp11));
  // Resumed sessions (which carry the verified client certificate) need a
  // context id, or resumption fails the handshake.
  static constexpr unsigned char kSessionContext[] = "ambry-https";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  // Naming either file rules out the PEM text. With a certificate file, no key file and both PEM
  // texts set, the result is the error about the missing `--tls-key`.
  const bool from_files = !settings.certificate_file.empty() || !settings.key_file.empty();
  if (!from_files && !settings.certificate_pem.empty() && !settings.key_pem.empty()) {
    if (!useKeyPairPem(ctx, settings.certificate_pem, settings.key_pem)) {
      return errors::New("tls: loading key pair: " + OpenSslErrors());
    }
  } else if (settings.certificate_file.empty() || settings.key_file.empty()) {
    return certificateMissing(settings);
  } else if (SSL_CTX_use_certificate_chain_file(ctx, settings.certificate_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return errors::New("tls: loading key pair " + settings.certificate_file + ", " + settings.key_file + ": " +
                       OpenSslErrors());
  }
  // Without authorities the verify mode stays at its default and clients need no certificate.
  if (!settings.ca_file.empty() || !settings.ca_pem.empty()) {
    if (Error err = loadClientAuthorities(ctx, settings.ca_file, settings.ca_pem)) return err;
  }
  return tls;
}

}  // namespace lib::http::server::detail
