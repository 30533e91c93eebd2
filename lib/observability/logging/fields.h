// Log fields: alternating text keys and values, encoded straight into the
// JSON text of an entry. `FieldsBuilder` collects the fields of one entry
// piece by piece (the database layer builds its "Database operation" fields
// with it) and is spliced into a field list wherever a key may stand.
//
// Values by type: text as JSON strings; integers and floating-point numbers
// as JSON numbers (NaN and infinities as the strings "NaN", "+Inf", "-Inf");
// booleans; std::chrono durations as text such as "1.5s"; system-clock time
// points as "2024-03-05T07:08:09.120Z"; byte sequences (std::byte or unsigned
// char elements) as base64 text; lib::Error as its message (an empty Error is
// null); nullptr, std::nullopt and empty optionals as null; lib::json::Value
// as its JSON; other ranges as JSON arrays; types with a `Message()` member as
// that text. A type opts in to its own JSON by ADL:
//   void AppendLogValue(std::string& out, const T& v);  // appends valid JSON
// Thread-safe: FieldsBuilder is a plain value (not for concurrent mutation).
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base64/base64.h"
#include "lib/errors/error.h"
#include "lib/format/format.h"
#include "lib/json/value.h"

namespace lib::observability::logging {

class FieldsBuilder;

namespace detail {

// Appends `,"key":`.
void AppendKey(std::string& out, std::string_view key);
// Appends the time as 2024-03-05T07:08:09.120Z (UTC, milliseconds), unquoted.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
void AppendDouble(std::string& out, double v, bool single_precision);

template <class T>
concept HasLogHook = requires(std::string& out, const T& v) { AppendLogValue(out, v); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsSystemTime : std::false_type {};
template <class D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
concept ByteSequence =
    std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, std::byte> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, unsigned char>);

template <class T>
concept TextKey = std::is_convertible_v<const T&, std::string_view>;

template <class T>
void AppendValue(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasLogHook<U>) {
    AppendLogValue(out, v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    out += "null";
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      AppendValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    lib::json::AppendQuoted(out, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<U>) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendDouble(out, static_cast<double>(v), std::is_same_v<U, float>);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      out += "null";
    } else {
      lib::json::AppendQuoted(out, v);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    lib::json::AppendQuoted(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, lib::Error>) {
    if (v) {
      lib::json::AppendQuoted(out, v.Message());
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<U, lib::json::Value>) {
    lib::json::Write(out, v);
  } else if constexpr (IsDuration<U>::value) {
    lib::json::AppendQuoted(out,
                            lib::format::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
  } else if constexpr (IsSystemTime<U>::value) {
    out.push_back('"');
    AppendTime(out, std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
    out.push_back('"');
  } else if constexpr (ByteSequence<U>) {
    out.push_back('"');
    lib::base64::AppendBase64(
        out, std::string_view(reinterpret_cast<const char*>(std::ranges::data(v)), std::ranges::size(v)));
    out.push_back('"');
  } else if constexpr (lib::format::detail::HasMessage<U>) {
    lib::json::AppendQuoted(out, std::string_view(v.Message()));
  } else if constexpr (std::ranges::input_range<const U>) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendValue(out, item);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(U) == 0, "type cannot be logged: give it AppendLogValue");
  }
}

// Appends `,"key":value` for each pair; a FieldsBuilder in a key position is
// spliced in.
inline void AppendFields(std::string&) {}
template <class K, class... Rest>
void AppendFields(std::string& out, const K& key, const Rest&... rest);

}  // namespace detail

class FieldsBuilder {
 public:
  struct Entry {
    std::string key;
    std::string json;  // the encoded value
  };

  // Appends the given key/value pairs (or other builders) at the end.
  template <class... F>
  FieldsBuilder& AddFields(const F&... fields) {
    add(fields...);
    return *this;
  }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Appends `,"key":value` for every entry.
  void AppendTo(std::string& out) const;

 private:
  void add() {}
  template <class K, class... Rest>
  void add(const K& key, const Rest&... rest) {
    if constexpr (std::is_same_v<K, FieldsBuilder>) {
      if (&key == this) {
        std::vector<Entry> copy = entries_;
        entries_.insert(entries_.end(), copy.begin(), copy.end());
      } else {
        entries_.insert(entries_.end(), key.entries_.begin(), key.entries_.end());
      }
      add(rest...);
    } else {
      static_assert(detail::TextKey<K>, "log field keys must be text");
      static_assert(sizeof...(Rest) > 0, "log fields must come in key/value pairs");
      if constexpr (sizeof...(Rest) > 0) {
        [this, &key](const auto& value, const auto&... tail) {
          Entry entry{std::string(std::string_view(key)), {}};
          detail::AppendValue(entry.json, value);
          entries_.push_back(std::move(entry));
          add(tail...);
        }(rest...);
      }
    }
  }

  std::vector<Entry> entries_;
};

namespace detail {

template <class K, class... Rest>
void AppendFields(std::string& out, const K& key, const Rest&... rest) {
  if constexpr (std::is_same_v<K, FieldsBuilder>) {
    key.AppendTo(out);
    AppendFields(out, rest...);
  } else {
    static_assert(TextKey<K>, "log field keys must be text");
    static_assert(sizeof...(Rest) > 0, "log fields must come in key/value pairs");
    if constexpr (sizeof...(Rest) > 0) {
      [&out, &key](const auto& value, const auto&... tail) {
        AppendKey(out, std::string_view(key));
        AppendValue(out, value);
        AppendFields(out, tail...);
      }(rest...);
    }
  }
}

}  // namespace detail

}  // namespace lib::observability::logging
