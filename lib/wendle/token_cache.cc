/*
 * Holds tokens in a map under one mutex and judges expiry by the runtime's steady clock. Get stops
 * returning a token the moment it expires; its memory is freed later, by the sweep that the
 * constructor registers as a periodic task, or by a Set on the same key.
 */
#include "lib/wendle/token_cache.h"

namespace lib::wendle {

TokenCache::TokenCache(runtime::Runtime& rt, std::chrono::nanoseconds sweep_interval) : rt_(rt) {
  rt_.StartPeriodic("token cache sweep", sweep_interval, [this](const lib::Context&) { sweep(); });
}

void TokenCache::Set(const std::string& key, std::string token, std::chrono::nanoseconds lifetime) {
  Entry e{std::move(token), std::nullopt};
  if (lifetime > std::chrono::nanoseconds::zero()) e.expiry = runtime::AddSaturating(rt_.Now(), lifetime);
  std::lock_guard lock(mu_);
  storage_[key] = std::move(e);
}

TokenCache::Hit TokenCache::Get(const std::string& key) const {
  const runtime::SteadyTime now = rt_.Now();
  std::lock_guard lock(mu_);
  auto it = storage_.find(key);
  if (it == storage_.end() || it->second.token.empty()) return {};
  if (!it->second.expiry) return {it->second.token, std::chrono::nanoseconds::min(), true};
  // At exactly the expiry instant the entry already counts as gone, the same test the sweep uses.
  if (*it->second.expiry <= now) return {};
  return {it->second.token, *it->second.expiry - now, true};
}

size_t TokenCache::Size() const {
  std::lock_guard lock(mu_);
  return storage_.size();
}

void TokenCache::sweep() {
  const runtime::SteadyTime now = rt_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(storage_, [&](const auto& kv) { return kv.second.expiry && *kv.second.expiry <= now; });
}

}  // namespace lib::wendle
