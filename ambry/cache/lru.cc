/*
 * Keeps entries in a list ordered by use, with a map from key to list position, so finding an
 * entry needs no walk over the list. Add and Get move the entry they touch to the front; Add then
 * evicts from the back until the byte total fits. Delete and eviction share remove, which takes
 * back the bytes and gauges that Add raised. The private helpers take no lock and rely on the
 * caller holding mu_.
 */
#include "ambry/cache/lru.h"

namespace ambry::cache {

LRU::LRU(int64_t capacity)
    : metrics_{CacheSize, CacheCount, CacheHits, CacheMisses, CacheEvictions}, capacity_(capacity) {
  if (CacheMaxSize) CacheMaxSize->WithLabelValues({}).Set(static_cast<double>(capacity));
}

std::unique_ptr<LRU> NewLRU(int64_t capacity) { return std::make_unique<LRU>(capacity); }

void LRU::Add(const Key& key, ValuePtr value) {
  if (!value) return;
  std::lock_guard lock(mu_);
  int64_t added = static_cast<int64_t>(value->Size());
  if (auto found = cache_.find(key); found != cache_.end()) {
    ll_.splice(ll_.begin(), ll_, found->second);
    Entry& e = *found->second;
    // Two lookups that missed the same row at once both add what they found.
    if (const std::string_view id = value->Identity(); !id.empty()) {
      for (const ValuePtr& v : e.values) {
        // A duplicate has still made the entry most recent, but leaves bytes and metrics alone.
        if (v->Identity() == id) return;
      }
    }
    e.values.push_back(std::move(value));
    e.bytes += added;
  } else {
    // The key is charged once, with its first value: a 4-byte key with values of 10 and 20 bytes
    // adds 14, then 20.
    added += static_cast<int64_t>(key.Size());
    ll_.push_front(Entry{key, {std::move(value)}, added});
    cache_.emplace(key, ll_.begin());
  }
  // Raised before eviction, because remove may take away this very entry and lower the gauges
  // again.
  if (metrics_.count) metrics_.count->WithLabelValues({key.Tenant}).Inc();
  if (metrics_.size) metrics_.size->WithLabelValues({key.Tenant}).Add(static_cast<double>(added));
  size_ += added;
  evictIfNeeded();
}

std::pair<std::vector<ValuePtr>, bool> LRU::Get(const Key& key) {
  std::lock_guard lock(mu_);
  auto found = cache_.find(key);
  if (found == cache_.end()) {
    if (metrics_.misses) metrics_.misses->WithLabelValues({key.Tenant}).Inc();
    return {{}, false};
  }
  if (metrics_.hits) metrics_.hits->WithLabelValues({key.Tenant}).Inc();
  ll_.splice(ll_.begin(), ll_, found->second);
  // A copy of the handles: the entry may grow once the lock is released.
  return {found->second->values, true};
}

void LRU::Delete(const Key& key) {
  std::lock_guard lock(mu_);
  if (auto found = cache_.find(key); found != cache_.end()) remove(found->second);
}

int64_t LRU::SizeBytes() const {
  std::lock_guard lock(mu_);
  return size_;
}

size_t LRU::Len() const {
  std::lock_guard lock(mu_);
  return ll_.size();
}

void LRU::remove(List::iterator it) {
  const std::string& tenant = it->key.Tenant;
  if (metrics_.size) metrics_.size->WithLabelValues({tenant}).Sub(static_cast<double>(it->bytes));
  // The count follows the values, as Add raises it once per value.
  if (metrics_.count) metrics_.count->WithLabelValues({tenant}).Sub(static_cast<double>(it->values.size()));
  size_ -= it->bytes;
  // The map goes first: it->key lives in the list node that the next line destroys.
  cache_.erase(it->key);
  ll_.erase(it);
}

void LRU::evictIfNeeded() {
  // The empty check ends the loop for a negative capacity, where even a size of 0 is too large.
  while (size_ > capacity_ && !ll_.empty()) {
    auto last = std::prev(ll_.end());
    if (metrics_.evictions) metrics_.evictions->WithLabelValues({last->key.Tenant}).Inc();
    remove(last);
  }
}

}  // namespace ambry::cache
