// The process-wide cache of compiled regular expressions (RE2: `\w` is an
// ASCII word character, `\s` is tab, line feed, form feed, carriage return
// or space, "$" anchors at the very end) through which the permission
// check compiles its patterns. An LRU of 2500 entries keyed by the pattern
// text; its hits, misses, evictions and sizes are metrics
// "tavrin_v11_client_cache_...".
// Thread-safe: all methods may be called concurrently; compiled
// expressions are immutable and shared by every caller.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/errors/result.h"
#include "lib/observability/metrics/vec.h"

namespace lib::tavrin::utils::regexpx {

using Regexp = std::shared_ptr<const re2::RE2>;

inline constexpr size_t kDefaultCacheSize = 2500;

// 64-bit FNV-1a of the pattern's bytes: where an entry is looked for.
uint64_t hashKey(std::string_view pattern);

class RegexpCache {
 public:
  using Hash = std::function<uint64_t(std::string_view)>;
  // capacity 0: every call compiles anew and nothing is kept.
  explicit RegexpCache(size_t capacity = kDefaultCacheSize, Hash hash = hashKey);

  // The cached expression of pattern, compiled on a miss; a pattern that
  // does not compile is an error, and nothing is cached or counted.
  Result<Regexp> Get(std::string_view pattern);

  // Registers the five metrics in the process-wide registry.
  void RegisterMetrics();

  double Hits() const { return hit_.Value(); }
  double Misses() const { return miss_.Value(); }
  double Evictions() const { return eviction_.Value(); }
  double LiveItems() const { return live_items_.Value(); }

 private:
  struct Entry {
    std::string pattern;
    uint64_t hash;
    Regexp re;
  };
  using List = std::list<Entry>;

  List::iterator findLocked(std::string_view pattern, uint64_t h);

  size_t capacity_;
  Hash hash_;
  std::shared_ptr<observability::metrics::CounterVec> hits_, misses_, evictions_;
  std::shared_ptr<observability::metrics::GaugeVec> live_, default_items_;
  // The families' only series, looked up once.
  observability::metrics::Counter &hit_, &miss_, &eviction_;
  observability::metrics::Gauge& live_items_;
  std::mutex mu_;
  List lru_;                                                        // guarded by mu_; most recent first
  std::unordered_map<uint64_t, std::vector<List::iterator>> index_;  // guarded by mu_
};

// The process-wide cache (metrics registered on first use).
RegexpCache& Default();

// Through the process-wide cache.
Result<Regexp> Compile(std::string_view pattern);
// Ends the process when pattern does not compile:
// "regexpx: MustCompile(`pattern`): <error>".
Regexp MustCompile(std::string_view pattern);
// Whether the expression of pattern matches anywhere in text.
Result<bool> MatchString(std::string_view pattern, std::string_view text);

}  // namespace lib::tavrin::utils::regexpx
