// The byte-bounded least-recently-used cache shared by all tenants: one
// budget for keys and values together, the least recently used entry
// evicted first. Metrics are counted per tenant on the collectors that
// existed when the cache was made.
// Thread-safe: one mutex guards the list, the map and the byte count; every
// operation, its metric updates and the eviction run with it held.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ambry/cache/cache.h"
#include "ambry/cache/cache_metrics.h"

namespace ambry::cache {

class LRU final : public Cache {
 public:
  // A capacity <= 0 evicts every entry right after it is added.
  explicit LRU(int64_t capacity);

  void Add(const Key& key, ValuePtr value) override;
  void Delete(const Key& key) override;
  std::pair<std::vector<ValuePtr>, bool> Get(const Key& key) override;

  // Bytes now accounted and the number of entries.
  int64_t SizeBytes() const;
  size_t Len() const;

 private:
  struct Entry {
    Key key;
    std::vector<ValuePtr> values;  // in the order added
    int64_t bytes = 0;             // key's size plus every value's
  };
  using List = std::list<Entry>;

  void remove(List::iterator it);
  void evictIfNeeded();

  // The collectors seen at construction; null ones are not updated.
  struct Metrics {
    std::shared_ptr<obs::GaugeVec> size, count;
    std::shared_ptr<obs::CounterVec> hits, misses, evictions;
  };
  const Metrics metrics_;
  const int64_t capacity_;

  mutable std::mutex mu_;
  List ll_;                                                   // guarded by mu_; front is most recent
  std::unordered_map<Key, List::iterator, KeyHash> cache_;    // guarded by mu_
  int64_t size_ = 0;                                          // guarded by mu_
};

std::unique_ptr<LRU> NewLRU(int64_t capacity);

}  // namespace ambry::cache
