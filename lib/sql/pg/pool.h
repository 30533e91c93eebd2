// The connection pool: connections are dialled through a Connector, reused
// while valid, and closed by the pool's limits (open, idle, lifetime, idle
// time). Statements run on a borrowed connection; Begin keeps one for the
// transaction.
//
// Reuse: taking and returning a connection costs the same however many are
// idle. A caller gets the connection its thread returned last if that is
// still idle (warm in this CPU's caches; taken and given back without the
// pool's lock), else the most recently listed idle one, so the others age
// out. A returned connection that is no longer IsValid() is closed; before
// an idle connection is handed out again, its lifetime and idle time are
// checked and ResetSession() must accept it, otherwise it is closed and
// another one taken or dialled. While a lifetime or idle time is set, a
// background task of the pool's runtime closes the idle connections that
// expire untouched.
// At most kMaxDials dials run at once; other callers wait for a returned
// connection or a dial slot, and a failed dial fails the callers that waited
// only for it, so an outage costs a few dials, not one per caller.
//
// Thread-safe: all methods may be called concurrently. The pool's lock is
// held only to take or put a connection and to count; dialling, resetting,
// closing and statements run outside it. Create with Pool::Open (a Lease
// keeps its pool alive).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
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

namespace detail {
// The pool's record of one open connection, lent or idle; reused after the
// connection closes. Entries never move, so a Lease and a thread's hint may
// point at one.
struct PoolEntry {
  // gen << 8 | state. The generation grows when the entry is freed, so an
  // exchange based on a stale hint fails.
  std::atomic<uint64_t> word{0};
  // Written and read only by whoever holds the entry (the state says who).
  Conn conn;  // while idle
  runtime::SteadyTime created;
  runtime::SteadyTime returned;
  // guarded by the pool's mu_: the idle list, or the free list (next).
  PoolEntry* prev = nullptr;
  PoolEntry* next = nullptr;
};
}  // namespace detail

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
  Lease(std::shared_ptr<Pool> pool, Conn conn, detail::PoolEntry* entry);
  void Release();

  std::shared_ptr<Pool> pool_;
  Conn conn_;
  detail::PoolEntry* entry_ = nullptr;  // the pool's record of the connection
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
  friend class Lease;
  using Entry = detail::PoolEntry;
  struct Waiter {
    std::condition_variable cv;
    Conn conn;  // handed over by Put, with its entry
    Entry* entry = nullptr;
    bool slot = false;  // allowed to dial
    // Queued with room to open: it waits only for the dial limit and shares
    // the failure of a dial.
    bool for_dial = false;
    Error failed;  // that failure
    bool canceled = false;
  };
  // An entry whose connection the caller holds; Acquire takes it over.
  struct Taken {
    Entry* entry = nullptr;
    Conn conn;
  };

  Pool(std::shared_ptr<Connector> connector, runtime::Runtime& rt);
  void Put(Conn conn, Entry* e);
  // Takes the idle entry this thread returned last without the lock (an
  // expired one is closed under it).
  bool TakeHinted(runtime::SteadyTime now, Taken& out);
  // Makes a held entry that is still listed idle again without the lock;
  // false when the pool's lock is needed.
  bool PutFast(Conn& conn, Entry* e, runtime::SteadyTime now);

  // The rest holds mu_.
  bool RoomLocked() const;
  int MaxIdle() const;
  // Frees an open slot: a waiter may dial in its place.
  void ReleaseSlotLocked();
  // Lets waiters dial while the open and dial limits allow.
  void GrantSlotsLocked();
  // Ends a dial; a failure not caused by the dialler's own context is handed
  // to the callers that waited only for a dial.
  void EndDialLocked(bool ok, const Error& failure);
  // Keeps waiters_count_ equal to the number of queued waiters.
  void CountWaitersLocked();
  Entry* NewEntryLocked(runtime::SteadyTime created);
  void FreeEntryLocked(Entry* e);
  void LinkIdleLocked(Entry* e);
  void UnlinkLocked(Entry* e);
  // Closes an entry the caller holds (listed or not) and frees its slot.
  void DropHeldLocked(Entry* e);
  // Visits the listed entries from the most recently listed (or the oldest).
  // fn(e) gets each idle one held and takes, drops or restores it; the walk
  // stops when fn returns false. Entries held by callers are unlisted on the
  // way (their Put lists them again).
  template <class Fn>
  void WalkIdleLocked(bool oldest_first, Fn fn);
  // Holds and unlists the first idle entry that has not expired; closes the
  // expired ones met on the way.
  bool TakeIdleLocked(runtime::SteadyTime now, std::vector<Conn>& closing, Taken& out);
  // Hands idle entries to queued callers.
  void ServeWaitersLocked(runtime::SteadyTime now, std::vector<Conn>& closing);
  void TrimIdleLocked(std::vector<Conn>& closing);
  // Counts an expired entry's reason; false when it has not expired.
  bool ExpireLocked(const Entry& e, runtime::SteadyTime now);
  void SweepLocked(runtime::SteadyTime now, std::vector<Conn>& closing);
  // Closes the idle connections past their lifetime or idle time.
  void SweepIdle();
  // The sweep's pause for the current limits; zero: no sweep.
  std::chrono::nanoseconds SweepIntervalLocked() const;
  // Starts, restarts or stops the sweep task to match the limits.
  void ResetSweep();
  // Checks a connection taken from the idle list before it is lent.
  Result<Lease> Lend(const Context& ctx, Taken taken);

  const std::shared_ptr<Connector> connector_;  // set once
  runtime::Runtime& rt_;                        // set once
  const uint64_t id_;                           // set once; unique in the process, names the pool in hints

  mutable std::mutex mu_;
  std::deque<Entry> entries_;                   // guarded by mu_; grows only, so entries stay put
  Entry* free_ = nullptr;                       // guarded by mu_
  Entry* idle_head_ = nullptr;                  // guarded by mu_; most recently listed
  Entry* idle_tail_ = nullptr;                  // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  int num_open_ = 0;                            // guarded by mu_; includes dials in progress
  int dialing_ = 0;                             // guarded by mu_
  int64_t wait_count_ = 0;                      // guarded by mu_
  std::chrono::nanoseconds wait_duration_{0};   // guarded by mu_
  int64_t max_idle_closed_ = 0;                 // guarded by mu_
  int64_t max_idle_time_closed_ = 0;            // guarded by mu_
  int64_t max_lifetime_closed_ = 0;             // guarded by mu_
  // Written under mu_, read without it by the lock-free take and put.
  std::atomic<bool> closed_{false};
  std::atomic<int> max_open_{0};
  std::atomic<int> max_idle_{0};  // as given to SetMaxIdleConns
  std::atomic<int64_t> max_lifetime_ns_{0};
  std::atomic<int64_t> max_idle_time_ns_{0};
  std::atomic<int> waiters_count_{0};
  // Changed with atomic operations, also without mu_.
  std::atomic<int> num_idle_{0};

  // Taken after mu_ is released, never while holding it.
  std::mutex sweep_mu_;
  runtime::Task sweep_;                         // guarded by sweep_mu_
  std::chrono::nanoseconds sweep_interval_{0};  // guarded by sweep_mu_
};

}  // namespace lib::sql::pg
