// Internal: one libpq connection driven asynchronously. Every wait polls the
// socket together with an eventfd that a context's OnDone callback signals,
// so cancellation and deadlines stop a statement at once (a cancel request
// bounded in time, cancel.h, then the rest of the statement's results are
// drained). Used by conn, rows, tx and
// copy; not part of the public surface.
// Not thread-safe: one user at a time, except Waker::Wake.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/params.h"

namespace lib::sql::pg {
class ConnHooks;
}

namespace lib::sql::pg::detail {

struct PGconnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, PGconnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// Time allowed for clean-up after a cancellation (draining, ROLLBACK).
inline constexpr std::chrono::seconds kCleanupTimeout{5};

// An eventfd shared with OnDone callbacks, which may still run after the
// session is gone; hence shared ownership.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> Make();
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const;  // thread-safe
  void Clear() const;

 private:
  const int fd_;
};

// Statements with parameters kept prepared per session, by SQL text.
inline constexpr size_t kStatementCacheSize = 128;

// Where the connection goes, for network errors.
struct Endpoint {
  std::string net;     // "tcp" or "unix"
  std::string addr;    // "host:port" or socket path
  std::string source;  // local "ip:port"; empty for unix sockets
};

class Session {
 public:
  Session(ConnPtr conn, std::shared_ptr<Waker> waker, Endpoint endpoint);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  PGconn* raw() const { return conn_.get(); }
  const Endpoint& endpoint() const { return endpoint_; }
  bool broken() const { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }
  void MarkBroken() { broken_ = true; }

  // A statement whose results are still being read (streamed rows, COPY).
  bool busy() const { return busy_; }
  void SetBusy(bool busy) { busy_ = busy; }
  // Changes with every statement, so stale row sets can tell they are closed.
  uint64_t stream_id() const { return stream_id_; }

  // A context (a transaction's) whose end also interrupts every wait.
  void Bind(const Context& ctx);
  void Unbind();
  const std::optional<Context>& bound() const { return bound_; }

  void SetHooks(std::shared_ptr<ConnHooks> hooks) { hooks_ = std::move(hooks); }
  ConnHooks* hooks() const { return hooks_.get(); }

  // Sends one statement with text parameters and flushes it. A statement
  // with parameters is prepared on its first use (one extra round trip) and
  // run by name after that; the least recently used of more than
  // statement_cache_size() texts is deallocated.
  Error Send(const Context& ctx, std::string_view sql, const Params& params, bool single_row);
  // The next result of the statement; nullptr when it has no more. When ctx
  // (or the bound context) ends, the statement is cancelled and drained and
  // the context's error returned.
  Result<ResultPtr> GetResult(const Context& ctx);
  // Reads and drops the remaining results; a COPY IN in progress is aborted.
  Error Drain(const Context& ctx, bool interruptible);
  // Cancels the running statement on the server (waiting for the server's
  // answer at most kCancelTimeout) and drains it (clean-up deadline); marks
  // the session broken when either fails.
  void CancelAndDrain();
  // Writes queued output; waits for the socket as needed.
  Error Flush(const Context& ctx, bool interruptible);
  Error PutCopyData(const Context& ctx, std::string_view data);
  Error PutCopyEnd(const Context& ctx, const char* error_message, bool interruptible);

  // The failure a result reports: PgError with an SQLSTATE; when the
  // connection was lost, the FATAL error the server sent before closing, or
  // a NetError; else a plain error. Empty for a success.
  Error ResultError(const PGresult* res) const;
  // A NetError for op ("read", "write") from libpq's last message.
  Error NetFailure(std::string_view op) const;
  // The failure of a read or write (op) that found the connection gone: the
  // server's own error when its message arrived before the end (a
  // terminated backend's FATAL 57P01), else a NetError for op.
  Error LostConnection(std::string_view op);
  // Hands a failure to the hooks and notes a lost connection; returns err.
  Error Observe(Error err);

  size_t statement_cache_size() const { return statement_cache_size_; }
  // 0 turns preparing off; statements past the new bound are deallocated.
  void SetStatementCacheSize(size_t size);
  // The number of statements this session keeps prepared.
  size_t prepared_count() const { return prepared_.size(); }

 private:
  // Waits until the socket is readable (or writable with want_write).
  // Returns the poll events that are ready.
  Result<short> Wait(const Context& ctx, bool want_write, bool interruptible);
  Result<ResultPtr> GetResultWait(const Context& ctx, bool interruptible);

  static void OnNotice(void* arg, const PGresult* res);

  // The name of sql's prepared statement, preparing it when needed.
  Result<std::string> Prepare(const Context& ctx, std::string_view sql, int n_params);
  // Flushes a statement of the session's own and reads it to its end; its
  // failure is returned (and observed).
  Error AwaitOwn(const Context& ctx);
  void Forget(std::list<std::pair<std::string, std::string>>::iterator it);
  void ForgetAll();
  // Drops a statement whose server copy can no longer be run.
  void NoteResult(const PGresult* res);

  ConnPtr conn_;
  std::shared_ptr<Waker> waker_;
  const Endpoint endpoint_;
  std::shared_ptr<ConnHooks> hooks_;
  std::optional<Context> bound_;
  DoneCallback bound_cb_;
  // A FATAL error the server sent outside a statement (before it closed).
  Error unsolicited_;
  bool broken_ = false;
  bool busy_ = false;
  uint64_t stream_id_ = 0;

  // (SQL text, statement name), most recently used first.
  using Entry = std::pair<std::string, std::string>;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> prepared_;
  // Evicted names still on the server; deallocated outside a transaction.
  std::vector<std::string> stale_;
  // The name of the prepared statement in flight, for NoteResult.
  std::string running_prepared_;
  size_t statement_cache_size_ = kStatementCacheSize;
  uint64_t next_statement_ = 0;
};

// Makes a clean-up context: no cancellation, kCleanupTimeout deadline.
std::pair<Context, CancelFunc> CleanupContext();

// Refuses a session whose server reports standard_conforming_strings other
// than on: statement texts quote literals by doubling single quotes only, so
// a backslash must be a plain character.
Error CheckStandardConformingStrings(PGconn* conn);

// The text of a libpq message without its trailing newline.
std::string TrimMessage(const char* message);

}  // namespace lib::sql::pg::detail
