#include "lib/jose/jwk.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "lib/base64/base64.h"
#include "lib/jose/detail/openssl.h"
#include "lib/jose/detail/unique_object.h"
#include "lib/json/raw_json.h"

namespace lib::jose {

using detail::BnPtr;
using detail::OpenSslError;
using detail::ParamBldPtr;
using detail::ParamPtr;
using detail::PkeyCtxPtr;

namespace {

struct EcCurve {
  Curve crv;
  std::string_view name;
  const char* group;
  size_t size;  // bytes of one coordinate
};
constexpr std::array<EcCurve, 3> kEcCurves = {{
    {Curve::kP256, "P-256", "prime256v1", 32},
    {Curve::kP384, "P-384", "secp384r1", 48},
    {Curve::kP521, "P-521", "secp521r1", 66},
}};

struct OkpCurve {
  Curve crv;
  std::string_view name;
  int type;
  size_t size;
};
constexpr std::array<OkpCurve, 2> kOkpCurves = {{
    {Curve::kEd25519, "Ed25519", EVP_PKEY_ED25519, 32},
    {Curve::kEd448, "Ed448", EVP_PKEY_ED448, 57},
}};

constexpr std::array<std::string_view, 8> kPrivateMembers = {"d", "p", "q", "dp", "dq", "qi", "oth", "k"};

bool isPrivateMember(std::string_view name) {
  for (auto m : kPrivateMembers) {
    if (m == name) return true;
  }
  return false;
}

Error jwkError(std::string text) { return errors::New("jwk: " + std::move(text)); }

// An optional text member: "" when absent.
Result<std::string> textMember(const json::Value& o, std::string_view name) {
  const json::Value* v = o.Find(name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return jwkError("\"" + std::string(name) + "\" is not a string");
  return std::string(v->as_string());
}

// A base64url member's bytes; absent gives "" when optional.
Result<std::string> bytesMember(const json::Value& o, std::string_view name, bool required) {
  const json::Value* v = o.Find(name);
  if (v == nullptr) {
    if (required) return jwkError("missing \"" + std::string(name) + "\"");
    return std::string();
  }
  if (!v->is_string()) return jwkError("\"" + std::string(name) + "\" is not a string");
  Result<std::string> bytes = base64::DecodeBase64Url(v->as_string());
  if (!bytes.ok()) return errors::Wrap(bytes.error(), "jwk: \"" + std::string(name) + "\"");
  if (bytes->empty()) return jwkError("\"" + std::string(name) + "\" is empty");
  return bytes;
}

BnPtr toBn(std::string_view bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

std::string fromBn(const BIGNUM* bn, size_t size = 0) {
  const size_t n = size != 0 ? size : static_cast<size_t>(BN_num_bytes(bn));
  std::string out(n, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

Result<std::shared_ptr<EVP_PKEY>> fromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return OpenSslError("jwk: cannot build key");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) return OpenSslError("jwk: key refused");
  return share(raw);
}

// The checks OpenSSL makes of a public key (an EC point on its curve, not
// the point at infinity) and, for a key pair, that both halves belong.
Error checkKey(EVP_PKEY* key, bool with_private) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return OpenSslError("jwk: cannot check key");
  if (EVP_PKEY_public_check(ctx.get()) <= 0) return OpenSslError("jwk: invalid public key");
  if (with_private && EVP_PKEY_pairwise_check(ctx.get()) <= 0) {
    return OpenSslError("jwk: private key does not match public key");
  }
  return {};
}

Error checkRsaSize(const BIGNUM* n, const BIGNUM* e) {
  const int bits = BN_num_bits(n);
  if (bits < kMinRsaBits) return jwkError("RSA key of " + std::to_string(bits) + " bits is too small");
  if (bits > kMaxRsaBits) return jwkError("RSA key of " + std::to_string(bits) + " bits is too large");
  if (!BN_is_odd(e) || BN_num_bits(e) < 2 || BN_num_bits(e) > 64) return jwkError("bad RSA exponent");
  return {};
}

}  // namespace

std::string_view KeyTypeName(KeyType kty) {
  switch (kty) {
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEc:
      return "EC";
    case KeyType::kOkp:
      return "OKP";
  }
  return "";
}

std::string_view CurveName(Curve crv) {
  for (const auto& c : kEcCurves) {
    if (c.crv == crv) return c.name;
  }
  for (const auto& c : kOkpCurves) {
    if (c.crv == crv) return c.name;
  }
  return "";
}

// Builds keys; the only code that fills a Jwk's fields.
class JwkBuilder {
 public:
  static Result<Jwk> FromJSON(const json::Value& o);
  static Result<Jwk> FromKey(std::shared_ptr<EVP_PKEY> key, const KeyMembers& members);

 private:
  static Error readCommon(const json::Value& o, Jwk& k);
  static Error readRsa(const json::Value& o, Jwk& k);
  static Error readEc(const json::Value& o, Jwk& k);
  static Error readOkp(const json::Value& o, Jwk& k);
};

Error JwkBuilder::readCommon(const json::Value& o, Jwk& k) {
  Result<std::string> kid = textMember(o, "kid");
  if (!kid.ok()) return kid.error();
  Result<std::string> alg = textMember(o, "alg");
  if (!alg.ok()) return alg.error();
  Result<std::string> use = textMember(o, "use");
  if (!use.ok()) return use.error();
  k.kid_ = std::move(*kid);
  k.alg_ = std::move(*alg);
  k.use_ = std::move(*use);
  if (const json::Value* ops = o.Find("key_ops")) {
    if (!ops->is_array()) return jwkError("\"key_ops\" is not an array");
    for (const json::Value& op : ops->as_array()) {
      if (!op.is_string()) return jwkError("\"key_ops\" holds a non-string");
      k.key_ops_.emplace_back(op.as_string());
    }
    k.has_key_ops_ = true;
  }
  json::Object pub;
  for (const auto& [name, value] : o.as_object()) {
    if (!isPrivateMember(name)) pub.push_back({name, value});
  }
  k.public_json_ = json::Value(std::move(pub));
  return {};
}

Error JwkBuilder::readRsa(const json::Value& o, Jwk& k) {
  Result<std::string> n = bytesMember(o, "n", true);
  if (!n.ok()) return n.error();
  Result<std::string> e = bytesMember(o, "e", true);
  if (!e.ok()) return e.error();
  BnPtr bn_n = toBn(*n), bn_e = toBn(*e);
  if (!bn_n || !bn_e) return OpenSslError("jwk: cannot read RSA key");
  if (Error err = checkRsaSize(bn_n.get(), bn_e.get())) return err;

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return OpenSslError("jwk: cannot build key");
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());

  std::vector<BnPtr> held;
  bool with_factors = false;
  if (o.Find("d") != nullptr) {
    if (o.Find("oth") != nullptr) return jwkError("RSA keys with more than two primes are not supported");
    Result<std::string> d = bytesMember(o, "d", true);
    if (!d.ok()) return d.error();
    held.push_back(toBn(*d));
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, held.back().get());
    static constexpr std::array<std::pair<const char*, const char*>, 5> kFactors = {{
        {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
        {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
        {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    }};
    int present = 0;
    for (const auto& [name, param] : kFactors) present += o.Find(name) != nullptr ? 1 : 0;
    if (present != 0 && present != static_cast<int>(kFactors.size())) {
      return jwkError("RSA private key needs all of \"p\", \"q\", \"dp\", \"dq\", \"qi\" or none");
    }
    with_factors = present != 0;
    for (const auto& [name, param] : kFactors) {
      if (!with_factors) break;
      Result<std::string> v = bytesMember(o, name, true);
      if (!v.ok()) return v.error();
      held.push_back(toBn(*v));
      OSSL_PARAM_BLD_push_BN(bld.get(), param, held.back().get());
    }
    for (const auto& bn : held) {
      if (!bn) return OpenSslError("jwk: cannot read RSA key");
    }
    k.private_ = true;
  }
  Result<std::shared_ptr<EVP_PKEY>> key =
      fromData("RSA", k.private_ ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!key.ok()) return key.error();
  // Without the factors OpenSSL has nothing to check a pair with.
  if (Error err = checkKey(key->get(), with_factors)) return err;
  k.key_ = std::move(*key);
  return {};
}

Error JwkBuilder::readEc(const json::Value& o, Jwk& k) {
  Result<std::string> crv = textMember(o, "crv");
  if (!crv.ok()) return crv.error();
  const EcCurve* curve = nullptr;
  for (const auto& c : kEcCurves) {
    if (c.name == *crv) curve = &c;
  }
  if (curve == nullptr) return jwkError(crv->empty() ? "missing \"crv\"" : "unsupported curve \"" + *crv + "\"");
  Result<std::string> x = bytesMember(o, "x", true);
  if (!x.ok()) return x.error();
  Result<std::string> y = bytesMember(o, "y", true);
  if (!y.ok()) return y.error();
  if (x->size() != curve->size || y->size() != curve->size) {
    return jwkError("coordinates of a " + std::string(curve->name) + " key must be " + std::to_string(curve->size) +
                    " bytes");
  }
  std::string point = "\x04" + *x + *y;

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return OpenSslError("jwk: cannot build key");
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  BnPtr d_bn;
  if (o.Find("d") != nullptr) {
    Result<std::string> d = bytesMember(o, "d", true);
    if (!d.ok()) return d.error();
    if (d->size() != curve->size) return jwkError("\"d\" of a " + std::string(curve->name) + " key has a bad size");
    d_bn = toBn(*d);
    if (!d_bn) return OpenSslError("jwk: cannot read EC key");
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d_bn.get());
    k.private_ = true;
  }
  Result<std::shared_ptr<EVP_PKEY>> key =
      fromData("EC", k.private_ ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!key.ok()) return key.error();
  if (Error err = checkKey(key->get(), k.private_)) return err;
  k.crv_ = curve->crv;
  k.key_ = std::move(*key);
  return {};
}

Error JwkBuilder::readOkp(const json::Value& o, Jwk& k) {
  Result<std::string> crv = textMember(o, "crv");
  if (!crv.ok()) return crv.error();
  const OkpCurve* curve = nullptr;
  for (const auto& c : kOkpCurves) {
    if (c.name == *crv) curve = &c;
  }
  if (curve == nullptr) return jwkError(crv->empty() ? "missing \"crv\"" : "unsupported curve \"" + *crv + "\"");
  Result<std::string> x = bytesMember(o, "x", true);
  if (!x.ok()) return x.error();
  if (x->size() != curve->size) return jwkError("\"x\" of an " + std::string(curve->name) + " key has a bad size");
  const auto* xp = reinterpret_cast<const unsigned char*>(x->data());
  EVP_PKEY* raw = nullptr;
  if (o.Find("d") != nullptr) {
    Result<std::string> d = bytesMember(o, "d", true);
    if (!d.ok()) return d.error();
    if (d->size() != curve->size) return jwkError("\"d\" of an " + std::string(curve->name) + " key has a bad size");
    raw = EVP_PKEY_new_raw_private_key(curve->type, nullptr, reinterpret_cast<const unsigned char*>(d->data()),
                                       d->size());
    if (raw == nullptr) return OpenSslError("jwk: key refused");
    std::shared_ptr<EVP_PKEY> key = share(raw);
    std::string derived(curve->size, '\0');
    size_t len = derived.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(derived.data()), &len) <= 0) {
      return OpenSslError("jwk: cannot derive public key");
    }
    if (derived != *x) return jwkError("private key does not match public key");
    k.private_ = true;
    k.key_ = std::move(key);
  } else {
    raw = EVP_PKEY_new_raw_public_key(curve->type, nullptr, xp, x->size());
    if (raw == nullptr) return OpenSslError("jwk: key refused");
    k.key_ = share(raw);
  }
  k.crv_ = curve->crv;
  return {};
}

Result<Jwk> JwkBuilder::FromJSON(const json::Value& o) {
  if (!o.is_object()) return jwkError("not an object");
  const json::Value* kty = o.Find("kty");
  if (kty == nullptr) return jwkError("missing \"kty\"");
  if (!kty->is_string()) return jwkError("\"kty\" is not a string");
  Jwk k;
  if (Error err = readCommon(o, k)) return err;
  const std::string_view type = kty->as_string();
  Error err;
  if (type == "RSA") {
    k.kty_ = KeyType::kRsa;
    err = readRsa(o, k);
  } else if (type == "EC") {
    k.kty_ = KeyType::kEc;
    err = readEc(o, k);
  } else if (type == "OKP") {
    k.kty_ = KeyType::kOkp;
    err = readOkp(o, k);
  } else if (type == "oct") {
    return jwkError("symmetric (\"oct\") keys are not accepted");
  } else {
    return jwkError("unsupported key type \"" + std::string(type) + "\"");
  }
  if (err) return err;
  return k;
}

Result<Jwk> JwkBuilder::FromKey(std::shared_ptr<EVP_PKEY> key, const KeyMembers& members) {
  if (!key) return jwkError("no key");
  EVP_PKEY* pk = key.get();
  json::Object o;
  auto put = [&o](std::string name, std::string_view bytes) { o.push_back({std::move(name), base64::EncodeBase64Url(bytes)}); };
  Jwk k;
  if (EVP_PKEY_is_a(pk, "RSA")) {
    k.kty_ = KeyType::kRsa;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &n) <= 0 ||
        EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_E, &e) <= 0) {
      BN_free(n);
      return OpenSslError("jwk: cannot read RSA key");
    }
    BnPtr hn(n), he(e);
    if (Error err = checkRsaSize(n, e)) return err;
    o.push_back({"kty", "RSA"});
    put("n", fromBn(n));
    put("e", fromBn(e));
    BIGNUM* d = nullptr;
    k.private_ = EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_D, &d) > 0;
    BN_clear_free(d);
  } else if (EVP_PKEY_is_a(pk, "EC")) {
    k.kty_ = KeyType::kEc;
    char group[64];
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) <= 0) {
      return OpenSslError("jwk: EC key without a named curve");
    }
    const EcCurve* curve = nullptr;
    for (const auto& c : kEcCurves) {
      if (std::string_view(group, len) == c.group) curve = &c;
    }
    if (curve == nullptr) return jwkError("unsupported curve \"" + std::string(group, len) + "\"");
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    if (EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_EC_PUB_X, &x) <= 0 ||
        EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_EC_PUB_Y, &y) <= 0) {
      BN_free(x);
      return OpenSslError("jwk: cannot read EC key");
    }
    BnPtr hx(x), hy(y);
    BIGNUM* d = nullptr;
    k.private_ = EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_PRIV_KEY, &d) > 0;
    BN_clear_free(d);
    if (Error err = checkKey(pk, k.private_)) return err;
    k.crv_ = curve->crv;
    o.push_back({"kty", "EC"});
    o.push_back({"crv", std::string(curve->name)});
    put("x", fromBn(x, curve->size));
    put("y", fromBn(y, curve->size));
  } else {
    const OkpCurve* curve = nullptr;
    for (const auto& c : kOkpCurves) {
      if (EVP_PKEY_get_id(pk) == c.type) curve = &c;
    }
    if (curve == nullptr) return jwkError(std::string("unsupported key type ") + EVP_PKEY_get0_type_name(pk));
    k.kty_ = KeyType::kOkp;
    k.crv_ = curve->crv;
    std::string x(curve->size, '\0');
    size_t len = x.size();
    if (EVP_PKEY_get_raw_public_key(pk, reinterpret_cast<unsigned char*>(x.data()), &len) <= 0 || len != x.size()) {
      return OpenSslError("jwk: cannot read OKP key");
    }
    size_t priv_len = 0;
    k.private_ = EVP_PKEY_get_raw_private_key(pk, nullptr, &priv_len) > 0;
    o.push_back({"kty", "OKP"});
    o.push_back({"crv", std::string(curve->name)});
    put("x", x);
  }
  detail::ClearOpenSslErrors();
  if (!members.kid.empty()) o.push_back({"kid", members.kid});
  if (!members.alg.empty()) o.push_back({"alg", members.alg});
  if (!members.use.empty()) o.push_back({"use", members.use});
  k.kid_ = members.kid;
  k.alg_ = members.alg;
  k.use_ = members.use;
  k.public_json_ = json::Value(std::move(o));
  k.key_ = std::move(key);
  return k;
}

Jwk Jwk::Public() const {
  if (!private_) return *this;
  Result<Jwk> pub = JwkBuilder::FromJSON(public_json_);
  // The public members came from a key that was accepted.
  if (!pub.ok()) throw std::logic_error("public part of a key refused: " + pub.error().Message());
  return std::move(*pub);
}

Result<Jwk> JwkFromJSON(const json::Value& object) { return JwkBuilder::FromJSON(object); }

Result<Jwk> ParseJwk(std::string_view text) {
  Result<json::Value> v = detail::ParseUniqueObject(text, "jwk");
  if (!v.ok()) return v.error();
  return JwkBuilder::FromJSON(*v);
}

Result<JwkSet> ParseJwkSet(std::string_view text) {
  std::vector<json::RawMember> members;
  if (Error err = json::SplitObject(text, members)) return errors::Wrap(err, "jwk set");
  std::string_view keys_text;
  int seen = 0;
  for (const auto& m : members) {
    if (m.name == "keys") {
      keys_text = m.value;
      ++seen;
    }
  }
  if (seen == 0) return errors::New("jwk set: missing \"keys\"");
  if (seen > 1) return errors::New("jwk set: repeated member \"keys\"");
  std::vector<std::string_view> elements;
  if (!keys_text.starts_with('[') || json::SplitArray(keys_text, elements)) {
    return errors::New("jwk set: \"keys\" is not an array");
  }
  JwkSet set;
  for (std::string_view element : elements) {
    Result<Jwk> key = ParseJwk(element);
    if (key.ok()) {
      set.keys.push_back(std::move(*key));
    } else {
      set.skipped.push_back(key.error());
    }
  }
  return set;
}

json::Value JwkSetJSON(const std::vector<Jwk>& keys) {
  json::Array a;
  a.reserve(keys.size());
  for (const Jwk& k : keys) a.push_back(k.PublicJSON());
  return json::Value(json::Object{{"keys", json::Value(std::move(a))}});
}

Result<Jwk> JwkFromKey(std::shared_ptr<EVP_PKEY> key, const KeyMembers& members) {
  return JwkBuilder::FromKey(std::move(key), members);
}

Result<Jwk> ParsePemKey(std::string_view pem, const KeyMembers& members) {
  // No pass phrase: an encrypted key fails instead of prompting on a terminal.
  auto no_password = [](char*, int, int, void*) { return 0; };
  using BioPtr = std::unique_ptr<BIO, detail::Free<BIO, BIO_free_all>>;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return OpenSslError("pem key");
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
  if (raw == nullptr) {
    detail::ClearOpenSslErrors();
    bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return OpenSslError("pem key");
    raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr);
  }
  if (raw == nullptr) return OpenSslError("pem key: no private or public key");
  return JwkBuilder::FromKey(share(raw), members);
}

}  // namespace lib::jose
