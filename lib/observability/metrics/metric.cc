/*
 * Describes metrics and assembles their label sets. A Desc validates its names once, when
 * constructed, and derives two strings from them: id_, which tells metrics apart, and dimensions_,
 * which captures the help text and label names. MakeLabels and ConstMetric then rely on an already
 * valid Desc and check only the number of values. Constant labels and finished label sets are kept
 * sorted by name, so the order in which they were given does not matter.
 */
#include "lib/observability/metrics/metric.h"

#include <algorithm>
#include <stdexcept>

namespace lib::observability::metrics {

// Without a default case a compiler can warn about a new enumerator that is not handled; values
// outside the enum end as "untyped".
std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// Empty parts add no underscore: "ambry", "" and "x_total" give "ambry_x_total". An empty name
// gives an empty result whatever the other parts are, and Desc refuses that.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace detail {

namespace {
// Compares ASCII ranges directly, so the result does not depend on the locale. The underscore
// counts as a letter here.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// A colon is allowed anywhere, a digit anywhere but first: "a1" passes and "1a" does not.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isAlpha(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// Stricter than for metric names: no colon, and no leading "__".
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isAlpha(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// Values are matched to the variable labels by position, so callers must keep the declared order.
// The result is sorted only after pairing: method, operation, code comes out as code, method,
// operation.
Labels MakeLabels(const Desc& desc, const std::vector<std::string_view>& values) {
  const auto& names = desc.variable_labels();
  if (values.size() != names.size()) {
    throw std::invalid_argument("inconsistent label cardinality for " + desc.fq_name() + ": expected " +
                                std::to_string(names.size()) + " label values but got " +
                                std::to_string(values.size()));
  }
  Labels labels = desc.const_labels();
  labels.reserve(labels.size() + names.size());
  for (size_t i = 0; i < names.size(); ++i) labels.emplace_back(names[i], std::string(values[i]));
  std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return labels;
}

}  // namespace detail

Desc::Desc(std::string fq_name, std::string help, MetricType type, std::vector<std::string> variable_labels,
           Labels const_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      type_(type),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)) {
  if (!detail::ValidMetricName(fq_name_)) throw std::invalid_argument("invalid metric name \"" + fq_name_ + "\"");
  // Sorted before id_ and dimensions_ are built, so the same constant labels in another order give
  // the same strings.
  std::sort(const_labels_.begin(), const_labels_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> all;
  for (const auto& [name, value] : const_labels_) all.push_back(name);
  all.insert(all.end(), variable_labels_.begin(), variable_labels_.end());
  for (const auto& name : all) {
    if (!detail::ValidLabelName(name)) {
      throw std::invalid_argument("invalid label name \"" + name + "\" of metric " + fq_name_);
    }
    // The label is refused only for histograms; other metric types may use it.
    if (type_ == MetricType::kHistogram && name == "le") {
      throw std::invalid_argument("label name \"le\" is reserved for histogram buckets of " + fq_name_);
    }
  }
  // Sorting brings equal names together, so adjacent_find also catches a name used both as a
  // constant and as a variable label.
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::invalid_argument("duplicate label names in metric " + fq_name_);
  }

  // '\xff' never occurs in valid UTF-8, so it separates parts unambiguously.
  id_ = fq_name_;
  // Only the values go in here, while the names go into dimensions_. Name "m" with constant label
  // zone="a" gives "m", the separator, then "a".
  for (const auto& [name, value] : const_labels_) {
    id_ += '\xff';
    id_ += value;
  }
  dimensions_ = help_;
  for (const auto& [name, value] : const_labels_) {
    dimensions_ += '\xff';
    dimensions_ += name;
  }
  std::vector<std::string> variable_sorted = variable_labels_;
  std::sort(variable_sorted.begin(), variable_sorted.end());
  // A different byte marks where the variable names begin, so a label that is constant in one
  // metric and variable in another gives different strings.
  dimensions_ += '\xfe';
  for (const auto& name : variable_sorted) {
    dimensions_ += '\xff';
    dimensions_ += name;
  }
}

// Meant for reading: quotes inside the help or the values are not escaped.
std::string Desc::String() const {
  std::string out = "Desc{fqName: \"" + fq_name_ + "\", help: \"" + help_ + "\", constLabels: {";
  for (size_t i = 0; i < const_labels_.size(); ++i) {
    if (i) out += ',';
    out += const_labels_[i].first + "=\"" + const_labels_[i].second + "\"";
  }
  out += "}, variableLabels: [";
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i) out += ' ';
    out += variable_labels_[i];
  }
  out += "]}";
  return out;
}

Metric ConstMetric(DescPtr desc, double value, const std::vector<std::string_view>& label_values) {
  Metric m;
  // The labels have to be built before desc is moved into the metric below, because the move
  // leaves it null.
  m.labels = detail::MakeLabels(*desc, label_values);
  m.value = value;
  m.desc = std::move(desc);
  return m;
}

}  // namespace lib::observability::metrics
