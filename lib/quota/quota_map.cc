/*
 * Keeps the quotas of a name in insertion order and answers lookups by filtering that list. Get
 * copies its results under a shared lock, so callers never hold references into the map; the
 * changing methods take the lock exclusively.
 */
#include "lib/quota/quota_map.h"

#include <algorithm>
#include <mutex>

namespace lib::quota {
namespace {

// An empty dimension map counts as a default too, since all_of is true for an empty range.
bool IsDefault(const Quota& q) {
  if (!q.Dimensions) return true;
  return std::all_of(q.Dimensions->begin(), q.Dimensions->end(), [](const auto& kv) { return kv.second == "*"; });
}

}  // namespace

bool Matches(const Quota& q, const DimensionFilter& filter) {
  for (const auto& [name, accepted] : filter) {
    std::string value;
    if (q.Dimensions) {
      auto it = q.Dimensions->find(name);
      if (it != q.Dimensions->end()) value = it->second;
    }
    // An empty accepted list rejects any quota, while an empty filter never gets here and matches.
    if (std::find(accepted.begin(), accepted.end(), value) == accepted.end()) return false;
  }
  return true;
}

Result<std::vector<Quota>> QuotaMap::Get(const std::string& name, const DimensionFilter& filter) const {
  std::shared_lock l(mu_);
  auto it = quotas_.find(name);
  if (it == quotas_.end()) return std::vector<Quota>{};
  if (filter.empty()) return it->second;
  std::vector<Quota> out;
  for (const Quota& q : it->second) {
    if (Matches(q, filter)) out.push_back(q);
  }
  if (!out.empty()) return out;
  // Nothing matched, so the first default in insertion order is returned alone, even if there are
  // several.
  for (const Quota& q : it->second) {
    if (IsDefault(q)) return std::vector<Quota>{q};
  }
  return out;
}

void QuotaMap::Add(const std::string& name, Quota q) {
  std::unique_lock l(mu_);
  quotas_[name].push_back(std::move(q));
}

void QuotaMap::Set(const std::string& name, std::vector<Quota> list) {
  std::unique_lock l(mu_);
  quotas_[name] = std::move(list);
}

void QuotaMap::Delete(const std::string& name) {
  std::unique_lock l(mu_);
  quotas_.erase(name);
}

void QuotaMap::DeleteMatches(const std::string& name, const DimensionFilter& filter) {
  std::unique_lock l(mu_);
  auto it = quotas_.find(name);
  if (it == quotas_.end()) return;
  std::erase_if(it->second, [&](const Quota& q) { return Matches(q, filter); });
  // Drops the name once its list is empty, so no empty entries pile up.
  if (it->second.empty()) quotas_.erase(it);
}

}  // namespace lib::quota
