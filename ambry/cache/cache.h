// The lookup result cache interface: values stored under keys, handed out
// shared and never copied, and the null cache that stores nothing.
// Thread-safe: every implementation may be used by all request tasks at
// once; values are immutable once added.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "ambry/cache/key.h"

namespace ambry::cache {

class Value {
 public:
  virtual ~Value() = default;
  // Bytes the value holds.
  virtual size_t Size() const = 0;
  // What makes two values the same item (for records: owner and key); a
  // value whose identity is already under a key is not added there again.
  // Empty: no identity, always added.
  virtual std::string_view Identity() const { return {}; }
};

using ValuePtr = std::shared_ptr<const Value>;

class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Add(const Key& key, ValuePtr value) = 0;
  virtual void Delete(const Key& key) = 0;
  // The values under key in the order added, and whether key was present.
  virtual std::pair<std::vector<ValuePtr>, bool> Get(const Key& key) = 0;
};

// Stores nothing, never hits, touches no metric.
class NullCache final : public Cache {
 public:
  void Add(const Key&, ValuePtr) override {}
  void Delete(const Key&) override {}
  std::pair<std::vector<ValuePtr>, bool> Get(const Key&) override { return {{}, false}; }
};

}  // namespace ambry::cache
