// Log levels of the structured logger: a signed 8-bit value with the names
// "debug" (-1), "info" (0), "warn" (1), "error" (2), "dpanic" (3), "panic" (4)
// and "fatal" (5). No method of Logger writes at dpanic or panic.
// Thread-safe: Level is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/error.h"

namespace lib::observability::logging {

class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int8_t value) : value_(value) {}

  constexpr int8_t value() const { return value_; }
  constexpr auto operator<=>(const Level&) const = default;

  // The lower-case name; "Level(N)" for a value without one.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses text as ParseLevel does; on failure the level keeps its value.
  lib::Error UnmarshalText(std::string_view text);

 private:
  int8_t value_ = 0;
};

inline constexpr Level DebugLevel{-1};
inline constexpr Level InfoLevel{0};
inline constexpr Level WarnLevel{1};
inline constexpr Level ErrorLevel{2};
inline constexpr Level DPanicLevel{3};
inline constexpr Level PanicLevel{4};
inline constexpr Level FatalLevel{5};

// The level named by text, without regard to case: "debug", "info", "warn",
// "warning", "error", "dpanic", "panic", "fatal", and "" for info. Any other
// text gives info together with the failure `unrecognized level: "text"`.
std::pair<Level, lib::Error> ParseLevel(std::string_view text);

namespace detail {
// "DEBUG", "INFO", ...; "LEVEL(N)" for a value without a name.
std::string UpperName(Level level);
}  // namespace detail

}  // namespace lib::observability::logging
