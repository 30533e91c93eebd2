/*
 * Serves one cursor to many requests in numbered batches and reads one batch ahead. A request
 * calls validateBatch and then fetch: batch 0 is read directly, later ones come from the queue a
 * prefetch thread fills, and each non-empty delivery starts the next prefetch. After a PostgreSQL
 * standby conflict, fetch waits, has the factory open a new cursor and reads again. Whichever of
 * close and expire sets closed_ first removes the entry from the registry, closes the cursor,
 * joins the thread and gives back the slot.
 */
#include "ambry/handlers/input_lookup_cursors.h"

#include <utility>

#include "ambry/errors/ambry_error.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"

namespace ambry::handlers {
namespace {

namespace logging = lib::observability::logging;

const lib::Error& errExpired() {
  static const lib::Error err = errors::New("InvalidQuery", "inputlookup cursor expired");
  return err;
}

class storeFetcher : public cursorFetcher {
 public:
  explicit storeFetcher(std::shared_ptr<Cursor> c) : c_(std::move(c)) {}
  lib::Result<std::vector<Record>> Fetch(const lib::Context& ctx, int64_t count) override {
    return c_->Fetch(ctx, count);
  }
  lib::Error Close(const lib::Context& ctx) override { return c_->Close(ctx); }

 private:
  std::shared_ptr<Cursor> c_;
};

}  // namespace

std::shared_ptr<cursorFetcher> StoreCursorFetcher(std::shared_ptr<Cursor> cursor) {
  return std::make_shared<storeFetcher>(std::move(cursor));
}

inputLookupCursorEntry::inputLookupCursorEntry(InputLookupCursorRegistry& registry, InputLookupCursorKey key,
                                               std::shared_ptr<cursorFetcher> cursor, int64_t fetchCount,
                                               std::optional<inputLookupCursorRecovery> recovery, CursorSlot slot)
    : registry_(registry),
      key_(std::move(key)),
      fetchCount_(fetchCount),
      recovery_(recovery ? std::move(*recovery) : inputLookupCursorRecovery{}),
      cursor_(std::move(cursor)),
      prefetched_(std::make_shared<Queue>()),
      slot_(std::move(slot)) {}

// The timer is destroyed with stateMu_ released, because expire takes that lock. The join is
// needed too: destroying a joinable std::thread ends the process.
inputLookupCursorEntry::~inputLookupCursorEntry() {
  std::unique_ptr<OneShotTimer> timer;
  {
    std::lock_guard lock(stateMu_);
    timer = std::move(timer_);
  }
  timer.reset();
  joinPrefetch();
}

std::shared_ptr<inputLookupCursorEntry> newInputLookupCursorEntry(InputLookupCursorRegistry& registry,
                                                                  InputLookupCursorKey key,
                                                                  std::shared_ptr<cursorFetcher> cursor,
                                                                  int64_t fetchCount,
                                                                  std::optional<inputLookupCursorRecovery> recovery,
                                                                  CursorSlot slot) {
  auto e = std::make_shared<inputLookupCursorEntry>(registry, std::move(key), std::move(cursor), fetchCount,
                                                    std::move(recovery), std::move(slot));
  const lib::runtime::SteadyTime at = lib::runtime::AddSaturating(registry.clock().Now(), inputLookupCursorLifetime);
  // Held until timer_ is set, so an expire that fires at once waits and then finds both the
  // deadline and the timer in place.
  std::lock_guard lock(e->stateMu_);
  e->expiresAt_ = at;
  e->timer_ = ExpiryTimer(registry.clockPtr(), at, e, &inputLookupCursorEntry::expire);
  return e;
}

int64_t inputLookupCursorEntry::nextBatch() const {
  std::lock_guard lock(opMu_);
  return nextBatch_;
}

// Accepts just the batch that comes next: with nextBatch_ at 3, both 2 and 4 are refused and
// nothing changes. An accepted number also moves the deadline to 600 s from now, ahead of the
// fetch that follows.
lib::Error inputLookupCursorEntry::validateBatch(int64_t batchNumber) {
  std::lock_guard op(opMu_);
  std::lock_guard state(stateMu_);
  if (closed_) return errExpired();
  if (batchNumber != nextBatch_) {
    return errors::New("InvalidQuery",
                       lib::format::Sprintf("expected batchNumber %d, received %d", nextBatch_, batchNumber));
  }
  expiresAt_ = lib::runtime::AddSaturating(registry_.clock().Now(), inputLookupCursorLifetime);
  return lib::Error();
}

// opMu_ stays held through reads, waits and recovery, so a second fetch starts only once this one
// has ended. close and expire take just stateMu_ and can still end the entry meanwhile.
lib::Result<std::vector<Record>> inputLookupCursorEntry::fetch(const lib::Context& ctx) {
  std::lock_guard op(opMu_);
  const int64_t batch = nextBatch_;
  int attempt = 0;
  bool direct = batch == 0;
  cursorFetchResult result;
  for (;;) {
    result = fetchBatch(ctx, batch, direct);
    if (!result.err) break;
    const bool conflict = recovery_.enabled && IsPostgresRecoveryConflict(result.err);
    // Attempts 0, 1 and 2 wait 100, 250 and 500 ms; a conflict on the fourth read is returned. The
    // check also keeps the index inside the three delays.
    if (!conflict || attempt >= 3) {
      if (conflict) {
        logging::From(ctx).Error(result.err, "Inputlookup cursor recovery attempts exhausted", "batch", batch);
      }
      return result.err;
    }
    logging::From(ctx).Warn("Recovering inputlookup cursor after PostgreSQL standby conflict", "batch", batch,
                            "attempt", attempt + 1);
    const lib::runtime::SteadyTime until =
        lib::runtime::AddSaturating(registry_.clock().Now(), inputLookupCursorRecoveryDelays[attempt]);
    if (lib::Error err = registry_.clock().SleepUntil(ctx, until)) return err;
    if (lib::Error err = replaceCursor(ctx, batch)) return err;
    // The new cursor has no prefetch behind it, so waiting on its queue would never end; read from
    // it directly.
    direct = true;
    ++attempt;
  }
  if (attempt > 0) {
    logging::From(ctx).Info("Inputlookup cursor recovered after PostgreSQL standby conflict", "batch", batch,
                            "attempts", attempt);
  }
  if (result.items.empty()) return std::vector<Record>{};
  // Kept for a later recovery: if batch 3 hits a conflict, the new cursor resumes after the last
  // record of batch 2.
  if (recovery_.positionOf) {
    if (std::optional<cursorPosition> p = recovery_.positionOf(result.items)) lastPosition_ = std::move(*p);
  }
  if (lib::Error err = refreshExpiry()) return err;
  nextBatch_ = result.batchNumber + 1;
  prefetch(ctx, nextBatch_);
  return std::move(result.items);
}

void inputLookupCursorEntry::prefetch(const lib::Context& ctx, int64_t batchNumber) {
  // The previous prefetch delivered into the queue this fetch just read (or
  // into one a recovery replaced, on a cursor already closed): it has ended
  // or is about to.
  joinPrefetch();
  std::lock_guard lock(stateMu_);
  // close and expire set closed_ under this same lock, so either no thread starts here or they
  // find it in prefetch_ and join it.
  if (closed_) return;
  // The reply and a client that leaves end the request's context; the
  // prefetch keeps its logger and marker but not its cancellation.
  prefetch_ = std::thread([ctx = ctx.WithoutCancel(), cursor = cursor_, queue = prefetched_, count = fetchCount_,
                           batchNumber] {
    lib::Result<std::vector<Record>> r = cursor->Fetch(ctx, count);
    cursorFetchResult out;
    out.batchNumber = batchNumber;
    if (r.ok()) {
      out.items = std::move(*r);
    } else {
      out.err = r.error();
    }
    std::lock_guard q(queue->mu);
    queue->result = std::move(out);
    queue->cv.notify_all();
  });
}

cursorFetchResult inputLookupCursorEntry::fetchBatch(const lib::Context& ctx, int64_t batchNumber, bool direct) {
  std::shared_ptr<cursorFetcher> cursor;
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return cursorFetchResult{batchNumber, {}, errExpired()};
    cursor = cursor_;
    queue = prefetched_;
  }
  if (direct) {
    lib::Result<std::vector<Record>> r = cursor->Fetch(ctx, fetchCount_);
    if (!r.ok()) return cursorFetchResult{batchNumber, {}, r.error()};
    return cursorFetchResult{batchNumber, std::move(*r), lib::Error()};
  }
  std::unique_lock q(queue->mu);
  queue->cv.wait(q, [&] { return queue->result.has_value(); });
  cursorFetchResult out = std::move(*queue->result);
  queue->result.reset();
  return out;
}

lib::Error inputLookupCursorEntry::replaceCursor(const lib::Context& ctx, int64_t batchNumber) {
  if (!recovery_.factory) return errors::New("ServerError", "inputlookup cursor recovery factory is not configured");
  std::shared_ptr<cursorFetcher> old;
  cursorPosition position;
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return errExpired();
    old = std::move(cursor_);
    prefetched_ = std::make_shared<Queue>();
    position = lastPosition_;
  }
  // The handler's factory opens the new cursor under the same cursor id, so the old one is closed
  // first. Its error is dropped, since that cursor has failed already.
  if (old) (void)old->Close(ctx);
  lib::Result<std::shared_ptr<cursorFetcher>> fresh = recovery_.factory(ctx, position, batchNumber);
  // On failure cursor_ stays null, which close and expire allow for.
  if (!fresh.ok()) return fresh.error();
  {
    std::lock_guard lock(stateMu_);
    // The entry may have been closed while the factory ran. Whoever closed it saw a null cursor_,
    // so the new cursor has to be closed here.
    if (!closed_) {
      cursor_ = std::move(*fresh);
      return lib::Error();
    }
  }
  (void)(*fresh)->Close(ctx);
  return errExpired();
}

lib::Error inputLookupCursorEntry::refreshExpiry() {
  std::lock_guard lock(stateMu_);
  if (closed_) return errExpired();
  expiresAt_ = lib::runtime::AddSaturating(registry_.clock().Now(), inputLookupCursorLifetime);
  return lib::Error();
}

lib::Error inputLookupCursorEntry::close(const lib::Context& ctx) {
  std::shared_ptr<cursorFetcher> cursor;
  std::unique_ptr<OneShotTimer> timer;
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return lib::Error();
    // Set before any slow work, so a second close, or an expire, returns at once and the slot is
    // released a single time.
    closed_ = true;
    if (timer_) timer_->Stop();
    timer = std::move(timer_);
    cursor = cursor_;
  }
  registry_.CompareAndDelete(key_, this);
  lib::Error err = cursor ? cursor->Close(ctx) : lib::Error();
  // Joined before the slot is released, so the slot is held for as long as the prefetch may still
  // be using the cursor.
  joinPrefetch();
  slot_.Release();
  return err;
}

std::optional<lib::runtime::SteadyTime> inputLookupCursorEntry::expire() {
  std::shared_ptr<cursorFetcher> cursor;
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return std::nullopt;
    // validateBatch and refreshExpiry only move expiresAt_; the timer learns of it here. Armed for
    // 600 s, with a batch served at 400 s, it gets 1000 s back and the entry stays open.
    if (expiresAt_ > registry_.clock().Now()) return expiresAt_;
    closed_ = true;
    cursor = cursor_;
  }
  registry_.CompareAndDelete(key_, this);
  if (cursor) (void)cursor->Close(lib::Context());
  joinPrefetch();
  slot_.Release();
  return std::nullopt;
}

void inputLookupCursorEntry::joinPrefetch() {
  std::thread task;
  {
    std::lock_guard lock(stateMu_);
    task.swap(prefetch_);
  }
  if (task.joinable()) task.join();
}

InputLookupCursorRegistry& DefaultInputLookupCursors() {
  static InputLookupCursorRegistry* registry = new InputLookupCursorRegistry();  // lives as long as the process
  return *registry;
}

}  // namespace ambry::handlers
