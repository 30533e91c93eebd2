// Test helper: a logger whose lines are kept in memory, to check what the
// database layer logs. Thread-safe: lines are appended under a lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "testing/log_lines.h"

namespace ambry::testing {

class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<LogLines>()) {
    logger_ = lib::observability::logging::NewWithOutput("test", writer_);
    logger_.SetLevel(lib::observability::logging::DebugLevel);
  }

  const lib::observability::logging::Logger& logger() const { return logger_; }
  lib::Context context(const lib::Context& parent = lib::Context()) const {
    return lib::observability::logging::NewContext(parent, logger_);
  }

  // The entries written so far, parsed.
  std::vector<lib::json::Value> entries() const { return writer_->Entries(); }
  // Entries with this message.
  std::vector<lib::json::Value> withMessage(std::string_view message) const {
    std::vector<lib::json::Value> out;
    for (auto& e : entries()) {
      if (text(e, "message") == message) out.push_back(std::move(e));
    }
    return out;
  }
  size_t count(std::string_view message) const { return withMessage(message).size(); }

  // The text of a string member, or "" when it is absent or not a string.
  static std::string text(const lib::json::Value& entry, std::string_view key) {
    const lib::json::Value* v = entry.Find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  }
  // The JSON text of a member, or "" when absent.
  static std::string raw(const lib::json::Value& entry, std::string_view key) {
    const lib::json::Value* v = entry.Find(key);
    return v != nullptr ? lib::json::Serialize(*v) : std::string();
  }

 private:
  std::shared_ptr<LogLines> writer_;
  lib::observability::logging::Logger logger_;
};

}  // namespace ambry::testing
