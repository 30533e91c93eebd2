// Quotas stored per name, looked up by a dimension filter, with the name's
// default quota (all dimension values "*") as the fallback.
// Thread-safe: lookups share a read lock; changes take the write lock.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/errors/result.h"
#include "lib/quota/quota_client.h"

namespace lib::quota {

using DimensionFilter = std::map<std::string, std::vector<std::string>>;

// Every filter name has the quota's value (empty when it lacks it) among the
// accepted ones.
bool Matches(const Quota& q, const DimensionFilter& filter);

class QuotaMap {
 public:
  Result<std::vector<Quota>> Get(const std::string& name, const DimensionFilter& filter) const;
  void Add(const std::string& name, Quota q);
  void Set(const std::string& name, std::vector<Quota> list);
  void Delete(const std::string& name);
  void DeleteMatches(const std::string& name, const DimensionFilter& filter);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<Quota>> quotas_;  // guarded by mu_
};

}  // namespace lib::quota
