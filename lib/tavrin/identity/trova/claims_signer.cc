/*
 * Signs claims as compact JWTs with one private key, gives out that key's public half in the flat
 * EC form and makes unique ids. New checks the key once, so an existing signer has a private part,
 * a kid and a known algorithm, and the other methods only read it. NewUniqueID is independent of
 * the signer and may run on several threads.
 */
#include "lib/tavrin/identity/trova/claims_signer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <random>

#include "lib/jose/jws.h"

namespace lib::tavrin::identity::trova {

namespace json = lib::json;

// A set D is written like the other members, so a value holding the private part must not be
// registered; VerificationKey leaves it empty.
json::Value MarshalJSON(const ECJwk& k) {
  json::Value out = json::Object();
  auto put = [&](const char* name, const std::string& v) {
    if (!v.empty()) out.Set(name, json::Value(v));
  };
  put("kty", k.Kty);
  put("kid", k.Kid);
  put("crv", k.Crv);
  put("alg", k.Alg);
  put("x", k.X);
  put("y", k.Y);
  put("d", k.D);
  return out;
}

Result<ClaimsSigner> ClaimsSigner::New(jose::Jwk key) {
  if (!key.has_private()) return errors::Errorf("claims signer: key %q has no private part", key.kid());
  if (key.kid().empty()) return errors::Errorf("claims signer: key has no kid");
  if (!jose::AlgorithmFromName(key.alg())) return errors::Errorf("claims signer: unsupported algorithm %q", key.alg());
  return ClaimsSigner(std::move(key));
}

Result<std::string> ClaimsSigner::Sign(const json::Value& claims) const {
  auto alg = jose::AlgorithmFromName(key_.alg());
  if (!alg) return errors::Errorf("claims signer: unsupported algorithm %q", key_.alg());
  json::Value payload = json::Object();
  // Claims that are not an object give an empty payload, not an error.
  if (claims.is_object()) {
    for (const auto& [name, value] : claims.as_object()) {
      if (!value.is_null()) payload.Set(name, value);
    }
  }
  json::Value header = json::Object();
  header.Set("kid", json::Value(key_.kid()));
  header.Set("typ", json::Value("JWT"));
  return jose::SignCompact(*alg, key_, header, json::Serialize(payload, json::Escape::kRecord));
}

Result<ECJwk> ClaimsSigner::VerificationKey() const {
  if (key_.kty() == jose::KeyType::kRsa) {
    return errors::Errorf("verification key: RSA key %q has no EC form", key_.kid());
  }
  const json::Value& pub = key_.PublicJSON();
  // A member that is missing or not a string reads as empty, which MarshalJSON later leaves out.
  auto text = [&](const char* name) {
    const json::Value* v = pub.Find(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  ECJwk out{text("kty"), text("kid"), text("crv"), text("alg"), text("x"), text("y"), ""};
  // The key's own accessors fill in an id or algorithm that its public JSON does not carry.
  if (out.Kid.empty()) out.Kid = key_.kid();
  if (out.Alg.empty()) out.Alg = key_.alg();
  return out;
}

// Joins 4 bytes of seconds, 3 of a per-process random value, 2 random bytes and 3 of a counter.
// The time comes first with its high byte leading, and the digits ascend in ASCII, so ids of
// different seconds sort by age.
std::string NewUniqueID() {
  static const uint32_t machine = std::random_device{}();
  static std::atomic<uint32_t> counter{std::random_device{}()};
  std::array<uint8_t, 12> raw{};
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Relaxed order is enough, since only the distinct value matters. The low 24 bits are used, so
  // they repeat after 16,777,216 ids.
  const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  thread_local std::mt19937 rng{std::random_device{}()};
  const uint32_t r = rng();
  raw = {static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16), static_cast<uint8_t>(secs >> 8),
         static_cast<uint8_t>(secs),       static_cast<uint8_t>(machine >> 16), static_cast<uint8_t>(machine >> 8),
         static_cast<uint8_t>(machine),    static_cast<uint8_t>(r >> 8),        static_cast<uint8_t>(r),
         static_cast<uint8_t>(n >> 16),    static_cast<uint8_t>(n >> 8),        static_cast<uint8_t>(n)};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  // 96 bits as 20 base-32 digits (the last one carries one bit).
  std::string out;
  out.reserve(20);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    // The first byte gives one digit and leaves 3 bits; with the second there are 11, giving two
    // digits and leaving 1. The mask drops bits already written.
    while (bits >= 5) {
      out += kDigits[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 19 digits use 95 bits. The last bit is moved up by 4, so the final digit is "0" or "g".
  if (bits > 0) out += kDigits[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace lib::tavrin::identity::trova
