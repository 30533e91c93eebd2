// Counter, gauge and histogram families. A family has fixed label names and
// one child series per tuple of label values, made on first use and kept for
// the life of the family.
//
// Hot-path use: look the child up once (WithLabelValues takes a shared lock
// on the family's child map, an exclusive one only to add a child) and update
// the child, which takes no lock (atomic updates). Children never move, so
// references returned by WithLabelValues stay valid while the family lives.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/observability/metrics/metric.h"

namespace lib::observability::metrics {

struct Opts {
  std::string ns = {};  // namespace
  std::string subsystem = {};
  std::string name = {};
  std::string help = {};
  Labels const_labels = {};
};

struct HistogramOpts : Opts {
  // Upper bounds, strictly increasing; empty means DefBuckets(). A trailing
  // +Inf is implied and may be left out.
  std::vector<double> buckets = {};
};

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 (seconds).
const std::vector<double>& DefBuckets();

namespace detail {
// A double kept as its bit pattern so it can be updated with compare-and-swap.
class AtomicDouble {
 public:
  double Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void Store(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void Add(double delta) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                        std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<uint64_t> bits_{std::bit_cast<uint64_t>(0.0)};
};
}  // namespace detail

class Counter {
 public:
  void Inc() { value_.Add(1); }
  // Throws std::invalid_argument for a negative delta: counters only grow.
  void Add(double delta);
  double Value() const { return value_.Load(); }

 private:
  detail::AtomicDouble value_;
};

class Gauge {
 public:
  void Set(double v) { value_.Store(v); }
  void Inc() { value_.Add(1); }
  void Dec() { value_.Add(-1); }
  void Add(double delta) { value_.Add(delta); }
  void Sub(double delta) { value_.Add(-delta); }
  double Value() const { return value_.Load(); }

 private:
  detail::AtomicDouble value_;
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& upper_bounds);
  // NaN and values above the last bound land in the +Inf bucket.
  void Observe(double v);
  // Cumulative buckets (without +Inf), sum and count.
  void Snapshot(std::vector<Bucket>& buckets, double& sum, uint64_t& count) const;

 private:
  const std::vector<double>& bounds_;  // owned by the family
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  detail::AtomicDouble sum_;
};

namespace detail {

// The child map of a family, keyed by the label values.
template <class Child>
class Family : public Collector {
 public:
  const DescPtr& desc() const { return desc_; }

  Child& WithLabelValues(std::initializer_list<std::string_view> values) {
    return lookup(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Child& WithLabelValues(std::span<const std::string_view> values) { return lookup(values); }
  Child& WithLabelValues(const std::vector<std::string>& values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return lookup(views);
  }

  void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) const override {
    std::shared_lock lock(mu_);
    for (const auto& [key, entry] : children_) {
      Metric m;
      std::vector<std::string_view> views(entry->values.begin(), entry->values.end());
      m.labels = MakeLabels(*desc_, views);
      m.desc = desc_;
      write(entry->child, m);
      out.push_back(std::move(m));
    }
  }

 protected:
  explicit Family(DescPtr desc) : desc_(std::move(desc)) {}
  virtual std::unique_ptr<Child> newChild() const = 0;
  virtual void write(const Child& child, Metric& m) const = 0;

 private:
  struct Entry {
    std::vector<std::string> values;
    Child& child;
    std::unique_ptr<Child> owned;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Child& lookup(std::span<const std::string_view> values);
  Child& insert(std::string key, std::span<const std::string_view> values);

  DescPtr desc_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>> children_;  // guarded by mu_
};

// Builds the child key into buf (or spill when it does not fit); false when
// a value is not valid UTF-8.
bool BuildKey(std::span<const std::string_view> values, char* buf, size_t cap, std::string_view& key,
              std::string& spill);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
void CheckCardinality(const Desc& desc, size_t n);

template <class Child>
Child& Family<Child>::lookup(std::span<const std::string_view> values) {
  CheckCardinality(*desc_, values.size());
  char buf[256];
  std::string spill;
  std::string_view key;
  if (!BuildKey(values, buf, sizeof buf, key, spill)) {
    std::vector<std::string> clean;
    for (auto v : values) clean.push_back(SanitizeUtf8(v));
    std::vector<std::string_view> views(clean.begin(), clean.end());
    return lookup(views);
  }
  {
    std::shared_lock lock(mu_);
    auto it = children_.find(key);
    if (it != children_.end()) return it->second->child;
  }
  return insert(std::string(key), values);
}

template <class Child>
Child& Family<Child>::insert(std::string key, std::span<const std::string_view> values) {
  std::unique_lock lock(mu_);
  auto it = children_.find(key);
  if (it != children_.end()) return it->second->child;
  auto owned = newChild();
  Child& child = *owned;
  auto entry = std::unique_ptr<Entry>(new Entry{std::vector<std::string>(values.begin(), values.end()), child,
                                                std::move(owned)});
  children_.emplace(std::move(key), std::move(entry));
  return child;
}

}  // namespace detail

class CounterVec : public detail::Family<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);

 protected:
  std::unique_ptr<Counter> newChild() const override { return std::make_unique<Counter>(); }
  void write(const Counter& c, Metric& m) const override { m.value = c.Value(); }
};

class GaugeVec : public detail::Family<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);

 protected:
  std::unique_ptr<Gauge> newChild() const override { return std::make_unique<Gauge>(); }
  void write(const Gauge& g, Metric& m) const override { m.value = g.Value(); }
};

class HistogramVec : public detail::Family<Histogram> {
 public:
  // Throws std::invalid_argument when the buckets are not strictly increasing.
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);
  const std::vector<double>& buckets() const { return bounds_; }

 protected:
  std::unique_ptr<Histogram> newChild() const override { return std::make_unique<Histogram>(bounds_); }
  void write(const Histogram& h, Metric& m) const override { h.Snapshot(m.buckets, m.sum, m.count); }

 private:
  std::vector<double> bounds_;
};

}  // namespace lib::observability::metrics
