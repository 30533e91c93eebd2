// Test helper of the logging tests: a Writer that keeps what a logger writes
// and gives it back as one parsed JSON object per line.
// Thread-safe: writes may come from several threads.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "lib/observability/logging/logger.h"

namespace lib::observability::logging {

class EntriesWriter : public Writer {
 public:
  lib::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return {};
  }
  // Every line parsed as a JSON object.
  std::vector<lib::json::Value> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<lib::json::Value> out;
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      Result<lib::json::Value> v = lib::json::Parse(std::string_view(text_).substr(start, nl - start));
      EXPECT_TRUE(v.ok()) << text_.substr(start, nl - start);
      if (v.ok()) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace lib::observability::logging
