/*
 * Admits collectors by the identities they describe and turns their samples into ordered families.
 * Registration compares ids and dimensions with tables filled by earlier registrations and changes
 * them only after the checks have passed, so a refusal leaves the registry as it was. Gathering
 * copies the collector list, collects, groups the samples by name and refuses inconsistent or
 * repeated series.
 */
#include "lib/observability/metrics/registry.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace lib::observability::metrics {

Error Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<DescPtr> descs;
  collector->Describe(descs);

  std::lock_guard lock(mu_);
  std::set<std::string> new_ids;
  std::unordered_map<std::string, std::string> new_dims;
  // Held back instead of returned at once, because the full set of ids must be known first. If one
  // registered collector has exactly this set, the caller gets AlreadyRegisteredFailure with that
  // collector; otherwise this error is returned.
  Error duplicate;
  for (const auto& desc : descs) {
    if (desc_ids_.count(desc->id()) && !duplicate) {
      duplicate = errors::New("descriptor " + desc->String() +
                              " already exists with the same fully-qualified name and const label values");
    }
    if (!new_ids.insert(desc->id()).second) {
      return errors::New("descriptor " + desc->String() +
                         " already exists with the same fully-qualified name and const label values");
    }
    auto known = dims_by_name_.find(desc->fq_name());
    if (known != dims_by_name_.end()) {
      if (known->second != desc->dimensions()) {
        return errors::New("a previously registered descriptor with the same fully-qualified name as " +
                           desc->String() + " has different label names or a different help string");
      }
      continue;
    }
    auto [it, fresh] = new_dims.emplace(desc->fq_name(), desc->dimensions());
    if (!fresh && it->second != desc->dimensions()) {
      return errors::New("descriptors reported by collector have inconsistent label names or help strings for the "
                         "same fully-qualified name, offending descriptor: " +
                         desc->String());
    }
  }

  // With no ids there is nothing to compare, so the same unchecked collector can be added twice;
  // its samples are still checked by Gather.
  if (new_ids.empty()) {  // unchecked collector
    collectors_.push_back(std::move(collector));
    return {};
  }
  std::string collector_id;
  // The set iterates in sorted order, so collectors that describe the same ids in a different
  // order get the same key. The separator marks where each id ends.
  for (const auto& id : new_ids) {
    collector_id += id;
    collector_id += '\xfd';
  }
  if (auto existing = by_collector_id_.find(collector_id); existing != by_collector_id_.end()) {
    return Error::Make<AlreadyRegisteredFailure>(existing->second, std::move(collector));
  }
  if (duplicate) return duplicate;

  for (const auto& id : new_ids) desc_ids_[id] = true;
  for (auto& [name, dims] : new_dims) dims_by_name_.emplace(name, std::move(dims));
  by_collector_id_.emplace(std::move(collector_id), collector);
  collectors_.push_back(std::move(collector));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
  if (Error err = Register(std::move(collector))) throw std::logic_error(err.Message());
}

namespace {
// Compares values position by position, and the first difference decides: ("200", "/b") comes
// before ("500", "/a"). On a tie the shorter list goes first.
bool lessByLabels(const Metric& a, const Metric& b) {
  size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
  }
  return a.labels.size() < b.labels.size();
}
}  // namespace

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // The lock covers only the copy. Collect runs without it, so a slow collector does not block
    // Register, and one that calls back into the registry does not deadlock. The shared pointers
    // keep the collectors alive meanwhile.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<Metric> collected;
  for (const auto& c : collectors) c->Collect(collected);

  // An ordered map, so the families come out sorted by name.
  std::map<std::string, MetricFamily> families;
  for (auto& m : collected) {
    const Desc& desc = *m.desc;
    auto [it, fresh] = families.try_emplace(desc.fq_name());
    MetricFamily& family = it->second;
    if (fresh) {
      family.name = desc.fq_name();
      family.help = desc.help();
      family.type = desc.type();
    } else if (family.type != desc.type() || family.help != desc.help()) {
      return errors::New("collected metric " + desc.fq_name() +
                         " has a type or help string inconsistent with the other metrics of its family");
    }
    family.metrics.push_back(std::move(m));
  }

  std::vector<MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, family] : families) {
    std::sort(family.metrics.begin(), family.metrics.end(), lessByLabels);
    for (size_t i = 1; i < family.metrics.size(); ++i) {
      if (family.metrics[i - 1].labels == family.metrics[i].labels) {
        return errors::New("collected metric " + name + " was collected before with the same label values");
      }
    }
    out.push_back(std::move(family));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never deleted, so code running during static destruction can still use it.
  static Registry* registry = new Registry();  // lives for the process
  return *registry;
}

}  // namespace lib::observability::metrics
