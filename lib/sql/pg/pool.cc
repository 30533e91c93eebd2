#include "lib/sql/pg/pool.h"

#include <utility>
#include <vector>

#include "lib/sql/pg/detail/run.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg {

Lease::Lease(std::shared_ptr<Pool> pool, Conn conn, std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_), created_);
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Open(std::shared_ptr<Connector> connector, std::function<Clock::time_point()> now) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), std::move(now)));
}

Pool::Pool(std::shared_ptr<Connector> connector, std::function<Clock::time_point()> now)
    : connector_(std::move(connector)), now_(std::move(now)) {}

Pool::~Pool() { (void)Close(); }

int Pool::MaxIdleLocked() const {
  int n = max_idle_ == 0 ? kDefaultMaxIdle : (max_idle_ < 0 ? 0 : max_idle_);
  if (max_open_ > 0 && n > max_open_) n = max_open_;
  return n;
}

bool Pool::ExpiredLocked(Clock::time_point created, Clock::time_point now) const {
  return max_lifetime_.count() > 0 && now - created >= max_lifetime_;
}

void Pool::ReleaseSlotLocked() {
  --num_open_;
  GrantSlotsLocked();
}

void Pool::GrantSlotsLocked() {
  while (!waiters_.empty() && (max_open_ <= 0 || num_open_ < max_open_)) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->canceled) continue;
    w->slot = true;
    ++num_open_;
    w->cv.notify_one();
  }
}

void Pool::SweepLocked(Clock::time_point now, std::vector<Conn>& closing) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (ExpiredLocked(it->created, now)) {
      ++max_lifetime_closed_;
    } else if (max_idle_time_.count() > 0 && now - it->returned >= max_idle_time_) {
      ++max_idle_time_closed_;
    } else {
      ++it;
      continue;
    }
    closing.push_back(std::move(it->conn));
    it = idle_.erase(it);
    ReleaseSlotLocked();
  }
}

void Pool::TrimIdleLocked(std::vector<Conn>& closing) {
  while (idle_.size() > static_cast<size_t>(MaxIdleLocked())) {
    closing.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
    ++max_idle_closed_;
    ReleaseSlotLocked();
  }
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_open_ = n < 0 ? 0 : n;
  TrimIdleLocked(closing);
  // A higher limit lets waiters dial.
  GrantSlotsLocked();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_idle_ = n;
  TrimIdleLocked(closing);
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_lifetime_ = d.count() < 0 ? std::chrono::nanoseconds(0) : d;
  SweepLocked(now_(), closing);
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  max_idle_time_ = d.count() < 0 ? std::chrono::nanoseconds(0) : d;
  SweepLocked(now_(), closing);
}

Result<Lease> Pool::Lend(const Context& ctx, Idle idle) {
  if (idle.conn.IsValid() && !idle.conn.ResetSession(ctx)) {
    return Lease(shared_from_this(), std::move(idle.conn), idle.created);
  }
  {
    std::lock_guard lock(mu_);
    ReleaseSlotLocked();
  }
  idle.conn = Conn();
  return ErrBadConn();
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    std::vector<Conn> closing;  // closed after the lock is released
    std::optional<Idle> taken;
    std::shared_ptr<Waiter> w;
    bool dial = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrPoolClosed();
      SweepLocked(now_(), closing);
      if (!idle_.empty()) {
        taken.emplace(std::move(idle_.back()));
        idle_.pop_back();
      } else if (max_open_ <= 0 || num_open_ < max_open_) {
        ++num_open_;
        dial = true;
      } else {
        w = std::make_shared<Waiter>();
        waiters_.push_back(w);
        ++wait_count_;
      }
    }
    closing.clear();
    if (taken) {
      Result<Lease> lease = Lend(ctx, std::move(*taken));
      if (lease) return lease;
      continue;
    }
    if (!dial) {
      const auto start = Clock::now();
      std::weak_ptr<Pool> weak = weak_from_this();
      DoneCallback cb = ctx.OnDone([weak, w] {
        if (auto pool = weak.lock()) {
          std::lock_guard lock(pool->mu_);
          w->canceled = true;
          w->cv.notify_one();
        }
      });
      std::unique_lock lock(mu_);
      w->cv.wait(lock, [&] { return w->conn || w->slot || w->canceled || closed_; });
      wait_duration_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      waiters_.remove(w);
      if (w->conn) {
        Idle got = std::move(*w->conn);
        lock.unlock();
        if (w->canceled) {
          Put(std::move(got.conn), got.created);
          return ctx.Err() ? ctx.Err() : Canceled();
        }
        Result<Lease> lease = Lend(ctx, std::move(got));
        if (lease) return lease;
        continue;
      }
      if (w->slot) {
        if (w->canceled || closed_) {
          ReleaseSlotLocked();
          return closed_ ? ErrPoolClosed() : (ctx.Err() ? ctx.Err() : Canceled());
        }
      } else {
        if (closed_) return ErrPoolClosed();
        return ctx.Err() ? ctx.Err() : Canceled();
      }
    }
    Result<Conn> conn = connector_->Connect(ctx);
    if (!conn || !*conn) {
      {
        std::lock_guard lock(mu_);
        ReleaseSlotLocked();
      }
      if (!conn) return conn.error();
      return errors::New("pg: the connector returned no connection");
    }
    return Lease(shared_from_this(), std::move(*conn), now_());
  }
}

void Pool::Put(Conn conn, Clock::time_point created) {
  std::vector<Conn> closing;
  const bool valid = conn.IsValid();
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (closed_ || !valid || ExpiredLocked(created, now)) {
    if (!closed_ && valid) ++max_lifetime_closed_;
    closing.push_back(std::move(conn));
    ReleaseSlotLocked();
  } else {
    std::shared_ptr<Waiter> w;
    while (!waiters_.empty() && !w) {
      w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->canceled) w.reset();
    }
    if (w) {
      w->conn.emplace(Idle{std::move(conn), created, now});
      w->cv.notify_one();
    } else if (idle_.size() < static_cast<size_t>(MaxIdleLocked())) {
      idle_.push_back(Idle{std::move(conn), created, now});
    } else {
      ++max_idle_closed_;
      closing.push_back(std::move(conn));
      ReleaseSlotLocked();
    }
  }
  SweepLocked(now, closing);
  // closing is destroyed after the lock: it is declared before it.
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
  s.Idle = static_cast<int>(idle_.size());
  s.InUse = num_open_ - s.Idle;
  s.WaitCount = wait_count_;
  s.WaitDuration = wait_duration_;
  s.MaxIdleClosed = max_idle_closed_;
  s.MaxIdleTimeClosed = max_idle_time_closed_;
  s.MaxLifetimeClosed = max_lifetime_closed_;
  return s;
}

Error Pool::Close() {
  std::vector<Conn> closing;
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  for (Idle& i : idle_) closing.push_back(std::move(i.conn));
  num_open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  for (auto& w : waiters_) w->cv.notify_one();
  return Error();
}

}  // namespace lib::sql::pg
