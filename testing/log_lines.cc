/*
 * Splits written text into lines and keeps them in memory until Clear. WithMessage filters
 * Entries, which parses the copy that Lines returns, so the lock is not held while parsing.
 */
#include "testing/log_lines.h"

#include <gtest/gtest.h>

namespace ambry::testing {

lib::Error LogLines::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    // Empty lines are dropped: "a\n\nb" stores "a" and "b". Text without a final newline is stored
    // as a line too, so an entry split over two writes would become two lines.
    if (nl > start) lines_.emplace_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return {};
}

std::vector<std::string> LogLines::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<lib::json::Value> LogLines::Entries() const {
  std::vector<lib::json::Value> out;
  for (const std::string& line : Lines()) {
    lib::Result<lib::json::Value> v = lib::json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<lib::json::Value> LogLines::WithMessage(std::string_view message) const {
  std::vector<lib::json::Value> out;
  for (lib::json::Value& e : Entries()) {
    const lib::json::Value* m = e.Find("message");
    if (m != nullptr && m->is_string() && m->as_string() == message) out.push_back(std::move(e));
  }
  return out;
}

void LogLines::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace ambry::testing
