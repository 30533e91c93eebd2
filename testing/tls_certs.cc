/*
 * Makes throw-away certificate authorities and the certificates they sign, and writes them as PEM
 * files. The helpers build one key, certificate or file each and throw on failure; the two public
 * ways in turn that exception into something their callers can use. TlsCerts reports a test
 * failure and owns a temporary directory, while WriteCertificateAuthority returns an error and
 * writes into a folder the caller provides.
 */
#include "testing/tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ambry::testing {
namespace {

// One deleter serves both handle types through overloads, so keys and certificates are freed also
// when check throws halfway.
struct Freer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key");
  return k;
}

// Builds the extension from OpenSSL's text form of its value. The subject in the context lets
// "hash" find the public key to digest, so newCert sets the key first. The certificate keeps its
// own copy of ext.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for subject_cn with key, signed by issuer (self-signed when
// issuer is null).
Cert newCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
             const char* san, const char* eku) {
  Cert c(X509_new());
  check(c != nullptr, "X509_new");
  // Version numbers are stored less one: 2 stands for version 3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // The start lies an hour back to allow for clocks that differ a little; the end is 7 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate acts as its own signer, and its subject, already set, becomes
  // the issuer name too.
  X509* signer = issuer != nullptr ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  // An authority may sign certificates and revocation lists; a leaf may only make signatures, for
  // the purpose in eku. Authorities never read eku, so their callers pass null, but a leaf must
  // have one.
  if (ca) {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), signer, NID_ext_key_usage, eku);
  }
  if (san != nullptr) addExt(c.get(), signer, NID_subject_alt_name, san);
  addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  // Must stay the last step, since a change after signing would make the signature invalid. A
  // self-signed certificate passes no issuer_key and is signed with its own key.
  check(X509_sign(c.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return c;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  const bool ok = PEM_write_X509(f, cert) == 1;
  // Closing before the check releases the file also when the write failed.
  std::fclose(f);
  check(ok, "write certificate");
}

// Keys are readable by their owner only, whatever the umask.
void writeKey(const std::string& path, EVP_PKEY* key) {
  // The mode is given as the file is created, so a new key file is at no moment open to others; a
  // umask can only take bits away.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open key file");
  FILE* f = ::fdopen(fd, "w");
  // Once fdopen succeeds, fclose also closes fd. When it fails, fd still belongs to this function
  // and must be closed before check throws.
  if (f == nullptr) ::close(fd);
  check(f != nullptr, "open key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

}  // namespace

TlsCerts::TlsCerts() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ambry-tls.XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // All paths stay empty here, and the empty dir_ tells the destructor that there is nothing to
    // remove.
    return;
  }
  dir_ = made;
  ca_file_ = dir_ + "/ca.pem";
  server_cert_ = dir_ + "/server.pem";
  server_key_ = dir_ + "/server.key";
  client_cert_ = dir_ + "/client.pem";
  client_key_ = dir_ + "/client.key";
  other_ca_file_ = dir_ + "/other-ca.pem";
  other_client_cert_ = dir_ + "/other-client.pem";
  other_client_key_ = dir_ + "/other-client.key";
  // Catching here lets construction finish, so the destructor still runs and removes the directory
  // with whatever was written.
  try {
    Key ca_key = newKey();
    Cert ca = newCert("Ambry Test CA", ca_key.get(), nullptr, nullptr, 1, true, nullptr, nullptr);
    Key server_key = newKey();
    Cert server = newCert("localhost", server_key.get(), ca.get(), ca_key.get(), 2, false,
                          "IP:127.0.0.1,DNS:localhost", "serverAuth");
    Key client_key = newKey();
    Cert client = newCert("test client", client_key.get(), ca.get(), ca_key.get(), 3, false, nullptr, "clientAuth");
    Key other_ca_key = newKey();
    // Serial numbers need to be unique only within one issuer, so the second authority starts
    // again at 1.
    Cert other_ca = newCert("Other Test CA", other_ca_key.get(), nullptr, nullptr, 1, true, nullptr, nullptr);
    Key other_client_key = newKey();
    Cert other_client = newCert("other client", other_client_key.get(), other_ca.get(), other_ca_key.get(), 2, false,
                                nullptr, "clientAuth");
    writeCert(ca_file_, ca.get());
    writeCert(server_cert_, server.get());
    writeKey(server_key_, server_key.get());
    writeCert(client_cert_, client.get());
    writeKey(client_key_, client_key.get());
    writeCert(other_ca_file_, other_ca.get());
    writeCert(other_client_cert_, other_client.get());
    writeKey(other_client_key_, other_client_key.get());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// Leaves dir_ empty, which keeps the destructor away from the caller's files. The other_ paths
// stay empty as well, since Files has no members for them.
TlsCerts::TlsCerts(Files existing)
    : ca_file_(std::move(existing.ca_file)),
      server_cert_(std::move(existing.server_cert)),
      server_key_(std::move(existing.server_key)),
      client_cert_(std::move(existing.client_cert)),
      client_key_(std::move(existing.client_key)) {}

TlsCerts::~TlsCerts() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Makes the authority first, because each leaf is signed with its key. That key lives only in
// memory, so no further leaf can be signed after the return.
lib::Error WriteCertificateAuthority(const std::string& dir, const std::string& ca_stem, const std::string& ca_name,
                                     const std::vector<LeafCertificate>& leaves) {
  try {
    Key ca_key = newKey();
    Cert ca = newCert(ca_name.c_str(), ca_key.get(), nullptr, nullptr, 1, true, nullptr, nullptr);
    writeCert(dir + "/" + ca_stem + ".pem", ca.get());
    // The authority itself has serial 1, so three leaves get 2, 3 and 4.
    long serial = 2;
    for (const LeafCertificate& leaf : leaves) {
      Key key = newKey();
      // A client leaf carries no alternative names, as it is not reached by address; a server leaf
      // gets the loopback address and localhost, against which a client checks the host it
      // dialled.
      Cert cert = newCert(leaf.common_name.c_str(), key.get(), ca.get(), ca_key.get(), serial++, false,
                          leaf.client ? nullptr : "IP:127.0.0.1,DNS:localhost", leaf.client ? "clientAuth" : "serverAuth");
      writeKey(dir + "/" + leaf.stem + ".key", key.get());
      writeCert(dir + "/" + leaf.stem + ".pem", cert.get());
    }
  } catch (const std::exception& e) {
    // The message of the failed step becomes the error; files written before it stay in dir.
    return lib::errors::New(e.what());
  }
  return {};
}

}  // namespace ambry::testing
