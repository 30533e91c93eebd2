/*
 * Builds a small set of TLS files with OpenSSL: a self-signed authority, a server and a client
 * certificate signed by it, and a second authority unrelated to them. The constructor makes all
 * keys and certificates in memory first, then writes them as PEM files into a new directory, which
 * the destructor removes. A failed check at any step leaves the constructor as an exception.
 */
#include "testing/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace ambry::testing {

namespace {

// OpenSSL objects are held in unique_ptr with these deleters, so an exception from check frees
// whatever was made before it.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation failed");
  return k;
}

// The context names both certificates because some values are computed from them: "hash" digests
// the subject's public key, so the key must be set before this is called. X509_add_ext stores a
// copy, hence the free at the end.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key with common name cn, signed by issuer_key (itself
// when issuer is null).
Cert newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
             const char* san) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a clock slightly behind still accepts the certificate,
  // and ends 7 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject name must
  // be filled in before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (san) addExtension(cert.get(), signer, NID_subject_alt_name, san);
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "cannot write a certificate file");
  const bool ok = PEM_write_X509(f, cert) == 1;
  // The file is closed before the result is checked, so a failed write does not leave it open when
  // check throws.
  std::fclose(f);
  check(ok, "PEM_write_X509 failed");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "cannot write a key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM_write_PrivateKey failed");
}

}  // namespace

TestCA::TestCA() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ambry-test-ca.XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  server_cert_file_ = dir_ + "/server.pem";
  server_key_file_ = dir_ + "/server.key";
  client_cert_file_ = dir_ + "/client.pem";
  client_key_file_ = dir_ + "/client.key";
  other_ca_file_ = dir_ + "/other-ca.pem";

  Key ca_key = newKey();
  Cert ca = newCert(ca_key.get(), "ambry test CA", nullptr, nullptr, 1, true, nullptr);
  Key server_key = newKey();
  Cert server =
      newCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false, "IP:127.0.0.1,DNS:localhost");
  Key client_key = newKey();
  Cert client = newCert(client_key.get(), "ambry test client", ca.get(), ca_key.get(), 3, false, nullptr);
  Key other_key = newKey();
  // Signed with its own key, so no chain leads from the server or client certificate to it.
  Cert other = newCert(other_key.get(), "ambry other CA", nullptr, nullptr, 4, true, nullptr);

  writeCert(ca_file_, ca.get());
  writeCert(server_cert_file_, server.get());
  writeKey(server_key_file_, server_key.get());
  writeCert(client_cert_file_, client.get());
  writeKey(client_key_file_, client_key.get());
  writeCert(other_ca_file_, other.get());
}

TestCA::~TestCA() {
  std::error_code ec;
  // The error_code form reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace ambry::testing
