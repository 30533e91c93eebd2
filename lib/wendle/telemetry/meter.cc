/*
 * Keeps running integer sums in a provider and routes counter additions to whichever provider is
 * installed globally. One mutex guards the global pointer and another guards each provider's sums,
 * and they are taken one after the other, never nested.
 */
#include "lib/wendle/telemetry/meter.h"

#include <atomic>

#include "lib/errors/error.h"

namespace lib::wendle::telemetry {

namespace {

std::mutex globalMu;
std::shared_ptr<MeterProvider>& globalProvider() {
  static auto* p = new std::shared_ptr<MeterProvider>();  // guarded by globalMu; never destroyed
  return *p;
}

}  // namespace

void MeterProvider::Add(const std::string& meter, const std::string& name, const std::string& description,
                        int64_t value, const Attributes& attrs) {
  std::lock_guard lock(mu_);
  // Indexing creates a missing meter, counter or point with a zero sum, so the first addition
  // needs no registration. The latest description replaces the earlier one.
  Sum& s = meters_[meter][name];
  s.description = description;
  s.points[attrs] += value;
}

ResourceMetrics MeterProvider::Collect(int64_t nowUnixNanos) const {
  ResourceMetrics out;
  out.resource = resource_;
  // The lock covers the whole copy, so a snapshot never mixes states from before and after an
  // addition. Sums are not reset, which keeps them cumulative.
  std::lock_guard lock(mu_);
  for (const auto& [meter, sums] : meters_) {
    ScopeMetrics scope{meter, {}};
    for (const auto& [name, sum] : sums) {
      Metric m{name, sum.description, "", start_, nowUnixNanos, {}};
      for (const auto& [attrs, v] : sum.points) m.points.push_back({attrs, v});
      scope.metrics.push_back(std::move(m));
    }
    out.scopes.push_back(std::move(scope));
  }
  return out;
}

void SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lock(globalMu);
  globalProvider() = std::move(provider);
}

std::shared_ptr<MeterProvider> GetMeterProvider() {
  std::lock_guard lock(globalMu);
  return globalProvider();
}

void Int64Counter::Add(int64_t value, const Attributes& attrs) const {
  // The local shared pointer keeps the provider alive through the addition even if another thread
  // replaces it meanwhile.
  if (std::shared_ptr<MeterProvider> p = GetMeterProvider()) p->Add(meter_, name_, description_, value, attrs);
}

lib::Result<Int64Counter> NewInt64Counter(std::string meter, std::string name, std::string description) {
  if (name.empty()) return lib::errors::New("invalid instrument name: empty");
  return Int64Counter(std::move(meter), std::move(name), std::move(description));
}

}  // namespace lib::wendle::telemetry
