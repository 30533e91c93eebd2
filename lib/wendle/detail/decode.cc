/*
 * Copies the members of one parsed JSON object into variables the caller owns. The typed readers
 * share one path: Member finds the value, a null result or an earlier error ends the call with the
 * output untouched, a type check follows, and only then is the output assigned. A caller can
 * therefore run a whole series of reads and check err() once at the end. The reader keeps a
 * pointer to the JSON value, which must outlive it.
 */
#include "lib/wendle/detail/decode.h"

#include "lib/base64/base64.h"
#include "lib/errors/error.h"
#include "lib/http/headers.h"

namespace lib::wendle::detail {

namespace json = lib::json;

ObjectReader::ObjectReader(const json::Value& v, std::string path) : v_(&v), path_(std::move(path)) {}

// An empty path_ marks the root, so its members get no leading dot: "port" at the root, "tls.port"
// below "tls".
std::string ObjectReader::path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const json::Value* ObjectReader::Member(std::string_view key) const {
  if (!v_->is_object()) return nullptr;
  const json::Value* folded = nullptr;
  // The scan goes on after a folded match because an exact one may follow. For key "kid", {"KID":
  // 1, "kid": null} gives nullptr: the exact null hides the folded value.
  for (const auto& [name, value] : v_->as_object()) {
    if (name == key) return value.is_null() ? nullptr : &value;
    if (folded == nullptr && lib::http::EqualFold(name, key)) folded = &value;
  }
  return folded != nullptr && !folded->is_null() ? folded : nullptr;
}

void ObjectReader::wrongType(std::string_view key, std::string_view want, const json::Value& got) {
  Fail(errors::Errorf("json: cannot decode %s into field %s of type %s", json::TypeName(got.type()), path(key), want));
}

void ObjectReader::Text(std::string_view key, std::string& out) {
  const json::Value* m = Member(key);
  if (m == nullptr || err_) return;
  if (!m->is_string()) return wrongType(key, "string", *m);
  out = std::string(m->as_string());
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const json::Value* m = Member(key);
  if (m == nullptr || err_) return;
  if (!m->is_bool()) return wrongType(key, "boolean", *m);
  out = m->as_bool();
}

void ObjectReader::Int(std::string_view key, int64_t& out) {
  const json::Value* m = Member(key);
  if (m == nullptr || err_) return;
  if (!m->is_number()) return wrongType(key, "integer", *m);
  std::optional<int64_t> n = m->AsInt64();
  if (!n) {
    return Fail(errors::Errorf("json: cannot decode number %s into field %s of type integer",
                               std::string(m->number_text()), path(key)));
  }
  out = *n;
}

void ObjectReader::Bytes(std::string_view key, std::string& out) {
  const json::Value* m = Member(key);
  if (m == nullptr || err_) return;
  if (!m->is_string()) return wrongType(key, "Base64 string", *m);
  Result<std::string> bytes = base64::DecodeBase64Padded(m->as_string());
  // The text itself may be key material: it is not quoted.
  if (!bytes.ok()) return Fail(errors::Errorf("json: field %s: illegal Base64 data", path(key)));
  out = std::move(*bytes);
}

void ObjectReader::FreeObject(std::string_view key, json::Value& out) {
  const json::Value* m = Member(key);
  if (m == nullptr || err_) return;
  if (!m->is_object()) return wrongType(key, "object", *m);
  out = *m;
}

}  // namespace lib::wendle::detail
