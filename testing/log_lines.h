// Test support: a log output that keeps every line a logger writes, to check
// log entries as parsed JSON objects.
// Thread-safe: loggers may write from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/observability/logging/logger.h"

namespace ambry::testing {

class LogLines : public lib::observability::logging::Writer {
 public:
  lib::Error Write(std::string_view data) override;

  std::vector<std::string> Lines() const;
  // Every line parsed; a line that is not a JSON document fails the test.
  std::vector<lib::json::Value> Entries() const;
  // The entries whose "message" is message.
  std::vector<lib::json::Value> WithMessage(std::string_view message) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace ambry::testing
