// The connection pool: connections are dialled through a Connector, reused
// while valid, and closed by the pool's limits (open, idle, lifetime, idle
// time). Statements run on a borrowed connection; Begin keeps one for the
// transaction.
//
// Reuse: taking and returning a connection costs the same however many are
// idle. A caller gets the connection its thread returned last if that is
// still idle (it is warm in this CPU's caches), else the most recently
// returned one, so the others age out. A returned connection that is no longer
// IsValid() is closed; before an idle connection is handed out again, its
// lifetime and idle time are checked and ResetSession() must accept it,
// otherwise it is closed and another one taken or dialled. While a lifetime
// or idle time is set, a background task of the pool's runtime closes the
// idle connections that expire untouched.
// At most kMaxDials dials run at once; other callers wait for a returned
// connection or a dial slot, and a failed dial fails the callers that waited
// only for it, so an outage costs a few dials, not one per caller.
//
// Thread-safe: all methods may be called concurrently. The pool's lock is
// held only to take or put a connection and to count; dialling, resetting,
// closing and statements run outside it. Create with Pool::Open (a Lease
// keeps its pool alive).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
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
  Lease(std::shared_ptr<Pool> pool, Conn conn, int entry);
  void Release();

  std::shared_ptr<Pool> pool_;
  Conn conn_;
  int entry_ = -1;  // the pool's record of the connection
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // The idle limit when none is set: the open limit, or kDefaultMaxIdle when
  // opening is unlimited. It is sized for the callers of a worker pool, so
  // that steady concurrent use never closes and redials connections.
  static constexpr int kDefaultMaxIdle = 64;
  // Dials in flight at once.
  static constexpr int kMaxDials = 2;
  // The idle sweep runs every min(lifetime, idle time), but not more often
  // than this.
  static constexpr std::chrono::seconds kMinSweepInterval{1};

  // rt: the clock of lifetimes, idle times and waits, and the runner of the
  // idle sweep; it must outlive the pool.
  static std::shared_ptr<Pool> Open(std::shared_ptr<Connector> connector, runtime::Runtime& rt = runtime::Default());
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Limits; each may be changed at any time.
  // n <= 0: unlimited. Lowers the idle limit to n when that is above it.
  void SetMaxOpenConns(int n);
  // n > 0: keep at most n idle; 0: the default (see kDefaultMaxIdle); n < 0:
  // keep none.
  void SetMaxIdleConns(int n);
  // d <= 0: no limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  // Borrows a connection: an idle one, a new one within the open and dial
  // limits, or the next one given back (waiting honours ctx). Blocks: never
  // call it on an I/O thread.
  Result<Lease> Acquire(const Context& ctx);

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // The rows keep their connection until they are closed or destroyed.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}, QueryOptions options = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Tx> Begin(const Context& ctx, TxOptions options = {});
  Error Ping(const Context& ctx);

  PoolStats Stats() const;
  // Closes idle connections, stops the idle sweep and refuses new work
  // (ErrPoolClosed()); borrowed connections are closed when given back.
  Error Close();

 private:
  // One per open connection, lent or idle; reused after the connection
  // closes. An index into entries_ stays valid while its connection is open.
  struct Entry {
    Conn conn;  // while idle
    runtime::SteadyTime created;
    runtime::SteadyTime returned;
    uint32_t gen = 0;  // bumped when the entry is freed, so stale hints miss
    bool idle = false;
    int prev = -1;  // idle list, most recently returned first
    int next = -1;  // idle list, or the free list
  };
  struct Waiter {
    std::condition_variable cv;
    Conn conn;  // handed over by Put, with its entry
    int entry = -1;
    bool slot = false;  // allowed to dial
    // Queued with room to open: it waits only for the dial limit and shares
    // the failure of a dial.
    bool for_dial = false;
    Error failed;  // that failure
    bool canceled = false;
  };

  Pool(std::shared_ptr<Connector> connector, runtime::Runtime& rt);
  friend class Lease;
  void Put(Conn conn, int entry);
  bool RoomLocked() const;
  // Frees an open slot (mu_ held): a waiter may dial in its place.
  void ReleaseSlotLocked();
  // Lets waiters dial while the open and dial limits allow (mu_ held).
  void GrantSlotsLocked();
  // Ends a dial (mu_ held); a failure not caused by the dialler's own context
  // is handed to the callers that waited only for a dial.
  void EndDialLocked(bool ok, const Error& failure);
  int MaxIdleLocked() const;
  // Entries and the idle list (mu_ held).
  int NewEntryLocked(runtime::SteadyTime created);
  void FreeEntryLocked(int i);
  void PushIdleLocked(int i);
  void UnlinkIdleLocked(int i);
  // Closes idle entry i: its connection goes to closing, its slot is freed.
  void DropIdleLocked(int i, std::vector<Conn>& closing);
  void TrimIdleLocked(std::vector<Conn>& closing);
  // Counts and reports whether an idle connection has expired (mu_ held).
  bool ExpireLocked(const Entry& e, runtime::SteadyTime now);
  void SweepLocked(runtime::SteadyTime now, std::vector<Conn>& closing);
  // Closes the idle connections past their lifetime or idle time.
  void SweepIdle();
  // The sweep's pause for the current limits; zero: no sweep (mu_ held).
  std::chrono::nanoseconds SweepIntervalLocked() const;
  // Starts, restarts or stops the sweep task to match the limits.
  void ResetSweep();
  // Checks a connection taken from the idle list before it is lent.
  Result<Lease> Lend(const Context& ctx, Conn conn, int entry);

  const std::shared_ptr<Connector> connector_;  // set once
  runtime::Runtime& rt_;                        // set once
  const uint64_t id_;                           // set once; unique in the process, names the pool in hints

  mutable std::mutex mu_;
  std::vector<Entry> entries_;                  // guarded by mu_
  int free_ = -1;                               // guarded by mu_; head of the free entries
  int idle_head_ = -1;                          // guarded by mu_; most recently returned
  int idle_tail_ = -1;                          // guarded by mu_; longest idle
  int num_idle_ = 0;                            // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  int num_open_ = 0;                            // guarded by mu_; includes dials in progress
  int dialing_ = 0;                             // guarded by mu_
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

  // Taken after mu_ is released, never while holding it.
  std::mutex sweep_mu_;
  runtime::Task sweep_;                          // guarded by sweep_mu_
  std::chrono::nanoseconds sweep_interval_{0};  // guarded by sweep_mu_
};

}  // namespace lib::sql::pg
