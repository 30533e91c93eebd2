/*
 * Supplies the non-template half of the metric families: updates of counter and histogram
 * children, checks on label values, and the constructors. A lookup in Family first compares the
 * number of values with the descriptor, then asks BuildKey for a map key; when a value is not
 * valid UTF-8, it cleans the values with SanitizeUtf8 and looks up again. HistogramVec keeps the
 * checked bounds, and its children refer to them instead of copying them.
 */
#include "lib/observability/metrics/vec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "lib/format/utf8.h"

namespace lib::observability::metrics {

const std::vector<double>& DefBuckets() {
  static const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

void Counter::Add(double delta) {
  if (delta < 0) throw std::invalid_argument("counter cannot decrease in value");
  value_.Add(delta);
}

Histogram::Histogram(const std::vector<double>& upper_bounds)
    : bounds_(upper_bounds), counts_(new std::atomic<uint64_t>[upper_bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // lower_bound finds the first bound not below v, so bounds are inclusive: with bounds 1 and 2,
  // the value 1 goes to slot 0, 1.5 to slot 1 and 3 to slot 2. NaN compares false with any bound
  // and would otherwise land in slot 0.
  size_t i = std::isnan(v) ? bounds_.size()
                           : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
}

void Histogram::Snapshot(std::vector<Bucket>& buckets, double& sum, uint64_t& count) const {
  buckets.clear();
  buckets.reserve(bounds_.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Slots hold separate counts: with 2, 3 and 1 in them, the buckets read 2 and 5 and the count
    // is 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    buckets.push_back(Bucket{bounds_[i], cumulative});
  }
  // The count is the +Inf bucket, so the two always agree.
  count = cumulative + counts_[bounds_.size()].load(std::memory_order_relaxed);
  sum = sum_.Load();
}

namespace detail {

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = lib::format::Utf8SequenceLength(s, i);
    if (n == 0) {
      // Skips one byte at a time, so a run of bad bytes gives one U+FFFD for each of them.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool BuildKey(std::span<const std::string_view> values, char* buf, size_t cap, std::string_view& key,
              std::string& spill) {
  size_t total = 0;
  for (auto v : values) {
    if (!lib::format::IsValidUtf8(v)) return false;
    // One extra byte per value for the terminator, which keeps tuples apart: ("a", "bc") and
    // ("ab", "c") both need 5 bytes but give different keys.
    total += v.size() + 1;
  }
  char* out = buf;
  if (total > cap) {
    spill.resize(total);
    out = spill.data();
  }
  size_t pos = 0;
  for (auto v : values) {
    std::memcpy(out + pos, v.data(), v.size());
    pos += v.size();
    out[pos++] = '\xff';  // never part of valid UTF-8
  }
  // The key is a view into buf or spill, so it must not outlive them or be used after either
  // changes.
  key = std::string_view(out, pos);
  return true;
}

void CheckCardinality(const Desc& desc, size_t n) {
  if (n != desc.variable_labels().size()) {
    throw std::invalid_argument("inconsistent label cardinality for " + desc.fq_name() + ": expected " +
                                std::to_string(desc.variable_labels().size()) + " label values but got " +
                                std::to_string(n));
  }
}

}  // namespace detail

namespace {
DescPtr makeDesc(const Opts& opts, MetricType type, std::vector<std::string> labels) {
  return std::make_shared<const Desc>(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, type,
                                      std::move(labels), opts.const_labels);
}

std::vector<double> checkedBuckets(const std::vector<double>& given) {
  std::vector<double> b = given.empty() ? DefBuckets() : given;
  // Histogram has its own slot for +Inf, so {1, 2, +Inf} is stored as {1, 2}.
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::isnan(b[i]) || (i > 0 && !(b[i - 1] < b[i]))) {
      throw std::invalid_argument("histogram buckets must be in increasing order");
    }
  }
  return b;
}
}  // namespace

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : Family(makeDesc(opts, MetricType::kCounter, std::move(label_names))) {}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : Family(makeDesc(opts, MetricType::kGauge, std::move(label_names))) {}

HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : Family(makeDesc(opts, MetricType::kHistogram, std::move(label_names))), bounds_(checkedBuckets(opts.buckets)) {}

}  // namespace lib::observability::metrics
