// Printf-style rendering of the system's message texts.
//
// Verbs: %s and %v (default text), %d (decimal integer), %q (double-quoted
// with backslash escapes), %#v (typed diagnostic notation), %T (type name),
// %w (a cause's message), %t (boolean), %c (character), %f with precision,
// %x, %% and explicit argument indexes ("%[4]s").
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
// (including valid multi-byte UTF-8) is kept, control characters and invalid
// bytes become \n, \t, \xNN and similar.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Go-style duration text such as "1.5s", "250ms", "1m30s".
std::string DurationText(std::chrono::nanoseconds d);

namespace detail {

struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value, const Spec& spec);
  std::string_view (*type_name)(const void* value);
};

void AppendString(std::string& out, std::string_view s, const Spec& spec);
void AppendInt(std::string& out, long long v, const Spec& spec);
void AppendUint(std::string& out, unsigned long long v, const Spec& spec);
void AppendFloat(std::string& out, double v, const Spec& spec);
void AppendBool(std::string& out, bool v, const Spec& spec);
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type_name);

template <class T>
concept HasMessage = requires(const T& v) {
  { v.Message() } -> std::convertible_to<std::string_view>;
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
      return sizeof(U) == 8 ? "int" : sizeof(U) == 4 ? "int32" : sizeof(U) == 2 ? "int16" : "int8";
    } else {
      return sizeof(U) == 8 ? "uint64" : sizeof(U) == 4 ? "uint32" : sizeof(U) == 2 ? "uint16" : "uint8";
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (HasMessage<U>) {
    return "error";
  } else {
    return "unknown";
  }
}

template <class T>
void AppendValue(std::string& out, const T& v, const Spec& spec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasCustomFormat<U>) {
    AppendFormatted(out, v, spec);
  } else if constexpr (std::is_same_v<U, bool>) {
    AppendBool(out, v, spec);
  } else if constexpr (std::is_same_v<U, char>) {
    if (spec.verb == 'c' || spec.verb == 's' || spec.verb == 'v') {
      out.push_back(v);
    } else {
      AppendInt(out, static_cast<unsigned char>(v), spec);
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, static_cast<unsigned long long>(v), spec);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloat(out, static_cast<double>(v), spec);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendString(out, std::string_view(v), spec);
  } else if constexpr (IsDuration<U>::value) {
    AppendString(out, DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v)), spec);
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      AppendValue(out, *v, spec);
    } else {
      out += "<nil>";
    }
  } else if constexpr (HasMessage<U>) {
    if (spec.sharp) {
      AppendBadVerb(out, spec, "error");
    }
    AppendString(out, std::string_view(v.Message()), Spec{.verb = spec.verb == 'q' ? 'q' : 's'});
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it AppendFormatted");
  }
}

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v,
             [](std::string& out, const void* p, const Spec& spec) { AppendValue(out, *static_cast<const T*>(p), spec); },
             [](const void* p) { return TypeName(*static_cast<const T*>(p)); }};
}

void Render(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace detail

// Appends the rendering of format with args to out.
template <class... Args>
void Append(std::string& out, std::string_view format, const Args&... args) {
  const detail::Arg list[] = {detail::MakeArg(args)..., detail::Arg{nullptr, nullptr, nullptr}};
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
