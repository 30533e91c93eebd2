/*
 * Lends connections to callers, keeps returned ones for reuse and limits how many are open.
 * Acquire tries the entry this thread returned last, then the idle list, then a new dial, and
 * otherwise queues a Waiter. Put mirrors this: PutFast without the lock, then under mu_ a waiter,
 * the idle list or closing. Each entry's atomic word settles races between the lock-free and the
 * locked paths, while mu_ guards the list, the queue and the counts of open connections and dials.
 * Connections are moved out and destroyed outside mu_, so closing one does not hold up other
 * callers.
 */
#include "lib/sql/pg/pool.h"

#include <utility>
#include <vector>

#include "lib/context/io_thread.h"
#include "lib/sql/pg/detail/run.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg {

namespace {

// An entry's states. Listed entries (idle or held from the list) are in the
// pool's idle list; the others are not.
enum State : uint64_t {
  kFree = 0,
  kLent = 1,  // held by a caller, not listed
  kIdle = 2,  // listed, with its connection
  kHeld = 3,  // listed, held by a caller (taken without the lock) or by the pool
};

// The low 8 bits hold the state and the rest the generation, so one compare-exchange checks both.
// Generation 3 with kIdle is 3 * 256 + 2 = 770.
uint64_t Word(uint64_t gen, State s) { return gen << 8 | s; }
State StateOf(uint64_t word) { return static_cast<State>(word & 0xff); }
uint64_t GenOf(uint64_t word) { return word >> 8; }

// Ids start at 1 so that a fresh IdleHint, whose pool is 0, matches no pool.
std::atomic<uint64_t> next_pool_id{1};

// The entry this thread gave back last, and to which pool.
struct IdleHint {
  uint64_t pool = 0;
  detail::PoolEntry* entry = nullptr;
  // The entry's generation when it was given back. Freeing an entry raises it, so a hint to an
  // entry reused since then no longer matches.
  uint64_t gen = 0;
};
thread_local IdleHint idle_hint;

// The pool whose sweep task runs on this thread.
thread_local const void* sweeping_pool = nullptr;

// A limit of 0 means no limit; an age exactly equal to the limit counts as too old.
bool Older(runtime::SteadyTime since, runtime::SteadyTime now, int64_t limit_ns) {
  return limit_ns > 0 && now - since >= std::chrono::nanoseconds(limit_ns);
}

}  // namespace

Lease::Lease(std::shared_ptr<Pool> pool, Conn conn, detail::PoolEntry* entry)
    : pool_(std::move(pool)), conn_(std::move(conn)), entry_(entry) {}

// The lease's own connection is given back before the other's is taken over. Without the self
// check, assigning a lease to itself would return its connection.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    entry_ = other.entry_;
  }
  return *this;
}

Lease::~Lease() { Release(); }

// Does nothing once pool_ is empty, so it may run again after a release or on a moved-from lease.
// The lease shares ownership of the pool, which therefore outlives its lent connections.
void Lease::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_), entry_);
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Open(std::shared_ptr<Connector> connector, runtime::Runtime& rt) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), rt));
}

Pool::Pool(std::shared_ptr<Connector> connector, runtime::Runtime& rt)
    : connector_(std::move(connector)), rt_(rt), id_(next_pool_id++) {}

// Close leaves a sweep interval of zero, so ResetSweep returns before it would need
// weak_from_this() on a dying object.
Pool::~Pool() { (void)Close(); }

bool Pool::RoomLocked() const {
  const int max = max_open_.load();
  return max <= 0 || num_open_ < max;
}

// A negative setting keeps none idle, and 0 means as many as may be open, or kDefaultMaxIdle when
// that is unlimited. With 10 open allowed, settings of 0 and 20 both give 10.
int Pool::MaxIdle() const {
  const int idle = max_idle_.load();
  const int open = max_open_.load();
  if (idle < 0) return 0;
  int n = idle > 0 ? idle : (open > 0 ? open : kDefaultMaxIdle);
  if (open > 0 && n > open) n = open;
  return n;
}

// A reused entry keeps its generation, already raised when it was freed. The caller must have
// counted the connection in num_open_ before.
Pool::Entry* Pool::NewEntryLocked(runtime::SteadyTime created) {
  Entry* e = free_;
  if (e != nullptr) {
    free_ = e->next;
  } else {
    e = &entries_.emplace_back();
  }
  e->created = created;
  e->prev = e->next = nullptr;
  e->word.store(Word(GenOf(e->word.load()), kLent));
  return e;
}

void Pool::FreeEntryLocked(Entry* e) {
  e->word.store(Word(GenOf(e->word.load()) + 1, kFree));
  e->prev = nullptr;
  e->next = free_;
  free_ = e;
}

// Newly listed entries go to the head, so a walk from the tail meets the longest listed first.
void Pool::LinkIdleLocked(Entry* e) {
  e->prev = nullptr;
  e->next = idle_head_;
  if (idle_head_ != nullptr) idle_head_->prev = e;
  idle_head_ = e;
  if (idle_tail_ == nullptr) idle_tail_ = e;
}

void Pool::UnlinkLocked(Entry* e) {
  (e->prev != nullptr ? e->prev->next : idle_head_) = e->next;
  (e->next != nullptr ? e->next->prev : idle_tail_) = e->prev;
  e->prev = e->next = nullptr;
}

// Ends an entry whose connection has been moved out: it is unlisted if still listed, its
// generation is raised, and the freed slot may go to a waiter.
void Pool::DropHeldLocked(Entry* e) {
  // Only the holder moves a held entry out of kHeld without mu_, so the
  // state read here stays put.
  if (StateOf(e->word.load()) == kHeld) UnlinkLocked(e);
  FreeEntryLocked(e);
  ReleaseSlotLocked();
}

// Claims each idle entry by turning it into kHeld before fn sees it, so no thread can take it by
// its hint meanwhile. fn must drop, lend or relist the entry, and returns false to stop the walk.
template <class Fn>
void Pool::WalkIdleLocked(bool oldest_first, Fn fn) {
  for (Entry* e = oldest_first ? idle_tail_ : idle_head_; e != nullptr;) {
    // Read before fn runs, because fn may unlink or free the entry and so overwrite its links.
    Entry* const after = oldest_first ? e->prev : e->next;
    uint64_t w = e->word.load();
    for (;;) {
      const State s = StateOf(w);
      if (s == kIdle) {
        // A failed exchange reloads w, and the loop then judges the entry by its new state.
        if (!e->word.compare_exchange_strong(w, Word(GenOf(w), kHeld))) continue;
        num_idle_.fetch_sub(1);
        if (!fn(e)) return;
        break;
      }
      if (s == kHeld) {
        // Taken without the lock: unlisted now, given back through mu_.
        if (!e->word.compare_exchange_strong(w, Word(GenOf(w), kLent))) continue;
        UnlinkLocked(e);
      }
      break;
    }
    e = after;
  }
}

bool Pool::ExpireLocked(const Entry& e, runtime::SteadyTime now) {
  if (Older(e.created, now, max_lifetime_ns_.load())) {
    ++max_lifetime_closed_;
    return true;
  }
  if (Older(e.returned, now, max_idle_time_ns_.load())) {
    ++max_idle_time_closed_;
    return true;
  }
  return false;
}

// Takes the most recently listed entry that has not expired, and drops the expired ones it meets
// on the way. Each is unlinked and set to kLent first, so that DropHeldLocked does not unlink it
// again.
bool Pool::TakeIdleLocked(runtime::SteadyTime now, std::vector<Conn>& closing, Taken& out) {
  bool found = false;
  WalkIdleLocked(false, [&](Entry* e) {
    UnlinkLocked(e);
    e->word.store(Word(GenOf(e->word.load()), kLent));
    if (ExpireLocked(*e, now)) {
      closing.push_back(std::move(e->conn));
      DropHeldLocked(e);
      return true;
    }
    out.entry = e;
    out.conn = std::move(e->conn);
    found = true;
    return false;
  });
  return found;
}

void Pool::ServeWaitersLocked(runtime::SteadyTime now, std::vector<Conn>& closing) {
  for (;;) {
    while (!waiters_.empty() && waiters_.front()->canceled) waiters_.pop_front();
    Taken taken;
    if (waiters_.empty() || !TakeIdleLocked(now, closing, taken)) break;
    Waiter& w = *waiters_.front();
    w.conn = std::move(taken.conn);
    w.entry = taken.entry;
    // The waiter needs mu_ to wake, so it cannot run before it has been removed from the queue.
    w.cv.notify_one();
    waiters_.pop_front();
  }
  CountWaitersLocked();
}

void Pool::CountWaitersLocked() { waiters_count_.store(static_cast<int>(waiters_.size())); }

void Pool::ReleaseSlotLocked() {
  --num_open_;
  GrantSlotsLocked();
}

// The open connection and the dial are counted on the waiter's behalf before it wakes, so nobody
// else can take the room. A waiter given a slot must therefore end it with EndDialLocked, even if
// it never dials.
void Pool::GrantSlotsLocked() {
  while (!waiters_.empty() && RoomLocked() && dialing_ < kMaxDials) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->canceled) continue;
    w->slot = true;
    ++num_open_;
    ++dialing_;
    w->cv.notify_one();
  }
  CountWaitersLocked();
}

// A failed dial returns its slot and passes its error to the waiters that queued only because too
// many dials were running. Those that waited on a full pool stay queued, since a connection may
// still come back to them.
void Pool::EndDialLocked(bool ok, const Error& failure) {
  --dialing_;
  if (!ok) {
    --num_open_;
    if (failure) {
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        Waiter& w = **it;
        if (!w.for_dial || w.canceled) {
          ++it;
          continue;
        }
        w.failed = failure;
        w.cv.notify_one();
        it = waiters_.erase(it);
      }
    }
  }
  GrantSlotsLocked();
}

void Pool::SweepLocked(runtime::SteadyTime now, std::vector<Conn>& closing) {
  WalkIdleLocked(true, [&](Entry* e) {
    if (ExpireLocked(*e, now)) {
      closing.push_back(std::move(e->conn));
      DropHeldLocked(e);
    } else {
      // The walk took this entry out of the idle count; it stays at its place in the list and is
      // counted again before others can take it.
      num_idle_.fetch_add(1);
      e->word.store(Word(GenOf(e->word.load()), kIdle));
    }
    return true;
  });
}

void Pool::SweepIdle() {
  std::vector<Conn> closing;  // closed after the lock is released
  std::lock_guard lock(mu_);
  SweepLocked(rt_.Now(), closing);
}

// The shorter of the limits that are set, but at least kMinSweepInterval. Zero means no sweep:
// neither limit is set or the pool is closed.
std::chrono::nanoseconds Pool::SweepIntervalLocked() const {
  if (closed_.load()) return {};
  std::chrono::nanoseconds d{0};
  for (int64_t ns : {max_lifetime_ns_.load(), max_idle_time_ns_.load()}) {
    const std::chrono::nanoseconds limit(ns);
    if (limit.count() > 0 && (d.count() == 0 || limit < d)) d = limit;
  }
  if (d.count() > 0 && d < kMinSweepInterval) d = kMinSweepInterval;
  return d;
}

void Pool::ResetSweep() {
  // sweep_mu_ is taken before mu_ and keeps changes of the task in sequence. mu_ is let go before
  // Stop, because the sweep being joined may itself need it.
  std::lock_guard guard(sweep_mu_);
  std::chrono::nanoseconds interval;
  {
    std::lock_guard lock(mu_);
    interval = SweepIntervalLocked();
  }
  if (interval == sweep_interval_) return;
  // A pool dropped by its own sweep ends there: its task sees it gone and
  // returns, and must not be joined from itself.
  if (sweeping_pool != this) sweep_.Stop();
  sweep_ = runtime::Task();
  sweep_interval_ = interval;
  if (interval.count() == 0) return;
  const runtime::SteadyTime first = runtime::AddSaturating(rt_.Now(), interval);
  // The task holds only a weak pointer, so a running sweep does not keep an unused pool alive.
  sweep_ = rt_.Start("pg pool idle sweep", [weak = weak_from_this(), self = static_cast<const void*>(this), &rt = rt_,
                                            interval, first](const Context& ctx) {
    sweeping_pool = self;
    for (runtime::SteadyTime next = first; !rt.SleepUntil(ctx, next);) {
      // This temporary pointer can be the last owner, so the pool may be destroyed here, on the
      // sweep's own thread. That is why the next line checks again.
      if (std::shared_ptr<Pool> pool = weak.lock()) pool->SweepIdle();
      if (weak.expired()) return;
      next = runtime::AddSaturating(next, interval);
      // After a late wake-up the missed rounds are skipped instead of being run one after another.
      if (const auto now = rt.Now(); next <= now) next = runtime::AddSaturating(now, interval);
    }
  });
}

void Pool::TrimIdleLocked(std::vector<Conn>& closing) {
  // The longest listed go first.
  const int keep = MaxIdle();
  if (num_idle_.load() > keep) {
    WalkIdleLocked(true, [&](Entry* e) {
      closing.push_back(std::move(e->conn));
      DropHeldLocked(e);
      ++max_idle_closed_;
      // The walk has already taken this entry off the count. With 4 idle and 2 to keep, the count
      // is 3 after the first, which goes on, and 2 after the second, which stops.
      return num_idle_.load() > keep;
    });
  }
  GrantSlotsLocked();
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_open_.store(n < 0 ? 0 : n);
  // A higher limit lets waiters dial.
  TrimIdleLocked(closing);
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_idle_.store(n);
  TrimIdleLocked(closing);
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  {
    std::vector<Conn> closing;
    std::lock_guard lock(mu_);
    max_lifetime_ns_.store(d.count() < 0 ? 0 : d.count());
    SweepLocked(rt_.Now(), closing);
  }
  ResetSweep();
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  {
    std::vector<Conn> closing;
    std::lock_guard lock(mu_);
    max_idle_time_ns_.store(d.count() < 0 ? 0 : d.count());
    SweepLocked(rt_.Now(), closing);
  }
  ResetSweep();
}

// Runs without mu_, since resetting the session may talk to the server. On failure the connection
// is closed and its slot released, and Acquire starts over instead of reporting the error.
Result<Lease> Pool::Lend(const Context& ctx, Taken taken) {
  if (taken.conn.IsValid() && !taken.conn.ResetSession(ctx)) {
    return Lease(shared_from_this(), std::move(taken.conn), taken.entry);
  }
  taken.conn = Conn();
  std::lock_guard lock(mu_);
  DropHeldLocked(taken.entry);
  return ErrBadConn();
}

// The pool id is compared before the entry is touched, because the hint may point into a pool that
// no longer exists. A successful exchange makes this thread the holder while the entry stays
// listed.
bool Pool::TakeHinted(runtime::SteadyTime now, Taken& out) {
  const IdleHint hint = idle_hint;
  if (hint.pool != id_) return false;
  Entry* e = hint.entry;
  uint64_t idle = Word(hint.gen, kIdle);
  if (!e->word.compare_exchange_strong(idle, Word(hint.gen, kHeld))) return false;
  num_idle_.fetch_sub(1);
  out.entry = e;
  if (!closed_.load() && !Older(e->created, now, max_lifetime_ns_.load()) &&
      !Older(e->returned, now, max_idle_time_ns_.load())) {
    out.conn = std::move(e->conn);
    return true;
  }
  // Expired, or the pool is closing: handled under the lock.
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  if (!closed_.load()) (void)ExpireLocked(*e, now);
  closing.push_back(std::move(e->conn));
  DropHeldLocked(e);
  // Acquire goes on with the same Taken and lends whatever entry it finds there, so the dropped
  // one must be cleared.
  out.entry = nullptr;
  return false;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  AssertMayBlock("pool acquire");
  for (;;) {
    if (Error err = ctx.Err()) return err;
    const auto now = rt_.Now();
    Taken taken;
    if (TakeHinted(now, taken)) {
      Result<Lease> lease = Lend(ctx, std::move(taken));
      if (lease) return lease;
      continue;
    }
    std::vector<Conn> closing;  // closed after the lock is released
    std::shared_ptr<Waiter> w;
    bool dial = false;
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) return ErrPoolClosed();
      if (TakeIdleLocked(now, closing, taken)) {
        // Lent below, outside the lock.
      } else if (RoomLocked() && dialing_ < kMaxDials) {
        ++num_open_;
        ++dialing_;
        dial = true;
      } else {
        w = std::make_shared<Waiter>();
        // True when the pool has room and only the dial limit stands in the way; such a waiter
        // shares the error of a failed dial.
        w->for_dial = RoomLocked();
        waiters_.push_back(w);
        CountWaitersLocked();
        // A connection given back without the lock before the count rose
        // is found here; one given back after it sees the count.
        if (TakeIdleLocked(now, closing, taken)) {
          waiters_.pop_back();
          CountWaitersLocked();
          w.reset();
        } else {
          ++wait_count_;
        }
      }
    }
    // Expired connections are closed now rather than held through a wait or a dial.
    closing.clear();
    if (taken.entry != nullptr) {
      Result<Lease> lease = Lend(ctx, std::move(taken));
      if (lease) return lease;
      continue;
    }
    if (!dial) {
      const auto start = rt_.Now();
      std::weak_ptr<Pool> weak = weak_from_this();
      // The callback shares the waiter and refers weakly to the pool. It sets canceled under mu_,
      // so the wait below cannot miss the change between its test and its sleep.
      DoneCallback cb = ctx.OnDone([weak, w] {
        if (auto pool = weak.lock()) {
          std::lock_guard lock(pool->mu_);
          w->canceled = true;
          w->cv.notify_one();
        }
      });
      std::unique_lock lock(mu_);
      w->cv.wait(lock, [&] { return w->entry != nullptr || w->slot || w->failed || w->canceled || closed_.load(); });
      wait_duration_ += std::chrono::duration_cast<std::chrono::nanoseconds>(rt_.Now() - start);
      // Checked before cancellation: a connection already handed over belongs to this waiter,
      // which must give it back even if its context has ended.
      if (w->entry != nullptr) {
        lock.unlock();
        if (w->canceled) {
          Put(std::move(w->conn), w->entry);
          return ctx.Err() ? ctx.Err() : Canceled();
        }
        Result<Lease> lease = Lend(ctx, Taken{w->entry, std::move(w->conn)});
        if (lease) return lease;
        continue;
      }
      if (w->slot) {
        if (w->canceled || closed_.load()) {
          // Returns the slot granted to this waiter, which may pass to the next in the queue. The
          // empty error keeps the cancellation from failing the others.
          EndDialLocked(false, Error());
          return closed_.load() ? ErrPoolClosed() : (ctx.Err() ? ctx.Err() : Canceled());
        }
      } else {
        // EndDialLocked has already erased a waiter that it failed; one woken by cancellation or
        // Close must remove itself.
        if (!w->failed) {  // still queued
          waiters_.remove(w);
          CountWaitersLocked();
        }
        if (closed_.load()) return ErrPoolClosed();
        if (w->canceled) return ctx.Err() ? ctx.Err() : Canceled();
        return w->failed;
      }
    }
    // Dials without mu_. The open connection and the dial were counted beforehand, by this call or
    // by GrantSlotsLocked, so both outcomes below call EndDialLocked.
    Result<Conn> conn = connector_->Connect(ctx);
    if (conn && *conn) {
      Entry* e;
      {
        std::lock_guard lock(mu_);
        EndDialLocked(true, Error());
        e = NewEntryLocked(rt_.Now());
      }
      return Lease(shared_from_this(), std::move(*conn), e);
    }
    Error err = conn ? errors::New("pg: the connector returned no connection") : conn.error();
    {
      std::lock_guard lock(mu_);
      // A dial cut short by its caller's context says nothing about the server.
      EndDialLocked(false, ctx.Err() ? Error() : err);
    }
    return err;
  }
}

// Returns an entry to its old place in the list without mu_, which works only while it is still
// kHeld. On false, conn is still the caller's and the idle count is as before.
bool Pool::PutFast(Conn& conn, Entry* e, runtime::SteadyTime now) {
  uint64_t held = e->word.load();
  if (StateOf(held) != kHeld || waiters_count_.load() != 0 || closed_.load() ||
      Older(e->created, now, max_lifetime_ns_.load())) {
    return false;
  }
  // Counting first reserves a place, so threads returning at once cannot exceed the limit
  // together. With 2 allowed and 2 idle, the old value 2 is refused and the count undone.
  if (num_idle_.fetch_add(1) >= MaxIdle()) {
    num_idle_.fetch_sub(1);
    return false;
  }
  // Connection and time are written before the exchange, since from then on another thread may
  // take the entry.
  e->conn = std::move(conn);
  e->returned = now;
  const uint64_t idle = Word(GenOf(held), kIdle);
  if (!e->word.compare_exchange_strong(held, idle)) {
    // Unlisted meanwhile: the lock decides.
    num_idle_.fetch_sub(1);
    conn = std::move(e->conn);
    return false;
  }
  idle_hint = IdleHint{id_, e, GenOf(held)};
  // A caller that began to wait before the entry was idle again may have
  // missed it; one that begins later finds it. (Close cannot miss it: it
  // either unlisted the entry, and the exchange above failed, or meets it.)
  if (waiters_count_.load() != 0) {
    std::vector<Conn> closing;
    std::lock_guard lock(mu_);
    ServeWaitersLocked(now, closing);
  }
  return true;
}

// Under the lock, a closed pool, a broken connection or one past its lifetime ends the entry.
// Otherwise the longest waiting caller gets the connection directly, and only without waiters does
// it go idle.
void Pool::Put(Conn conn, Entry* e) {
  const bool valid = conn.IsValid();
  const auto now = rt_.Now();
  if (valid && PutFast(conn, e, now)) return;
  Conn closing;  // closed after the lock is released: declared before it
  std::lock_guard lock(mu_);
  const State s = StateOf(e->word.load());  // kHeld (still listed) or kLent
  if (closed_.load() || !valid || Older(e->created, now, max_lifetime_ns_.load())) {
    if (!closed_.load() && valid) ++max_lifetime_closed_;
  } else {
    while (!waiters_.empty() && waiters_.front()->canceled) waiters_.pop_front();
    if (!waiters_.empty()) {
      if (s == kHeld) {
        UnlinkLocked(e);
        // A waiter's entry must be off the list and kLent, the same state as one from
        // TakeIdleLocked.
        e->word.store(Word(GenOf(e->word.load()), kLent));
      }
      Waiter& w = *waiters_.front();
      w.conn = std::move(conn);
      w.entry = e;
      w.cv.notify_one();
      waiters_.pop_front();
      CountWaitersLocked();
      return;
    }
    CountWaitersLocked();
    if (num_idle_.fetch_add(1) < MaxIdle()) {
      e->conn = std::move(conn);
      e->returned = now;
      // A kHeld entry never left the list, so linking it again would corrupt the links.
      if (s != kHeld) LinkIdleLocked(e);
      const uint64_t gen = GenOf(e->word.load());
      e->word.store(Word(gen, kIdle));
      idle_hint = IdleHint{id_, e, gen};
      return;
    }
    num_idle_.fetch_sub(1);
    ++max_idle_closed_;
  }
  closing = std::move(conn);
  DropHeldLocked(e);
}

Result<int64_t> Pool::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return lease.error();
  return lease->conn().Exec(ctx, sql, params);
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params, QueryOptions options) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return lease.error();
  // The lease is shared with RunQuery, so the connection is not given back when this function
  // returns while the rows still need it.
  auto keep = std::make_shared<Lease>(std::move(*lease));
  return detail::RunQuery(*keep->conn().session(), ctx, sql, params, options, keep);
}

Result<Row> Pool::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return lease.error();
  return lease->conn().QueryRow(ctx, sql, params);
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions options) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return lease.error();
  auto keep = std::make_shared<Lease>(std::move(*lease));
  // Bound before keep is moved in the call below; the reference stays valid because the lease
  // itself does not move.
  Conn& conn = keep->conn();
  return Tx::Begin(ctx, conn, options, std::move(keep));
}

Error Pool::Ping(const Context& ctx) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return lease.error();
  return lease->conn().Ping(ctx);
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.MaxOpenConnections = max_open_.load();
  s.OpenConnections = num_open_;
  s.Idle = num_idle_.load();
  // Connections still being dialed count as in use, since num_open_ includes them. With 5 open and
  // 2 idle, 3 are in use.
  s.InUse = num_open_ - s.Idle;
  s.WaitCount = wait_count_;
  s.WaitDuration = wait_duration_;
  s.MaxIdleClosed = max_idle_closed_;
  s.MaxIdleTimeClosed = max_idle_time_closed_;
  s.MaxLifetimeClosed = max_lifetime_closed_;
  return s;
}

Error Pool::Close() {
  {
    std::vector<Conn> closing;
    std::lock_guard lock(mu_);
    if (closed_.load()) return Error();
    // Set before the walk: a return that comes later sees it and closes its connection, and a
    // waiter granted a slot by the drops below gives it back.
    closed_.store(true);
    // Entries held by callers are unlisted on the way; given back, they are
    // closed.
    WalkIdleLocked(false, [&](Entry* e) {
      closing.push_back(std::move(e->conn));
      DropHeldLocked(e);
      return true;
    });
    for (auto& w : waiters_) w->cv.notify_one();
  }
  // Called after mu_ is released, because it locks mu_ itself and may wait for a running sweep.
  ResetSweep();
  return Error();
}

}  // namespace lib::sql::pg
