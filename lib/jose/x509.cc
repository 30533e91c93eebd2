/*
 * Turns one DER certificate into a shared handle on its public key, which stays valid after the
 * certificate is freed on return.
 */
#include "lib/jose/x509.h"

#include "lib/jose/detail/openssl.h"

namespace lib::jose {

Result<std::shared_ptr<EVP_PKEY>> CertificatePublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return detail::OpenSslError("x509: not a DER certificate");
  // d2i_X509 moves p past what it read, so p short of end means extra bytes.
  if (p != end) return errors::New("x509: bytes after the certificate");
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  if (key == nullptr) return detail::OpenSslError("x509: unreadable public key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace lib::jose
