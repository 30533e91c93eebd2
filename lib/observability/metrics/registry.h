// The metrics registry: collectors are registered once and gathered into
// sorted families for exposition. Most code registers on the process-wide
// DefaultRegistry().
//
// Thread-safe: Register, MustRegister and Gather may be called concurrently.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/observability/metrics/metric.h"

namespace lib::observability::metrics {

// The failure of registering a collector whose descriptors are all taken by
// one already registered collector. `existing` is that collector.
class AlreadyRegisteredFailure : public errors::Failure {
 public:
  AlreadyRegisteredFailure(std::shared_ptr<Collector> existing, std::shared_ptr<Collector> fresh)
      : existing(std::move(existing)), fresh(std::move(fresh)) {}
  std::string Message() const override { return "duplicate metrics collector registration attempted"; }

  std::shared_ptr<Collector> existing;
  std::shared_ptr<Collector> fresh;
};

class Registry {
 public:
  // Refuses a collector that repeats a registered descriptor (same name and
  // constant label values), whose descriptors disagree in help or label names
  // with registered ones of the same name, or that repeats a descriptor of
  // its own. A collector describing nothing is accepted unchecked.
  Error Register(std::shared_ptr<Collector> collector);
  // Register, throwing std::logic_error on refusal (start-up code registers
  // each collector once, so a refusal is a programming error).
  void MustRegister(std::shared_ptr<Collector> collector);

  // Collects every collector: families sorted by name, series by label
  // values. Families without series are left out. Fails on inconsistent
  // collected data (two series with equal labels, series of one name that
  // disagree in type or help).
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;            // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Collector>> by_collector_id_;  // guarded by mu_
  std::unordered_map<std::string, bool> desc_ids_;                 // guarded by mu_
  std::unordered_map<std::string, std::string> dims_by_name_;      // guarded by mu_
};

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace lib::observability::metrics
