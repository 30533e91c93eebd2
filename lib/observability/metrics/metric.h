// The data model shared by the metrics registry and its collectors: metric
// descriptors, collected samples and the Collector interface that computed
// metrics (pool statistics and the like) implement.
//
// Thread-safe: Desc values are immutable after construction; a Collector's
// Describe and Collect may be called concurrently (implementations must allow it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::observability::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

std::string_view TypeName(MetricType type);  // "counter", "gauge", ...

using Labels = std::vector<std::pair<std::string, std::string>>;

// Joins the non-empty parts with "_"; empty when name is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Describes one metric family: its name, help, type, constant labels and the
// names of its variable labels. Invalid names are programming errors and throw
// std::invalid_argument.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, MetricType type, std::vector<std::string> variable_labels,
       Labels const_labels = {});

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  MetricType type() const { return type_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Sorted by label name.
  const Labels& const_labels() const { return const_labels_; }

  // Identity of the series this descriptor covers: name and constant label values.
  const std::string& id() const { return id_; }
  // Help and label names; descriptors of one name must agree on it.
  const std::string& dimensions() const { return dimensions_; }

  std::string String() const;

 private:
  std::string fq_name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> variable_labels_;
  Labels const_labels_;
  std::string id_;
  std::string dimensions_;
};

using DescPtr = std::shared_ptr<const Desc>;

struct Bucket {
  double upper_bound;
  uint64_t cumulative_count;
};

// One collected series.
struct Metric {
  DescPtr desc;
  // All labels of the series (constant and variable), sorted by name.
  Labels labels;
  double value = 0;  // counter, gauge, untyped
  // Histogram only: cumulative buckets without +Inf, the sum and the count.
  std::vector<Bucket> buckets;
  double sum = 0;
  uint64_t count = 0;
};

// A gathered family: every series of one name, series sorted by label values.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// A counter, gauge or untyped series with a fixed value, for collectors that
// compute their values at collection time. Throws std::invalid_argument when
// the number of label values differs from the descriptor's variable labels.
Metric ConstMetric(DescPtr desc, double value, const std::vector<std::string_view>& label_values = {});

// Computed metrics. Describe gives every descriptor the collector may
// produce (none makes it an unchecked collector); Collect appends the current
// series.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<DescPtr>& out) const = 0;
  virtual void Collect(std::vector<Metric>& out) const = 0;
};

namespace detail {
// The labels of a series: the descriptor's constant labels and the variable
// labels with their values, sorted by name.
Labels MakeLabels(const Desc& desc, const std::vector<std::string_view>& values);
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
}  // namespace detail

}  // namespace lib::observability::metrics
