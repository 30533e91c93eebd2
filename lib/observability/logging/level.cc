#include "lib/observability/logging/level.h"

#include <cctype>

#include "lib/format/format.h"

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

const Name* find(Level level) {
  for (const Name& n : kNames) {
    if (n.level == level) return &n;
  }
  return nullptr;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Level::String() const {
  if (const Name* n = find(*this)) return std::string(n->lower);
  return "Level(" + std::to_string(static_cast<int>(value_)) + ")";
}

lib::Error Level::UnmarshalText(std::string_view text) {
  auto [level, err] = ParseLevel(text);
  if (err) return err;
  *this = level;
  return {};
}

std::pair<Level, lib::Error> ParseLevel(std::string_view text) {
  if (text.empty()) return {InfoLevel, {}};
  if (equalFold(text, "warning")) return {WarnLevel, {}};
  for (const Name& n : kNames) {
    if (equalFold(text, n.lower)) return {n.level, {}};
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
