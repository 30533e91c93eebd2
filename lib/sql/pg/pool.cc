#include "lib/sql/pg/pool.h"

#include <atomic>
#include <utility>
#include <vector>

#include "lib/context/io_thread.h"
#include "lib/sql/pg/detail/run.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg {

namespace {

std::atomic<uint64_t> next_pool_id{1};

// The entry this thread gave back last, and to which pool.
struct IdleHint {
  uint64_t pool = 0;
  int entry = -1;
  uint32_t gen = 0;
};
thread_local IdleHint idle_hint;

// The pool whose sweep task runs on this thread.
thread_local const void* sweeping_pool = nullptr;

}  // namespace

Lease::Lease(std::shared_ptr<Pool> pool, Conn conn, int entry)
    : pool_(std::move(pool)), conn_(std::move(conn)), entry_(entry) {}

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

void Lease::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_), entry_);
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Open(std::shared_ptr<Connector> connector, runtime::Runtime& rt) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), rt));
}

Pool::Pool(std::shared_ptr<Connector> connector, runtime::Runtime& rt)
    : connector_(std::move(connector)), rt_(rt), id_(next_pool_id++) {}

Pool::~Pool() { (void)Close(); }

bool Pool::RoomLocked() const { return max_open_ <= 0 || num_open_ < max_open_; }

int Pool::MaxIdleLocked() const {
  if (max_idle_ < 0) return 0;
  int n = max_idle_ > 0 ? max_idle_ : (max_open_ > 0 ? max_open_ : kDefaultMaxIdle);
  if (max_open_ > 0 && n > max_open_) n = max_open_;
  return n;
}

int Pool::NewEntryLocked(runtime::SteadyTime created) {
  int i = free_;
  if (i >= 0) {
    free_ = entries_[i].next;
  } else {
    i = static_cast<int>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[i];
  e.created = created;
  e.idle = false;
  e.prev = e.next = -1;
  return i;
}

void Pool::FreeEntryLocked(int i) {
  Entry& e = entries_[i];
  ++e.gen;
  e.idle = false;
  e.prev = -1;
  e.next = free_;
  free_ = i;
}

void Pool::PushIdleLocked(int i) {
  Entry& e = entries_[i];
  e.idle = true;
  e.prev = -1;
  e.next = idle_head_;
  if (idle_head_ >= 0) entries_[idle_head_].prev = i;
  idle_head_ = i;
  if (idle_tail_ < 0) idle_tail_ = i;
  ++num_idle_;
}

void Pool::UnlinkIdleLocked(int i) {
  Entry& e = entries_[i];
  (e.prev >= 0 ? entries_[e.prev].next : idle_head_) = e.next;
  (e.next >= 0 ? entries_[e.next].prev : idle_tail_) = e.prev;
  e.idle = false;
  e.prev = e.next = -1;
  --num_idle_;
}

void Pool::DropIdleLocked(int i, std::vector<Conn>& closing) {
  UnlinkIdleLocked(i);
  closing.push_back(std::move(entries_[i].conn));
  FreeEntryLocked(i);
  --num_open_;
}

bool Pool::ExpireLocked(const Entry& e, runtime::SteadyTime now) {
  if (max_lifetime_.count() > 0 && now - e.created >= max_lifetime_) {
    ++max_lifetime_closed_;
    return true;
  }
  if (max_idle_time_.count() > 0 && now - e.returned >= max_idle_time_) {
    ++max_idle_time_closed_;
    return true;
  }
  return false;
}

void Pool::ReleaseSlotLocked() {
  --num_open_;
  GrantSlotsLocked();
}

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
}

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
  for (int i = idle_tail_; i >= 0;) {
    const int newer = entries_[i].prev;
    if (ExpireLocked(entries_[i], now)) DropIdleLocked(i, closing);
    i = newer;
  }
  GrantSlotsLocked();
}

void Pool::SweepIdle() {
  std::vector<Conn> closing;  // closed after the lock is released
  std::lock_guard lock(mu_);
  SweepLocked(rt_.Now(), closing);
}

std::chrono::nanoseconds Pool::SweepIntervalLocked() const {
  if (closed_) return {};
  std::chrono::nanoseconds d{0};
  for (std::chrono::nanoseconds limit : {max_lifetime_, max_idle_time_}) {
    if (limit.count() > 0 && (d.count() == 0 || limit < d)) d = limit;
  }
  if (d.count() > 0 && d < kMinSweepInterval) d = kMinSweepInterval;
  return d;
}

void Pool::ResetSweep() {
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
  sweep_ = rt_.Start("pg pool idle sweep", [weak = weak_from_this(), self = static_cast<const void*>(this), &rt = rt_,
                                            interval, first](const Context& ctx) {
    sweeping_pool = self;
    for (runtime::SteadyTime next = first; !rt.SleepUntil(ctx, next);) {
      if (std::shared_ptr<Pool> pool = weak.lock()) pool->SweepIdle();
      if (weak.expired()) return;
      next = runtime::AddSaturating(next, interval);
      if (const auto now = rt.Now(); next <= now) next = runtime::AddSaturating(now, interval);
    }
  });
}

void Pool::TrimIdleLocked(std::vector<Conn>& closing) {
  // The longest idle go first.
  while (num_idle_ > MaxIdleLocked()) {
    DropIdleLocked(idle_tail_, closing);
    ++max_idle_closed_;
  }
  GrantSlotsLocked();
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_open_ = n < 0 ? 0 : n;
  // A higher limit lets waiters dial.
  TrimIdleLocked(closing);
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_idle_ = n;
  TrimIdleLocked(closing);
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  {
    std::vector<Conn> closing;
    std::lock_guard lock(mu_);
    max_lifetime_ = d.count() < 0 ? std::chrono::nanoseconds(0) : d;
    SweepLocked(rt_.Now(), closing);
  }
  ResetSweep();
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  {
    std::vector<Conn> closing;
    std::lock_guard lock(mu_);
    max_idle_time_ = d.count() < 0 ? std::chrono::nanoseconds(0) : d;
    SweepLocked(rt_.Now(), closing);
  }
  ResetSweep();
}

Result<Lease> Pool::Lend(const Context& ctx, Conn conn, int entry) {
  if (conn.IsValid() && !conn.ResetSession(ctx)) return Lease(shared_from_this(), std::move(conn), entry);
  {
    std::lock_guard lock(mu_);
    FreeEntryLocked(entry);
    ReleaseSlotLocked();
  }
  return ErrBadConn();
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  AssertMayBlock("pool acquire");
  for (;;) {
    if (Error err = ctx.Err()) return err;
    const IdleHint hint = idle_hint;
    std::vector<Conn> closing;  // closed after the lock is released
    Conn taken;
    int entry = -1;
    std::shared_ptr<Waiter> w;
    bool dial = false;
    const auto now = rt_.Now();
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrPoolClosed();
      if (num_idle_ > 0) {
        // Only the connections taken are checked; the sweep handles the rest.
        int i = idle_head_;
        if (hint.pool == id_ && entries_[hint.entry].idle && entries_[hint.entry].gen == hint.gen) i = hint.entry;
        for (; i >= 0; i = idle_head_) {
          if (ExpireLocked(entries_[i], now)) {
            DropIdleLocked(i, closing);
            continue;
          }
          UnlinkIdleLocked(i);
          taken = std::move(entries_[i].conn);
          entry = i;
          break;
        }
        if (!closing.empty()) GrantSlotsLocked();
      }
      if (entry >= 0) {
        // Lent below, outside the lock.
      } else if (RoomLocked() && dialing_ < kMaxDials) {
        ++num_open_;
        ++dialing_;
        dial = true;
      } else {
        w = std::make_shared<Waiter>();
        w->for_dial = RoomLocked();
        waiters_.push_back(w);
        ++wait_count_;
      }
    }
    closing.clear();
    if (entry >= 0) {
      Result<Lease> lease = Lend(ctx, std::move(taken), entry);
      if (lease) return lease;
      continue;
    }
    if (!dial) {
      const auto start = rt_.Now();
      std::weak_ptr<Pool> weak = weak_from_this();
      DoneCallback cb = ctx.OnDone([weak, w] {
        if (auto pool = weak.lock()) {
          std::lock_guard lock(pool->mu_);
          w->canceled = true;
          w->cv.notify_one();
        }
      });
      std::unique_lock lock(mu_);
      w->cv.wait(lock, [&] { return w->entry >= 0 || w->slot || w->failed || w->canceled || closed_; });
      wait_duration_ += std::chrono::duration_cast<std::chrono::nanoseconds>(rt_.Now() - start);
      if (w->entry >= 0) {
        lock.unlock();
        if (w->canceled) {
          Put(std::move(w->conn), w->entry);
          return ctx.Err() ? ctx.Err() : Canceled();
        }
        Result<Lease> lease = Lend(ctx, std::move(w->conn), w->entry);
        if (lease) return lease;
        continue;
      }
      if (w->slot) {
        if (w->canceled || closed_) {
          EndDialLocked(false, Error());
          return closed_ ? ErrPoolClosed() : (ctx.Err() ? ctx.Err() : Canceled());
        }
      } else {
        if (!w->failed) waiters_.remove(w);  // still queued
        if (closed_) return ErrPoolClosed();
        if (w->canceled) return ctx.Err() ? ctx.Err() : Canceled();
        return w->failed;
      }
    }
    Result<Conn> conn = connector_->Connect(ctx);
    if (conn && *conn) {
      {
        std::lock_guard lock(mu_);
        EndDialLocked(true, Error());
        entry = NewEntryLocked(rt_.Now());
      }
      return Lease(shared_from_this(), std::move(*conn), entry);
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

void Pool::Put(Conn conn, int entry) {
  Conn closing;  // closed after the lock is released: declared before it
  const bool valid = conn.IsValid();
  const auto now = rt_.Now();
  std::lock_guard lock(mu_);
  Entry& e = entries_[entry];
  if (closed_ || !valid || (max_lifetime_.count() > 0 && now - e.created >= max_lifetime_)) {
    if (!closed_ && valid) ++max_lifetime_closed_;
  } else {
    while (!waiters_.empty() && waiters_.front()->canceled) waiters_.pop_front();
    if (!waiters_.empty()) {
      Waiter& w = *waiters_.front();
      w.conn = std::move(conn);
      w.entry = entry;
      w.cv.notify_one();
      waiters_.pop_front();
      return;
    }
    if (num_idle_ < MaxIdleLocked()) {
      e.conn = std::move(conn);
      e.returned = now;
      PushIdleLocked(entry);
      idle_hint = IdleHint{id_, entry, e.gen};
      return;
    }
    ++max_idle_closed_;
  }
  closing = std::move(conn);
  FreeEntryLocked(entry);
  ReleaseSlotLocked();
}

Result<int64_t> Pool::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return lease.error();
  return lease->conn().Exec(ctx, sql, params);
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params, QueryOptions options) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return lease.error();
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
  s.MaxOpenConnections = max_open_;
  s.OpenConnections = num_open_;
  s.Idle = num_idle_;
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
    if (closed_) return Error();
    closed_ = true;
    while (idle_head_ >= 0) DropIdleLocked(idle_head_, closing);
    for (auto& w : waiters_) w->cv.notify_one();
  }
  ResetSweep();
  return Error();
}

}  // namespace lib::sql::pg
