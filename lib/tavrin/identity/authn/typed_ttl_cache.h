// An expiring map from text keys to values, with an optional copy function
// applied on the way in and on the way out (so no caller shares a stored
// value), and a runtime task that drops expired entries every cleanup
// period. Holds the validated tokens of local validation.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/runtime/runtime.h"
#include "lib/tavrin/identity/authn/algorithms.h"

namespace lib::tavrin::identity::authn {

template <class T>
class typedTTLCache {
 public:
  using CloneFunc = std::function<T(const T&)>;

  // A cleanup interval of zero or less means 60 s. The cleanup task runs on
  // rt until the cache is destroyed or rt stops.
  typedTTLCache(lib::runtime::Runtime& rt, std::chrono::nanoseconds cleanup_interval, CloneFunc clone = {})
      : rt_(rt), clone_(std::move(clone)) {
    if (cleanup_interval <= std::chrono::nanoseconds::zero()) cleanup_interval = defaultTypedTTLCacheCleanupInterval;
    sweeper_ = rt_.StartPeriodic("typedTTLCache cleanup", cleanup_interval, [this](const Context&) { sweep(); });
  }
  ~typedTTLCache() { sweeper_.Stop(); }
  typedTTLCache(const typedTTLCache&) = delete;
  typedTTLCache& operator=(const typedTTLCache&) = delete;

  // A copy of the value while now is not after its expiry; an expired entry
  // is removed.
  std::optional<T> Get(std::string_view key) {
    const lib::runtime::SteadyTime now = rt_.Now();
    {
      std::shared_lock lock(mu_);
      auto it = items_.find(std::string(key));
      if (it == items_.end()) return std::nullopt;
      if (now <= it->second.expire_at) return copy(it->second.value);
    }
    std::unique_lock lock(mu_);
    auto it = items_.find(std::string(key));
    if (it != items_.end() && now > it->second.expire_at) items_.erase(it);
    return std::nullopt;
  }

  // Stores a copy for ttl, replacing an earlier entry; a ttl of zero or
  // less stores nothing.
  void Set(std::string key, const T& value, std::chrono::nanoseconds ttl) {
    if (ttl <= std::chrono::nanoseconds::zero()) return;
    T stored = copy(value);
    const lib::runtime::SteadyTime expire_at = rt_.Now() + ttl;
    std::unique_lock lock(mu_);
    items_.insert_or_assign(std::move(key), Item{std::move(stored), expire_at});
  }

  void Purge() {
    std::unique_lock lock(mu_);
    items_.clear();
  }

  // Entries held, expired ones not yet removed included.
  size_t Len() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    T value;
    lib::runtime::SteadyTime expire_at;
  };

  T copy(const T& v) const { return clone_ ? clone_(v) : v; }

  void sweep() {
    const lib::runtime::SteadyTime now = rt_.Now();
    std::unique_lock lock(mu_);
    std::erase_if(items_, [now](const auto& kv) { return kv.second.expire_at < now; });
  }

  lib::runtime::Runtime& rt_;
  const CloneFunc clone_;  // set once
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Item> items_;  // guarded by mu_
  lib::runtime::Task sweeper_;
};

}  // namespace lib::tavrin::identity::authn
