/*
 * Turns a JSON Web Key into an OpenSSL RSA key and signs compact tokens with it. ParseJwk decodes
 * the text into raw byte strings, ForRS256 checks them and builds the EVP_PKEY, and SignCompact
 * signs the encoded header and payload. Failures inside OpenSSL are reported from its per-thread
 * error queue, so opensslError has to run on the same thread, before other OpenSSL calls change
 * that queue.
 */
#include "lib/wendle/detail/rs256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <optional>

#include "lib/json/value.h"

namespace lib::wendle::detail {

namespace {

// Collects six bits per character and emits a byte whenever eight are pending. Characters outside
// the alphabet, '=' included, give nullopt; empty text gives an empty string.
std::optional<std::string> decodeBase64URL(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Six bits left over mean a lone last character, too short for a byte. Two or four left over
  // must be zero, so each byte string has one accepted spelling: "QQ" is 'A' with 0000 left, while
  // "QR" leaves 0001 and is refused.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // not canonical
  return out;
}

// Takes the oldest queued error, usually nearest the cause, and drops the rest so that they cannot
// show up in a later message.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// BN_clear_free wipes the number before freeing it, which matters for the private parts of the
// key.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr bn(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                         nullptr));
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the unpadded length: 1 byte needs 2 characters, 2 need 3, and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The last bits are filled with zeros on the right: 'A' is 01000001, written as 010000 and
  // 010000, hence "QQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

Result<SigningKey::Jwk> SigningKey::ParseJwk(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return errors::New("a JSON Web Key must be a JSON object");
  Jwk jwk;
  struct Member {
    const char* name;
    std::string* out;
    bool encoded;
  } members[] = {
      {"kty", &jwk.kty, false}, {"kid", &jwk.kid, false}, {"n", &jwk.n, true},   {"e", &jwk.e, true},
      {"d", &jwk.d, true},      {"p", &jwk.p, true},      {"q", &jwk.q, true},   {"dp", &jwk.dp, true},
      {"dq", &jwk.dq, true},    {"qi", &jwk.qi, true},
  };
  for (const Member& m : members) {
    const json::Value* f = v->Find(m.name);
    // Absent and null members stay empty here; ForRS256 decides which ones a key cannot do
    // without.
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return errors::Errorf("JSON Web Key member %q is not a string", m.name);
    if (!m.encoded) {
      *m.out = std::string(f->as_string());
      continue;
    }
    std::optional<std::string> bytes = decodeBase64URL(f->as_string());
    // The member's text may be key material: it is not quoted.
    if (!bytes) return errors::Errorf("JSON Web Key member %q is not base64url", m.name);
    *m.out = std::move(*bytes);
  }
  if (jwk.kty.empty()) return errors::New("JSON Web Key without \"kty\"");
  return jwk;
}

Result<SigningKey> SigningKey::ForRS256(const Jwk& jwk) {
  if (jwk.kty != "RSA") return errors::Errorf("RS256 needs an RSA key, not %q", jwk.kty);
  if (jwk.n.empty() || jwk.e.empty() || jwk.d.empty()) return errors::New("RS256 needs an RSA private key");
  BnPtr n = bn(jwk.n), e = bn(jwk.e), d = bn(jwk.d);
  // Counted from the highest set bit, so leading zero bytes in "n" do not help a short key pass.
  if (BN_num_bits(n.get()) < 2048) return errors::New("RSA keys must be at least 2048 bits");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so n, e
  // and d must stay alive until then.
  bool ok = bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) == 1;
  // Declared outside the block below for the same reason: the builder still refers to them when
  // the parameters are made.
  BnPtr p, q, dp, dq, qi;
  // The factors and CRT values go in only as a full set. If one is missing, the key is built from
  // n, e and d alone.
  if (ok && !jwk.p.empty() && !jwk.q.empty() && !jwk.dp.empty() && !jwk.dq.empty() && !jwk.qi.empty()) {
    p = bn(jwk.p), q = bn(jwk.q), dp = bn(jwk.dp), dq = bn(jwk.dq), qi = bn(jwk.qi);
    ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()) == 1;
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
       EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
  // Reached on success and failure alike; these free functions accept null, so no step above needs
  // its own cleanup.
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return errors::New("RSA key: " + opensslError());
  SigningKey key;
  // Copies of the SigningKey share this one EVP_PKEY, which is freed with the last of them.
  key.key_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  key.kid_ = jwk.kid;
  return key;
}

Result<std::string> SigningKey::SignCompact(std::string_view header, std::string_view payload) const {
  std::string input = Base64URL(header) + "." + Base64URL(payload);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // With a null output buffer, EVP_DigestSign only reports the largest signature size in len; the
  // second call signs.
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return errors::New("RS256 signature: " + opensslError());
  // The signature covers the encoded text, not the raw JSON, so the same input string must be
  // sent. A 2048-bit key adds 256 signature bytes, or 342 characters.
  return input + "." + Base64URL(sig);
}

}  // namespace lib::wendle::detail
