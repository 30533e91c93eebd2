#include "lib/wendle/detail/decode.h"

#include <array>

#include "lib/errors/error.h"

namespace lib::wendle::detail {

namespace json = lib::json;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::array<int8_t, 256> kTable = decodeTable();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = kTable[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits beyond the last byte must be zero, as in canonical encodings.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

ObjectReader::ObjectReader(const json::Value& v, std::string path) : v_(&v), path_(std::move(path)) {}

std::string ObjectReader::path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const json::Value* ObjectReader::Member(std::string_view key) const {
  if (!v_->is_object()) return nullptr;
  const json::Value* folded = nullptr;
  for (const auto& [name, value] : v_->as_object()) {
    if (name == key) return value.is_null() ? nullptr : &value;
    if (folded == nullptr && equalFold(name, key)) folded = &value;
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
  std::optional<std::string> bytes = DecodeBase64(m->as_string());
  // The text itself may be key material: it is not quoted.
  if (!bytes) return Fail(errors::Errorf("json: field %s: illegal Base64 data", path(key)));
  out = std::move(*bytes);
}

void ObjectReader::FreeObject(std::string_view key, json::Value& out) {
  const json::Value* m = Member(key);
  if (m == nullptr || err_) return;
  if (!m->is_object()) return wrongType(key, "object", *m);
  out = *m;
}

}  // namespace lib::wendle::detail
