// LimiterRegistry: a map from text key to limiter that is filled on first use
// and never emptied, for the per-tenant limiters the record store consults on
// every request. Lookups take no lock: entries are linked into fixed hash
// chains by compare-and-set and stay until the registry is destroyed, so a
// found limiter may be used without holding anything.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ambry {

template <class L>
class LimiterRegistry {
 public:
  LimiterRegistry() = default;
  LimiterRegistry(const LimiterRegistry&) = delete;
  LimiterRegistry& operator=(const LimiterRegistry&) = delete;
  ~LimiterRegistry() {
    for (std::atomic<Node*>& head : heads_) {
      for (Node* n = head.load(std::memory_order_acquire); n != nullptr;) {
        Node* next = n->next;
        delete n;
        n = next;
      }
    }
  }

  // The limiter stored under key, or nullptr.
  L* Find(std::string_view key) const {
    return find(heads_[slot(key)].load(std::memory_order_acquire), nullptr, key);
  }

  // The limiter stored under key. When there is none, make() builds one;
  // when another caller stores one under the same key first, that one is
  // returned and the one built here is dropped.
  template <class Make>
  L& GetOrCreate(std::string_view key, const Make& make) {
    std::atomic<Node*>& head = heads_[slot(key)];
    Node* seen = head.load(std::memory_order_acquire);
    if (L* found = find(seen, nullptr, key)) return *found;
    auto node = std::make_unique<Node>(std::string(key), make());
    for (;;) {
      node->next = seen;
      Node* expected = seen;
      if (head.compare_exchange_weak(expected, node.get(), std::memory_order_release, std::memory_order_acquire)) {
        return *node.release()->value;
      }
      // Only entries in front of the ones already searched are new.
      if (L* found = find(expected, seen, key)) return *found;
      seen = expected;
    }
  }

 private:
  struct Node {
    Node(std::string k, std::unique_ptr<L> v) : key(std::move(k)), value(std::move(v)) {}
    const std::string key;
    const std::unique_ptr<L> value;
    Node* next = nullptr;  // set before the node is published, then fixed
  };

  static constexpr size_t kSlots = 1024;

  static size_t slot(std::string_view key) { return std::hash<std::string_view>{}(key) % kSlots; }

  // Searches the chain from `from` up to (not including) `until`.
  static L* find(const Node* from, const Node* until, std::string_view key) {
    for (const Node* n = from; n != until && n != nullptr; n = n->next) {
      if (n->key == key) return n->value.get();
    }
    return nullptr;
  }

  std::array<std::atomic<Node*>, kSlots> heads_{};
};

}  // namespace ambry
