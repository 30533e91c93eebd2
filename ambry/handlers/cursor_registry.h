// A cursor registry (export_cursors.h, input_lookup_cursors.h): the open
// entries by key, the runtime clock their expiry
// runs on and the cursor budget their places come from. An Entry has
// key() and close(ctx); it removes itself with CompareAndDelete when it
// closes or expires.
// Thread-safe: the map is locked; entries are closed outside the lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ambry/handlers/cursor_slots.h"
#include "ambry/handlers/one_shot_timer.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/clock.h"

namespace ambry::handlers {

template <class Key, class Entry>
class CursorRegistry {
 public:
  explicit CursorRegistry(std::shared_ptr<const lib::runtime::Clock> clock = lib::runtime::SystemClock(),
                          std::shared_ptr<CursorSlots> slots = DefaultCursorSlots())
      : clock_(std::move(clock)), slots_(std::move(slots)) {}
  // Closes every entry (CloseAll).
  ~CursorRegistry() { CloseAll(); }
  CursorRegistry(const CursorRegistry&) = delete;
  CursorRegistry& operator=(const CursorRegistry&) = delete;

  std::shared_ptr<Entry> Find(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }

  // Stores e under its key and closes the entry it replaces, so a replaced
  // cursor does not keep its transaction.
  void Store(const std::shared_ptr<Entry>& e) {
    std::shared_ptr<Entry> replaced;
    {
      std::lock_guard lock(mu_);
      replaced = std::exchange(entries_[e->key()], e);
    }
    if (replaced && replaced != e) (void)replaced->close(lib::Context());
  }

  // Removes the key while it still maps to e.
  void CompareAndDelete(const Key& key, const Entry* e) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.get() == e) entries_.erase(it);
  }

  // Closes whatever entry the key maps to; no entry is no error.
  lib::Error Close(const lib::Context& ctx, const Key& key) {
    std::shared_ptr<Entry> e = Find(key);
    if (!e) return lib::Error();
    return e->close(ctx);
  }

  // Closes every entry: no transaction outlives the process.
  void CloseAll() {
    std::map<Key, std::shared_ptr<Entry>> all;
    {
      std::lock_guard lock(mu_);
      all = entries_;
    }
    for (auto& [key, e] : all) (void)e->close(lib::Context());
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  const lib::runtime::Clock& clock() const { return *clock_; }
  const std::shared_ptr<const lib::runtime::Clock>& clockPtr() const { return clock_; }
  CursorSlots& slots() const { return *slots_; }

 private:
  const std::shared_ptr<const lib::runtime::Clock> clock_;
  const std::shared_ptr<CursorSlots> slots_;
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

// The expiry timer of e, first due at `at`: while e lives it runs
// (e->*expire)(), which answers the next time to look, or none once the
// entry is gone. The timer holds e weakly, so it never keeps it alive.
template <class Entry>
std::unique_ptr<OneShotTimer> ExpiryTimer(std::shared_ptr<const lib::runtime::Clock> clock,
                                          lib::runtime::SteadyTime at, const std::shared_ptr<Entry>& e,
                                          std::optional<lib::runtime::SteadyTime> (Entry::*expire)()) {
  return std::make_unique<OneShotTimer>(
      std::move(clock), at,
      [weak = std::weak_ptr<Entry>(e), expire]() -> std::optional<lib::runtime::SteadyTime> {
        std::shared_ptr<Entry> self = weak.lock();
        if (!self) return std::nullopt;
        return (self.get()->*expire)();
      });
}

}  // namespace ambry::handlers
