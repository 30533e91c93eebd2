/*
 * Converts levels to text and back through one table of names. String and UpperName look up by
 * value and fall back to a numbered form, while ParseLevel searches the lower-case names without
 * regard to case.
 */
#include "lib/observability/logging/level.h"

#include <string>

#include "lib/format/format.h"
#include "lib/http/headers.h"

namespace lib::observability::logging {

namespace {

struct Name {
  Level level;
  std::string_view lower;
  std::string_view upper;
};

constexpr Name kNames[] = {
    {DebugLevel, "debug", "DEBUG"},   {InfoLevel, "info", "INFO"},    {WarnLevel, "warn", "WARN"},
    {ErrorLevel, "error", "ERROR"},   {DPanicLevel, "dpanic", "DPANIC"}, {PanicLevel, "panic", "PANIC"},
    {FatalLevel, "fatal", "FATAL"},
};

// Null for a value outside the table, such as Level(6); callers must test for it.
const Name* find(Level level) {
  for (const Name& n : kNames) {
    if (n.level == level) return &n;
  }
  return nullptr;
}

}  // namespace

std::string Level::String() const {
  if (const Name* n = find(*this)) return std::string(n->lower);
  return "Level(" + std::to_string(static_cast<int>(value_)) + ")";
}

lib::Error Level::UnmarshalText(std::string_view text) {
  auto [level, err] = ParseLevel(text);
  // Returning before the assignment keeps the old value, since ParseLevel gives info along with
  // its failure.
  if (err) return err;
  *this = level;
  return {};
}

std::pair<Level, lib::Error> ParseLevel(std::string_view text) {
  if (text.empty()) return {InfoLevel, {}};
  // This alias stays out of the table, so WarnLevel still prints as "warn".
  if (lib::http::EqualFold(text, "warning")) return {WarnLevel, {}};
  for (const Name& n : kNames) {
    if (lib::http::EqualFold(text, n.lower)) return {n.level, {}};
  }
  return {InfoLevel, lib::errors::New("unrecognized level: " + lib::format::Quote(text))};
}

namespace detail {

std::string UpperName(Level level) {
  if (const Name* n = find(level)) return std::string(n->upper);
  return "LEVEL(" + std::to_string(static_cast<int>(level.value())) + ")";
}

}  // namespace detail

}  // namespace lib::observability::logging
