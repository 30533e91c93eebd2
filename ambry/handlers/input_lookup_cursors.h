// The input-lookup cursor registry: cursors that hand a collection out in
// numbered batches across requests, one per (tenant, collection, owner,
// cursor id). Each entry expects its next batch number, prefetches exactly
// one batch on a task it owns, expires after 600 s without use (runtime
// clock) and, when enabled, replaces a cursor a standby cancelled with one
// that resumes after the last record delivered (waits of 100, 250, 500 ms).
// An entry runs at most one prefetch thread at a time and holds a place in
// the cursor budget (cursor_slots.h) until it closes.
// Thread-safe: opMu serialises an entry's operations; stateMu (taken after
// opMu, held only briefly) guards its cursor, queue, expiry and closed flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ambry/cursor.h"
#include "ambry/handlers/cursor_registry.h"
#include "ambry/handlers/cursor_slots.h"
#include "ambry/handlers/one_shot_timer.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/clock.h"

namespace ambry::handlers {

inline constexpr std::chrono::seconds inputLookupCursorLifetime{600};
inline constexpr std::chrono::milliseconds inputLookupCursorRecoveryDelays[] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(250), std::chrono::milliseconds(500)};

// The owner is part of the key: the cursor holds only that owner's records.
struct InputLookupCursorKey {
  std::string tenant;
  std::string collection;
  std::string owner;
  std::string cursorId;
  auto operator<=>(const InputLookupCursorKey&) const = default;
};

// What the registry needs of a cursor.
class cursorFetcher {
 public:
  virtual ~cursorFetcher() = default;
  virtual lib::Result<std::vector<Record>> Fetch(const lib::Context& ctx, int64_t count) = 0;
  virtual lib::Error Close(const lib::Context& ctx) = 0;
};
// The store's cursor as a fetcher.
std::shared_ptr<cursorFetcher> StoreCursorFetcher(std::shared_ptr<Cursor> cursor);

struct cursorFetchResult {
  int64_t batchNumber = 0;
  std::vector<Record> items;
  lib::Error err;
};

struct cursorPosition {
  std::string user;
  std::string key;
  bool valid = false;
};

struct inputLookupCursorRecovery {
  bool enabled = false;
  std::function<lib::Result<std::shared_ptr<cursorFetcher>>(const lib::Context&, const cursorPosition&, int64_t)>
      factory;
  std::function<std::optional<cursorPosition>(const std::vector<Record>&)> positionOf;
};

class inputLookupCursorEntry;
using InputLookupCursorRegistry = CursorRegistry<InputLookupCursorKey, inputLookupCursorEntry>;

class inputLookupCursorEntry {
 public:
  // Use newInputLookupCursorEntry.
  inputLookupCursorEntry(InputLookupCursorRegistry& registry, InputLookupCursorKey key,
                         std::shared_ptr<cursorFetcher> cursor, int64_t fetchCount,
                         std::optional<inputLookupCursorRecovery> recovery, CursorSlot slot);
  ~inputLookupCursorEntry();
  inputLookupCursorEntry(const inputLookupCursorEntry&) = delete;
  inputLookupCursorEntry& operator=(const inputLookupCursorEntry&) = delete;

  lib::Error validateBatch(int64_t batchNumber);
  // Delivers batch nextBatch (recovering when allowed) and starts the
  // prefetch of the one after it.
  lib::Result<std::vector<Record>> fetch(const lib::Context& ctx);
  // Ends the entry once (its prefetch joined); later calls do nothing.
  lib::Error close(const lib::Context& ctx);

  const InputLookupCursorKey& key() const { return key_; }
  int64_t nextBatch() const;

 private:
  friend std::shared_ptr<inputLookupCursorEntry> newInputLookupCursorEntry(
      InputLookupCursorRegistry&, InputLookupCursorKey, std::shared_ptr<cursorFetcher>, int64_t,
      std::optional<inputLookupCursorRecovery>, CursorSlot);

  // Capacity one; a recovery puts a new queue in place, so a late result
  // of the old cursor is never read.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<cursorFetchResult> result;
  };

  void prefetch(const lib::Context& ctx, int64_t batchNumber);
  cursorFetchResult fetchBatch(const lib::Context& ctx, int64_t batchNumber, bool direct);
  lib::Error replaceCursor(const lib::Context& ctx, int64_t batchNumber);
  lib::Error refreshExpiry();
  std::optional<lib::runtime::SteadyTime> expire();
  void joinPrefetch();

  InputLookupCursorRegistry& registry_;
  const InputLookupCursorKey key_;
  const int64_t fetchCount_;
  inputLookupCursorRecovery recovery_;

  mutable std::mutex opMu_;
  int64_t nextBatch_ = 0;          // guarded by opMu_
  cursorPosition lastPosition_;    // guarded by opMu_

  mutable std::mutex stateMu_;
  std::shared_ptr<cursorFetcher> cursor_;
  std::shared_ptr<Queue> prefetched_;
  lib::runtime::SteadyTime expiresAt_;
  std::unique_ptr<OneShotTimer> timer_;
  bool closed_ = false;
  std::thread prefetch_;  // the one running or finished prefetch; joined before the next and on close
  CursorSlot slot_;       // given back by whoever closes the entry, after the cursor
};

std::shared_ptr<inputLookupCursorEntry> newInputLookupCursorEntry(
    InputLookupCursorRegistry& registry, InputLookupCursorKey key, std::shared_ptr<cursorFetcher> cursor,
    int64_t fetchCount, std::optional<inputLookupCursorRecovery> recovery, CursorSlot slot = {});

InputLookupCursorRegistry& DefaultInputLookupCursors();

}  // namespace ambry::handlers
