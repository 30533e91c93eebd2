// Counters on the process-wide meter provider. A counter made before a
// provider is set records into whichever provider is set when it is added
// to; with none set, additions are dropped. The provider keeps cumulative
// sums per meter, counter and attribute set, which its reader collects.
// Thread-safe: all functions and methods may be called concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/errors/result.h"
#include "lib/wendle/telemetry/export.h"

namespace lib::wendle::telemetry {

class MeterProvider {
 public:
  explicit MeterProvider(std::shared_ptr<const Resource> resource, int64_t startUnixNanos = 0)
      : resource_(std::move(resource)), start_(startUnixNanos) {}

  void Add(const std::string& meter, const std::string& name, const std::string& description, int64_t value,
           const Attributes& attrs);
  ResourceMetrics Collect(int64_t nowUnixNanos) const;

 private:
  struct Sum {
    std::string description;
    std::map<Attributes, int64_t> points;
  };
  const std::shared_ptr<const Resource> resource_;
  const int64_t start_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Sum>> meters_;  // guarded by mu_
};

void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
std::shared_ptr<MeterProvider> GetMeterProvider();

class Int64Counter {
 public:
  Int64Counter(std::string meter, std::string name, std::string description)
      : meter_(std::move(meter)), name_(std::move(name)), description_(std::move(description)) {}
  void Add(int64_t value, const Attributes& attrs) const;

 private:
  std::string meter_, name_, description_;
};

// An empty name is refused.
lib::Result<Int64Counter> NewInt64Counter(std::string meter, std::string name, std::string description);

}  // namespace lib::wendle::telemetry
