// Field tables of the API models: one descriptor per JSON member drives the
// encoding, the decoding and the checks of a model. Internal to models/.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "models/validation.h"

namespace models::detail {

using lib::json::Value;

// When a member is written: always (absent as null), or only when present
// (for plain texts: when not empty; for plain integers: when not 0).
enum class Written { kAlways, kOmitEmpty };

// Short names for the descriptor tables.
inline constexpr Written kAlways = Written::kAlways;
inline constexpr Written kOmit = Written::kOmitEmpty;
inline constexpr bool kRequired = true;

using AllowedValues = const std::vector<std::string>& (*)();

// T is the model and M the exact type of the member. M selects the overloads of ToValue,
// FromValue, Omitted, Absent and CheckValue, so changing a member's type also changes how it is
// encoded and checked.
template <class T, class M>
struct Field {
  // A view that owns nothing: the text must outlive the table, as a string literal does.
  std::string_view name;
  M T::*member;
  Written written = Written::kAlways;
  bool required = false;
  int64_t min_length = 0;           // in characters; 0 for none
  // A function rather than a list, so the values are fetched when a check runs; null accepts every
  // text.
  AllowedValues allowed = nullptr;  // enumerated texts
};

// Deduces T and M from the member pointer, which lets one tuple hold fields of different types
// without spelling them out.
template <class T, class M>
constexpr Field<T, M> Member(std::string_view name, M T::*member, Written written, bool required = false,
                             int64_t min_length = 0, AllowedValues allowed = nullptr) {
  return Field<T, M>{name, member, written, required, min_length, allowed};
}

// Matched by shape, with exact return types, so that models take their own overloads while texts,
// numbers and containers take the others.
template <class X>
concept Model = requires(const X& x, const Value& v) {
  { x.ToJSON() } -> std::same_as<Value>;
  { X::FromJSON(v) } -> std::same_as<lib::Result<X>>;
  { x.Validate() } -> std::same_as<lib::Error>;
};

// Number of Unicode characters of valid UTF-8 text.
int64_t CharCount(std::string_view s);

lib::Error TypeMismatch(const Value& v, std::string_view path, std::string_view want);

// ---- encoding ----

template <class X>
Value ToValue(const std::optional<X>& o);
// Declared ahead because the container overloads call each other: an optional may hold a list
// whose elements are optionals again. Without this, the optional overload could not see the list
// and map versions defined below it.
template <class X>
Value ToValue(const std::vector<X>& list);
template <class X>
Value ToValue(const std::map<std::string, X>& map);

inline Value ToValue(const std::string& s) { return Value(s); }
// A plain int would be ambiguous between int64_t, double and bool, so members use exactly those
// types.
inline Value ToValue(int64_t v) { return Value(v); }
inline Value ToValue(double v) { return Value(v); }
inline Value ToValue(bool v) { return Value(v); }
inline Value ToValue(const Value& v) { return v; }
template <Model X>
Value ToValue(const X& m) {
  return m.ToJSON();
}
template <class X>
Value ToValue(const std::optional<X>& o) {
  return o ? ToValue(*o) : Value();
}
template <class X>
Value ToValue(const std::vector<X>& list) {
  lib::json::Array a;
  a.reserve(list.size());
  // Absent elements become null instead of being dropped, so positions are kept, and an empty list
  // is written as an empty array.
  for (const X& e : list) a.push_back(ToValue(e));
  return Value(std::move(a));
}
template <class X>
Value ToValue(const std::map<std::string, X>& map) {
  lib::json::Object o;
  o.reserve(map.size());
  for (const auto& [k, e] : map) o.emplace_back(k, ToValue(e));
  return Value(std::move(o));
}

// Looks at presence, not content: an optional holding 0 or an empty text is still written.
template <class X>
bool Omitted(const std::optional<X>& o) {
  return !o.has_value();
}
inline bool Omitted(const std::string& s) { return s.empty(); }
inline bool Omitted(int64_t v) { return v == 0; }
inline bool Omitted(const Value& v) { return v.is_null(); }

// The comma fold visits the fields in table order, which fixes the member order of the object.
// Omitted is compiled for each field, even one marked kAlways, so a new member type needs a
// fitting overload of both Omitted and ToValue.
template <class T, class... M>
Value Encode(const T& model, const std::tuple<Field<T, M>...>& fields) {
  lib::json::Object out;
  out.reserve(sizeof...(M));
  std::apply(
      [&](const auto&... f) {
        ((f.written == Written::kOmitEmpty && Omitted(model.*f.member)
              ? void()
              : void(out.emplace_back(std::string(f.name), ToValue(model.*f.member)))),
         ...);
      },
      fields);
  return Value(std::move(out));
}

// ---- decoding ----
// A JSON null leaves a plain value as it is and makes an optional absent.

lib::Error FromValue(const Value& v, std::string_view path, std::string& out);
lib::Error FromValue(const Value& v, std::string_view path, int64_t& out);
lib::Error FromValue(const Value& v, std::string_view path, double& out);
lib::Error FromValue(const Value& v, std::string_view path, bool& out);
template <class X>
lib::Error FromValue(const Value& v, std::string_view path, std::optional<X>& out);
template <class X>
lib::Error FromValue(const Value& v, std::string_view path, std::vector<X>& out);
template <class X>
lib::Error FromValue(const Value& v, std::string_view path, std::map<std::string, X>& out);
inline lib::Error FromValue(const Value& v, std::string_view, Value& out) {
  out = v;
  return {};
}
// The path goes unused, since the model's own FromJSON names the type or member in its errors.
template <Model X>
lib::Error FromValue(const Value& v, std::string_view, X& out) {
  lib::Result<X> r = X::FromJSON(v);
  if (!r.ok()) return r.error();
  out = std::move(*r);
  return {};
}
template <class X>
lib::Error FromValue(const Value& v, std::string_view path, std::optional<X>& out) {
  // Must come before the inner decode: a null text would otherwise leave x empty and end up as a
  // present empty string.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  X x{};
  if (lib::Error e = FromValue(v, path, x)) return e;
  out = std::move(x);
  return {};
}
template <class X>
lib::Error FromValue(const Value& v, std::string_view path, std::vector<X>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeMismatch(v, path, "array");
  std::vector<X> list;
  list.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    X x{};
    // Elements share the list's path, so an error names the field but not the index.
    if (lib::Error err = FromValue(e, path, x)) return err;
    list.push_back(std::move(x));
  }
  // Assigned only after the last element has decoded, so a failure leaves the old list in place.
  out = std::move(list);
  return {};
}
template <class X>
lib::Error FromValue(const Value& v, std::string_view path, std::map<std::string, X>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeMismatch(v, path, "object");
  std::map<std::string, X> map;
  for (const auto& [k, e] : v.as_object()) {
    X x{};
    if (lib::Error err = FromValue(e, path, x)) return err;
    // If the object holds a key twice, the later value wins.
    map.insert_or_assign(k, std::move(x));
  }
  out = std::move(map);
  return {};
}

// Reads a model from a JSON object; members without a field are ignored and
// null reads as the empty model.
template <class T, class... M>
lib::Result<T> Decode(const Value& v, std::string_view type_name, const std::tuple<Field<T, M>...>& fields) {
  T model{};
  if (v.is_null()) return model;
  if (!v.is_object()) return TypeMismatch(v, type_name, "object");
  lib::Error err;
  // The fold over && stops at the first field that fails, and err keeps that failure. A member
  // missing from the object yields no error and leaves the default, so required members are not
  // enforced here but in Validate.
  std::apply(
      [&](const auto&... f) {
        (void)((err = [&]() -> lib::Error {
                 const Value* m = v.Find(f.name);
                 return m ? FromValue(*m, f.name, model.*f.member) : lib::Error();
               }())
                   .ok() &&
               ...);
      },
      fields);
  if (err) return err;
  return model;
}

// ---- checks ----

template <class X>
bool Absent(const std::optional<X>& o) {
  return !o.has_value();
}
inline bool Absent(const Value& v) { return v.is_null(); }
// Plain texts and numbers have no absent state, so the required flag has no effect on them.
template <class X>
bool Absent(const X&) {
  return false;
}

// The rule checks of a present value; at most one failure.
template <class T, class M, class X>
lib::Error CheckValue(const Field<T, M>&, const X&) {
  return {};
}
template <class T, class M>
lib::Error CheckValue(const Field<T, M>& f, const std::optional<std::string>& s) {
  if (!s) return {};
  // Counts characters, not bytes: a two-byte letter such as é has length 1 and meets a minimum of
  // 1. This runs before the enumeration check, so a text failing both reports only its length.
  if (f.min_length > 0 && CharCount(*s) < f.min_length) return TooShort(f.name, "body", f.min_length);
  if (f.allowed != nullptr) {
    const std::vector<std::string>& allowed = f.allowed();
    bool found = false;
    for (const std::string& a : allowed) found = found || a == *s;
    if (!found) return EnumFail(f.name, "body", allowed);
  }
  return {};
}
template <class T, class M, Model X>
lib::Error CheckValue(const Field<T, M>&, const std::optional<X>& m) {
  return m ? m->Validate() : lib::Error();
}
// Lists of models: the first failing element's failure list is the field's.
template <class T, class M, Model X>
lib::Error CheckValue(const Field<T, M>&, const std::optional<std::vector<std::optional<X>>>& list) {
  if (!list) return {};
  for (const std::optional<X>& e : *list) {
    // A null element is accepted and skipped; only present models are checked.
    if (!e) continue;
    if (lib::Error err = e->Validate()) return err;
  }
  return {};
}
// Maps of models: an entry with nothing set fails as required.
template <class T, class M, Model X>
lib::Error CheckValue(const Field<T, M>& f, const std::optional<std::map<std::string, X>>& map) {
  if (!map) return {};
  for (const auto& [k, e] : *map) {
    // Tested before Validate because a model without required members would pass there. For the
    // field aggregations, an entry age that is an empty object fails as aggregations.age.
    if (e == X{}) return Required(std::string(f.name) + "." + k, "body");
    if (lib::Error err = e.Validate()) return err;
  }
  return {};
}

template <class T, class M>
void CheckField(const T& model, const Field<T, M>& f, std::vector<lib::Error>& out) {
  const M& v = model.*f.member;
  // Returns after the required failure, so an absent field reports once and is not checked
  // further.
  if (f.required && Absent(v)) {
    out.push_back(Required(f.name, "body"));
    return;
  }
  if (lib::Error e = CheckValue(f, v)) out.push_back(std::move(e));
}

// Unlike Decode, this does not stop at a failure: each field adds at most one. An IndexDefinition
// with neither fields nor name collects two failures, fields first.
template <class T, class... M>
lib::Error Validate(const T& model, const std::tuple<Field<T, M>...>& fields) {
  std::vector<lib::Error> failures;
  std::apply([&](const auto&... f) { (CheckField(model, f, failures), ...); }, fields);
  return CompositeValidation(std::move(failures));
}

// Reads text into a fresh model and only on success replaces target.
template <class T>
lib::Error UnmarshalInto(std::string_view text, T& target) {
  lib::Result<Value> v = lib::json::Parse(text);
  if (!v.ok()) return v.error();
  lib::Result<T> m = T::FromJSON(*v);
  if (!m.ok()) return m.error();
  // The whole model is replaced, not merged: members missing from the text go back to their
  // defaults. Validate is not called here, so a successful read may still lack required members.
  target = std::move(*m);
  return {};
}

}  // namespace models::detail

// Defines the operations declared by AMBRY_MODEL_OPERATIONS from a field table.
#define AMBRY_MODEL_DEFINE(Type, kFields)                                                                             \
  lib::Error Type::Validate() const { return ::models::detail::Validate(*this, kFields); }                            \
  lib::json::Value Type::ToJSON() const { return ::models::detail::Encode(*this, kFields); }                          \
  lib::Result<Type> Type::FromJSON(const lib::json::Value& v) { return ::models::detail::Decode(v, #Type, kFields); } \
  std::string Type::MarshalBinary() const { return lib::json::Serialize(ToJSON()); }                                  \
  lib::Error Type::UnmarshalBinary(std::string_view text) { return ::models::detail::UnmarshalInto(text, *this); }
