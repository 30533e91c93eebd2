// Printf-style rendering of the system's message texts.
//
// Verbs: %s and %v (default text), %d (decimal integer), %q (double-quoted
// with backslash escapes), %#v (typed diagnostic notation), %T (type name),
// %w (a cause's message), %t (boolean), %c (character), %f/%e/%g with
// precision, %x/%X/%o/%b, %%, flags "+-#0", width and explicit argument
// indexes ("%[4]s"). Width and string precision count code points.
// Types opt in to custom rendering by ADL:
//   void AppendFormatted(std::string& out, const T& v, const lib::format::Spec& spec);
//   std::string_view FormatTypeName(const T& v);
// Types with a `Message()` member (failures) render as that message.
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace lib::format {

struct Spec {
  char verb = 'v';
  bool sharp = false;  // "%#v"
  bool plus = false;
  bool zero = false;
  bool minus = false;
  int width = -1;
  int precision = -1;
};

// Appends s as a double-quoted string with backslash escapes: printable text
// (including valid multi-byte UTF-8) is kept; control characters become \n,
// \t, \xNN and similar, other unprintable characters (C1 controls, spaces
// other than " ", format characters, private use) \uNNNN or \UNNNNNNNN, and
// bytes that are not valid UTF-8 \xNN.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Duration text such as "42ns", "1.5µs", "250ms", "1.5s", "2m0s", "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

namespace detail {

struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value, const Spec& spec);
  std::string_view (*type_name)(const void* value);
  bool numeric;  // zero padding goes after the sign
};

// Each appends v for spec; for a verb the type does not take they write the
// "%!verb(type=value)" notation.
void AppendString(std::string& out, std::string_view s, const Spec& spec);
void AppendInt(std::string& out, long long v, const Spec& spec);
void AppendUint(std::string& out, unsigned long long v, const Spec& spec);
void AppendFloat(std::string& out, double v, const Spec& spec);
void AppendBool(std::string& out, bool v, const Spec& spec);
// Writes "%!verb(type_name)".
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type_name);

// As above, but return false (and append nothing) for a verb the type does
// not take, so that the caller can name its own type in the notation.
bool TryAppendString(std::string& out, std::string_view s, const Spec& spec);
bool TryAppendInt(std::string& out, long long v, const Spec& spec);
bool TryAppendUint(std::string& out, unsigned long long v, const Spec& spec);
bool TryAppendFloat(std::string& out, double v, const Spec& spec, int bits);
bool TryAppendBool(std::string& out, bool v, const Spec& spec);
bool TryAppendChar(std::string& out, char v, const Spec& spec);

template <class T>
concept HasMessage = requires(const T& v) {
  { v.Message() } -> std::convertible_to<std::string_view>;
};
// An error handle that may be empty (no failure).
template <class T>
concept HasOk = requires(const T& v) {
  { v.ok() } -> std::convertible_to<bool>;
};
template <class T>
concept HasCustomFormat = requires(std::string& out, const T& v, const Spec& s) { AppendFormatted(out, v, s); };
template <class T>
concept HasCustomTypeName = requires(const T& v) {
  { FormatTypeName(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline constexpr std::string_view kNil = "<nil>";

// True for values that print as "<nil>": a null pointer, an empty optional, an
// empty error handle.
template <class T>
bool IsNil(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return true;
  } else if constexpr (std::is_pointer_v<U>) {
    return v == nullptr;
  } else if constexpr (IsOptional<U>::value) {
    return !v.has_value();
  } else if constexpr (HasMessage<U> && HasOk<U>) {
    return v.ok();
  } else {
    return false;
  }
}

template <class T>
std::string_view TypeName(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasCustomTypeName<U>) {
    return FormatTypeName(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "int32";
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      // int plays the part of the platform-sized "int"; the others are named by size.
      if constexpr (std::is_same_v<U, int>) return "int";
      return sizeof(U) == 8 ? "int64" : sizeof(U) == 4 ? "int32" : sizeof(U) == 2 ? "int16" : "int8";
    } else {
      return sizeof(U) == 8 ? "uint64" : sizeof(U) == 4 ? "uint32" : sizeof(U) == 2 ? "uint16" : "uint8";
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return kNil;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return "string";
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsOptional<U>::value) {
    return v ? TypeName(*v) : kNil;
  } else if constexpr (HasMessage<U>) {
    return IsNil(v) ? kNil : "error";
  } else {
    return "unknown";
  }
}

// Appends v for spec; false when the type does not take spec's verb.
template <class T>
bool TryAppendValue(std::string& out, const T& v, const Spec& spec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasCustomFormat<U>) {
    AppendFormatted(out, v, spec);
    return true;
  } else if (IsNil(v)) {
    if (spec.verb != 'v') return false;
    out += kNil;
    return true;
  } else if constexpr (std::is_same_v<U, bool>) {
    return TryAppendBool(out, v, spec);
  } else if constexpr (std::is_same_v<U, char>) {
    return TryAppendChar(out, v, spec);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return TryAppendInt(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_integral_v<U>) {
    return TryAppendUint(out, static_cast<unsigned long long>(v), spec);
  } else if constexpr (std::is_floating_point_v<U>) {
    return TryAppendFloat(out, static_cast<double>(v), spec, sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return false;  // handled as nil above
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return TryAppendString(out, std::string_view(v), spec);
  } else if constexpr (IsDuration<U>::value) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
      return TryAppendString(out, DurationText(ns), Spec{.verb = spec.verb});
    }
    return TryAppendInt(out, static_cast<long long>(ns.count()), spec);
  } else if constexpr (IsOptional<U>::value) {
    return TryAppendValue(out, *v, spec);
  } else if constexpr (HasMessage<U>) {
    const std::string message(v.Message());
    if (spec.verb == 'v' && spec.sharp) {
      out.append(TypeName(v));
      out.push_back('(');
      AppendQuoted(out, message);
      out.push_back(')');
      return true;
    }
    if (spec.verb == 'w') return TryAppendString(out, message, Spec{.verb = 's'});
    return TryAppendString(out, message, spec);
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it AppendFormatted");
  }
}

template <class T>
void AppendValue(std::string& out, const T& v, const Spec& spec) {
  if (TryAppendValue(out, v, spec)) return;
  out += "%!";
  out.push_back(spec.verb);
  out.push_back('(');
  if (IsNil(v)) {
    out += kNil;
  } else {
    out.append(TypeName(v));
    out.push_back('=');
    TryAppendValue(out, v, Spec{});
  }
  out.push_back(')');
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  return Arg{&v,
             [](std::string& out, const void* p, const Spec& spec) { AppendValue(out, *static_cast<const T*>(p), spec); },
             [](const void* p) { return TypeName(*static_cast<const T*>(p)); },
             std::is_arithmetic_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char>};
}

void Render(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace detail

// Appends the rendering of format with args to out.
template <class... Args>
void Append(std::string& out, std::string_view format, const Args&... args) {
  const detail::Arg list[] = {detail::MakeArg(args)..., detail::Arg{nullptr, nullptr, nullptr, false}};
  detail::Render(out, format, std::span<const detail::Arg>(list, sizeof...(Args)));
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(Args));
  Append(out, format, args...);
  return out;
}

}  // namespace lib::format
