// One PostgreSQL connection: dial from settings, run statements with text
// parameters, stream result rows. Every wait honours the call context: when
// it is cancelled or its deadline passes, the running statement is cancelled
// on the server (PQcancel) and the call returns the context's error; the
// connection stays usable, or reports itself invalid when it could not be
// brought back to an idle state.
// Not thread-safe: one task at a time (the pool hands a connection to one
// caller). Conn is a movable handle; row sets and transactions made from it
// refer to it and must not outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/params.h"
#include "lib/sql/pg/rows.h"
#include "lib/sql/pg/settings.h"

namespace lib::sql::pg {

namespace detail {
class Session;
}

// Lets whoever dialled a connection watch it and retire it: a connector sets
// hooks on the connections it makes (for example to drop every connection of
// a server that lost its writer role). Called on the connection's task.
class ConnHooks {
 public:
  virtual ~ConnHooks() = default;
  // Every failure of the connection's statements, row sets, transactions and
  // COPY passes here before it reaches the caller (which gets it unchanged).
  virtual void Observe(const Error& err) { (void)err; }
  // False: the pool closes the connection instead of reusing it.
  virtual bool IsValid() { return true; }
  // Asked before the pool reuses the connection; ErrBadConn() (or any other
  // failure) makes the pool close it and dial a new one.
  virtual Error ResetSession(const Context& ctx) {
    (void)ctx;
    return Error();
  }
};

struct QueryOptions {
  // Fetch rows one at a time (PQsetSingleRowMode) instead of the whole result
  // at once; for large results. The connection is busy until the rows end or
  // are closed.
  bool single_row = false;
};

class Conn {
 public:
  Conn();
  explicit Conn(std::unique_ptr<detail::Session> session);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Runs a statement; returns the number of rows it affected (0 when the
  // command reports none).
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs a query; the rows borrow this connection until they are closed.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}, QueryOptions options = {});
  // The first row of a query; ErrNoRows() when it returns none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // A round trip to the server (an empty statement).
  Error Ping(const Context& ctx);

  // False once the connection is lost, broken by a failed clean-up, or
  // retired by its hooks.
  bool IsValid() const;
  // Checks that the connection can serve a new caller: idle (no transaction
  // or statement left open), not closed by the server, and accepted by the
  // hooks. ErrBadConn() when not.
  Error ResetSession(const Context& ctx);
  void SetHooks(std::shared_ptr<ConnHooks> hooks);
  // The server process id of this session.
  int BackendPID() const;

  explicit operator bool() const { return session_ != nullptr; }
  detail::Session* session() const { return session_.get(); }

 private:
  std::unique_ptr<detail::Session> session_;
};

// Opens a connection. Keyword/value arrays go to PQconnectStartParams (with
// expand_dbname off, so no value is read as a connection string). The wait
// is bounded by connect_timeout (whole seconds, 0 or absent: none; 1 counts
// as 2, as in libpq) and by the context. A server refusal gives a PgError
// (such as 28P01); settings libpq itself refuses (a bad option value, no
// password) a plain error; anything else on the way a NetError with op "dial".
Result<Conn> Dial(const Context& ctx, const Settings& settings);

}  // namespace lib::sql::pg
