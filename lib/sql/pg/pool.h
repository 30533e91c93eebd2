// The connection pool: connections are dialled through a Connector, reused
// while valid, and closed by the pool's limits (open, idle, lifetime, idle
// time). Statements run on a borrowed connection; Begin keeps one for the
// transaction.
//
// Reuse: a returned connection that is no longer IsValid() is closed; before
// an idle connection is handed out again, ResetSession() must accept it,
// otherwise it is closed and another one taken or dialled. Expired idle
// connections are closed when the pool is next used (there is no timer).
//
// Thread-safe: all methods may be called concurrently. The pool's lock is
// held only to take or put a connection and to count; dialling, resetting and
// statements run outside it. Create with Pool::Open (a Lease keeps its pool
// alive).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/params.h"
#include "lib/sql/pg/rows.h"
#include "lib/sql/pg/tx.h"

namespace lib::sql::pg {

struct PoolStats {
  int MaxOpenConnections = 0;  // 0: unlimited
  int OpenConnections = 0;     // in use and idle
  int InUse = 0;
  int Idle = 0;
  int64_t WaitCount = 0;                    // callers that had to wait for a connection
  std::chrono::nanoseconds WaitDuration{0};  // their total wait
  int64_t MaxIdleClosed = 0;                 // closed by the idle-connection limit
  int64_t MaxIdleTimeClosed = 0;             // closed after sitting idle too long
  int64_t MaxLifetimeClosed = 0;             // closed at the end of their lifetime
};

class Pool;

// A connection borrowed from the pool; given back when destroyed.
// Not thread-safe: one task at a time.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  Conn& conn() { return conn_; }
  Conn* operator->() { return &conn_; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, Conn conn, std::chrono::steady_clock::time_point created);
  void Release();

  std::shared_ptr<Pool> pool_;
  Conn conn_;
  std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;
  // Defaults follow common pool practice: unlimited open, 2 idle.
  static constexpr int kDefaultMaxIdle = 2;

  // now: the clock for lifetimes and idle times (tests inject one).
  static std::shared_ptr<Pool> Open(std::shared_ptr<Connector> connector,
                                    std::function<Clock::time_point()> now = Clock::now);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Limits; each may be changed at any time.
  // n <= 0: unlimited. Lowers the idle limit to n when that is above it.
  void SetMaxOpenConns(int n);
  // n > 0: keep at most n idle; 0: the default (2); n < 0: keep none.
  void SetMaxIdleConns(int n);
  // d <= 0: no limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  // Borrows a connection: an idle one, a new one within the open limit, or
  // the next one given back (waiting honours ctx).
  Result<Lease> Acquire(const Context& ctx);

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // The rows keep their connection until they are closed or destroyed.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}, QueryOptions options = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Tx> Begin(const Context& ctx, TxOptions options = {});
  Error Ping(const Context& ctx);

  PoolStats Stats() const;
  // Closes idle connections and refuses new work (ErrPoolClosed()); borrowed
  // connections are closed when given back.
  Error Close();

 private:
  struct Idle {
    Conn conn;
    Clock::time_point created;
    Clock::time_point returned;
  };
  struct Waiter {
    std::condition_variable cv;
    std::optional<Idle> conn;  // handed over by Put
    bool slot = false;         // allowed to dial
    bool canceled = false;
  };

  Pool(std::shared_ptr<Connector> connector, std::function<Clock::time_point()> now);
  friend class Lease;
  void Put(Conn conn, Clock::time_point created);
  // Takes expired idle connections out (mu_ held); the caller closes them.
  void SweepLocked(Clock::time_point now, std::vector<Conn>& closing);
  // Frees an open slot (mu_ held): a waiter may dial in its place.
  void ReleaseSlotLocked();
  void GrantSlotsLocked();
  int MaxIdleLocked() const;
  void TrimIdleLocked(std::vector<Conn>& closing);
  bool ExpiredLocked(Clock::time_point created, Clock::time_point now) const;
  // Checks a connection taken from the idle list before it is lent.
  Result<Lease> Lend(const Context& ctx, Idle idle);

  const std::shared_ptr<Connector> connector_;        // set once
  const std::function<Clock::time_point()> now_;      // set once

  mutable std::mutex mu_;
  std::deque<Idle> idle_;                       // guarded by mu_; most recent at the back
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  int num_open_ = 0;                            // guarded by mu_; includes dials in progress
  bool closed_ = false;                         // guarded by mu_
  int max_open_ = 0;                            // guarded by mu_
  int max_idle_ = 0;                            // guarded by mu_; as given to SetMaxIdleConns
  std::chrono::nanoseconds max_lifetime_{0};    // guarded by mu_
  std::chrono::nanoseconds max_idle_time_{0};   // guarded by mu_
  int64_t wait_count_ = 0;                      // guarded by mu_
  std::chrono::nanoseconds wait_duration_{0};   // guarded by mu_
  int64_t max_idle_closed_ = 0;                 // guarded by mu_
  int64_t max_idle_time_closed_ = 0;            // guarded by mu_
  int64_t max_lifetime_closed_ = 0;             // guarded by mu_
};

}  // namespace lib::sql::pg
