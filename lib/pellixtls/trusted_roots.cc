/*
 * Holds a compiled-in table of root certificates and hands it out as a span or as one joined PEM
 * string. Both routes go through TrustedRoots, so the table is parsed with OpenSSL before a caller
 * receives any of it.
 */
#include "lib/pellixtls/trusted_roots.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace lib::pellixtls {

namespace {

constexpr TrustedRoot kRoots[] = {
#include "lib/pellixtls/trusted_roots_data.inc"
};

// Parses every root once; a bundle that does not parse is a build fault.
bool checkRoots() {
  for (const TrustedRoot& root : kRoots) {
    BIO* bio = BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr) {
      std::fprintf(stderr, "pellixtls: cannot parse the trusted root %.*s\n", static_cast<int>(root.subject.size()),
                   root.subject.data());
      std::abort();
    }
    X509_free(cert);
  }
  return true;
}

}  // namespace

std::span<const TrustedRoot> TrustedRoots() {
  // A function-local static is initialised once, even with concurrent first callers, so later
  // calls skip the parsing.
  static const bool checked = checkRoots();
  (void)checked;
  return kRoots;
}

const std::string& TrustedRootsPEM() {
  static const std::string pem = [] {
    std::string all;
    for (const TrustedRoot& root : TrustedRoots()) all += root.pem;
    return all;
  }();
  return pem;
}

}  // namespace lib::pellixtls
