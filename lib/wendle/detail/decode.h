// Decoding of the runtime's JSON records: members are matched to fields
// without regard to letter case (an exact match wins), unknown members are
// ignored, null or a missing member leaves the field empty, and a value of
// the wrong JSON type fails with the field's path. Byte fields are standard
// Base64 text with padding.
// Thread-safe: free functions over values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace lib::wendle::detail {

// Reads the members of one JSON object into fields; the first failure sticks
// and later reads do nothing.
class ObjectReader {
 public:
  // path names the object in messages ("serverConfiguration").
  ObjectReader(const lib::json::Value& v, std::string path);

  // The member for key, nullptr when missing or null.
  const lib::json::Value* Member(std::string_view key) const;

  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, int64_t& out);
  void Bytes(std::string_view key, std::string& out);
  // Any JSON value kept as it is (objects of free form); must be an object.
  void FreeObject(std::string_view key, lib::json::Value& out);
  // Calls read(reader of the member) when the member is an object; returns
  // whether it did.
  template <class F>
  bool Object(std::string_view key, F&& read) {
    const lib::json::Value* m = Member(key);
    if (m == nullptr || err_) return false;
    if (!m->is_object()) {
      wrongType(key, "object", *m);
      return false;
    }
    ObjectReader sub(*m, path(key));
    read(sub);
    if (sub.err_) err_ = sub.err_;
    return true;
  }

  void Fail(lib::Error err) {
    if (!err_) err_ = std::move(err);
  }
  const lib::Error& err() const { return err_; }
  std::string path(std::string_view key) const;

 private:
  void wrongType(std::string_view key, std::string_view want, const lib::json::Value& got);

  const lib::json::Value* v_;
  std::string path_;
  lib::Error err_;
};

}  // namespace lib::wendle::detail
