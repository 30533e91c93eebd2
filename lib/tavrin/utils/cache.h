// The identity library's response cache: answers, key lists and documents
// kept for a while under text keys (tokens, URLs). Keys are stored as their
// SHA-256 so long keys do not grow the store; values are copied in and
// handed out as shared read-only copies, so no caller can change a stored
// value. An entry past its expiry is absent on Get; expired entries are
// swept on Set at most once per cleanup interval.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/context/context.h"
#include "lib/observability/logging/context.h"
#include "lib/runtime/clock.h"

namespace lib::tavrin::utils {

inline constexpr std::chrono::seconds kCacheCleanupInterval{60};

// The stored form of a key: SHA-256 of its bytes, 64 upper-case hex digits.
std::string HashKey(std::string_view key);

template <class T>
struct CacheHit {
  std::shared_ptr<const T> value;
  std::chrono::nanoseconds remaining{0};  // 0 for an entry without expiry
};

template <class T>
class Cache {
 public:
  explicit Cache(std::shared_ptr<const runtime::Clock> clock = runtime::SystemClock()) : clock_(std::move(clock)) {}

  // Stores a copy of value for ttl; a ttl of 0 or less never expires.
  void Set(const Context& ctx, std::string_view key, const T& value, std::chrono::nanoseconds ttl) {
    auto copy = std::make_shared<const T>(value);
    const runtime::SteadyTime now = clock_->Now();
    observability::logging::From(ctx).Info("Set value to the cache", "expireIn", ttl, "now", clock_->WallNow());
    std::string hashed = HashKey(key);
    std::lock_guard lock(mu_);
    if (now - last_sweep_ >= kCacheCleanupInterval) sweepLocked(now);
    entries_[std::move(hashed)] = Entry{std::move(copy), ttl.count() > 0, ttl.count() > 0 ? now + ttl : now};
  }

  // The stored copy while it has not expired.
  std::optional<CacheHit<T>> Get(const Context& ctx, std::string_view key) const {
    const std::string hashed = HashKey(key);
    const runtime::SteadyTime now = clock_->Now();
    Entry entry;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(hashed);
      if (it == entries_.end()) return std::nullopt;
      entry = it->second;
    }
    if (entry.expires && now >= entry.expire_at) return std::nullopt;
    CacheHit<T> hit{entry.value, entry.expires ? entry.expire_at - now : std::chrono::nanoseconds(0)};
    const auto wall = clock_->WallNow();
    observability::logging::From(ctx).Info(
        "Found in cache", "expireAt",
        wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(hit.remaining), "expireIn",
        hit.remaining, "now", wall);
    return hit;
  }

  // Drops every entry.
  void Purge() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const T> value;
    bool expires = false;
    runtime::SteadyTime expire_at{};
  };

  void sweepLocked(runtime::SteadyTime now) {
    last_sweep_ = now;
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires && now >= kv.second.expire_at; });
  }

  std::shared_ptr<const runtime::Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  runtime::SteadyTime last_sweep_{};                // guarded by mu_
};

}  // namespace lib::tavrin::utils
