/*
 * Runs statements between BEGIN and COMMIT or ROLLBACK on one session, tied to the context given
 * to Begin. Each statement method first checks that the transaction is active and its context
 * alive; an ended context rolls back at that point. Commit, Rollback, the destructor and move
 * assignment finish through End, which leaves the session idle or marked broken.
 */
#include "lib/sql/pg/tx.h"

#include <cstring>
#include <utility>

#include "lib/sql/pg/detail/run.h"
#include "lib/sql/pg/detail/session.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg {
namespace {

using detail::ResultPtr;
using detail::Session;

// The default level adds nothing, so the server's own setting applies. Serializable and read-only
// give "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY".
std::string BeginStatement(const TxOptions& o) {
  std::string sql = "BEGIN";
  switch (o.isolation) {
    case IsolationLevel::kDefault: break;
    case IsolationLevel::kReadUncommitted: sql += " ISOLATION LEVEL READ UNCOMMITTED"; break;
    case IsolationLevel::kReadCommitted: sql += " ISOLATION LEVEL READ COMMITTED"; break;
    case IsolationLevel::kRepeatableRead: sql += " ISOLATION LEVEL REPEATABLE READ"; break;
    case IsolationLevel::kSerializable: sql += " ISOLATION LEVEL SERIALIZABLE"; break;
  }
  if (o.read_only) sql += " READ ONLY";
  return sql;
}

// Runs a statement without parameters; returns its command tag.
Result<std::string> RunForTag(Session& s, const Context& ctx, std::string_view sql) {
  if (Error err = s.Send(ctx, sql, {}, false)) return err;
  std::string tag;
  Error first;
  for (;;) {
    Result<ResultPtr> r = s.GetResult(ctx);
    if (!r) return first ? first : r.error();
    if (*r == nullptr) break;
    if (Error err = s.ResultError(r->get())) {
      if (!first) first = s.Observe(err);
    } else {
      tag = PQcmdStatus(r->get());
    }
  }
  if (first) return first;
  return tag;
}

}  // namespace

// The session is borrowed; keep holds what must stay alive until End releases it.
struct Tx::State {
  Session* session = nullptr;
  Context ctx;
  std::shared_ptr<void> keep;
  bool done = false;
};

Result<Tx> Tx::Begin(const Context& ctx, Conn& conn, TxOptions options, std::shared_ptr<void> keep) {
  if (!conn) return ErrBadConn();
  Result<int64_t> r = detail::RunExec(*conn.session(), ctx, BeginStatement(options), {});
  if (!r) return r.error();
  auto state = std::make_unique<State>();
  state->session = conn.session();
  state->ctx = ctx;
  state->keep = std::move(keep);
  // Bound only after BEGIN succeeded; from here on the transaction's context also interrupts waits
  // made under a statement's own context.
  state->session->Bind(ctx);
  return Tx(std::move(state));
}

Tx::Tx(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The source is left without a state, so its destructor has nothing to roll back.
Tx::Tx(Tx&&) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // The transaction being replaced must end first, or its session would stay inside it.
    if (Active()) (void)End("ROLLBACK");
    state_ = std::move(other.state_);
  }
  return *this;
}

Tx::~Tx() {
  if (Active()) (void)End("ROLLBACK");
}

bool Tx::Active() const { return state_ && !state_->done; }

// The call that finds the context ended returns the context's error; calls after it get ErrTxDone.
Error Tx::Check() {
  if (!Active()) return ErrTxDone();
  if (Error err = state_->ctx.Err()) {
    (void)End("ROLLBACK");
    return err;
  }
  return Error();
}

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (Error err = Check()) return err;
  Result<int64_t> r = detail::RunExec(*state_->session, ctx, sql, params);
  // A failed statement alone does not end the transaction, which stays open for the caller to roll
  // back. Only the end of its context does.
  if (!r && state_->ctx.Err()) (void)End("ROLLBACK");
  return r;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params, QueryOptions options) {
  if (Error err = Check()) return err;
  Result<Rows> r = detail::RunQuery(*state_->session, ctx, sql, params, options, nullptr);
  if (!r && state_->ctx.Err()) (void)End("ROLLBACK");
  return r;
}

Result<Row> Tx::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  if (Error err = Check()) return err;
  Result<Row> r = detail::RunQueryRow(*state_->session, ctx, sql, params);
  if (!r && state_->ctx.Err()) (void)End("ROLLBACK");
  return r;
}

// On success the session is marked busy, so Send refuses other statements until the COPY is
// closed. Any other outcome is an error, and the results left are drained. A SELECT is reported as
// not being a COPY; a COPY TO STDOUT also leaves the session broken, as Drain does not read its
// data.
Result<CopyIn> Tx::Copy(const Context& ctx, std::string_view copy_sql) {
  if (Error err = Check()) return err;
  Session& s = *state_->session;
  if (Error err = s.Send(ctx, copy_sql, {}, false)) return err;
  Result<ResultPtr> r = s.GetResult(ctx);
  if (!r) {
    if (state_->ctx.Err()) (void)End("ROLLBACK");
    return r.error();
  }
  if (*r != nullptr && PQresultStatus(r->get()) == PGRES_COPY_IN) {
    s.SetBusy(true);
    return CopyIn(&s, ctx, PQnfields(r->get()));
  }
  Error err = *r == nullptr ? errors::New("pg: the server returned no result") : s.ResultError(r->get());
  if (!err) err = errors::New("pg: not a COPY ... FROM STDIN statement");
  (void)s.Observe(err);
  auto [cctx, cancel] = detail::CleanupContext();
  if (s.Drain(cctx, false)) s.MarkBroken();
  cancel();
  return err;
}

Error Tx::Commit() {
  if (!Active()) return ErrTxDone();
  if (Error err = state_->ctx.Err()) {
    (void)End("ROLLBACK");
    return err;
  }
  return End("COMMIT");
}

Error Tx::Rollback() {
  if (!Active()) return ErrTxDone();
  return End("ROLLBACK");
}

// Requires an active transaction. It is marked done first, so it cannot be ended twice, and
// unbound so that its ended context does not interrupt the cleanup.
Error Tx::End(std::string_view sql) {
  State& st = *state_;
  st.done = true;
  Session& s = *st.session;
  s.Unbind();
  auto [cleanup, cancel] = detail::CleanupContext();
  // Open rows are read to their end, and an open COPY is made to fail. That failure aborts the
  // transaction, so a COMMIT then returns ErrTxAborted.
  if (s.busy() && s.Drain(cleanup, false)) s.MarkBroken();
  Error err;
  if (!s.broken()) {
    const bool commit = sql == "COMMIT";
    // COMMIT still obeys the transaction's context; ROLLBACK uses the cleanup one, since the other
    // may be over.
    Result<std::string> tag = RunForTag(s, commit ? st.ctx : cleanup, sql);
    if (!tag) {
      err = tag.error();
    } else if (commit && *tag == "ROLLBACK") {
      err = ErrTxAborted();
    }
    // A cancelled COMMIT may leave the transaction open; never hand it on.
    if (!s.broken() && PQtransactionStatus(s.raw()) != PQTRANS_IDLE) {
      Result<std::string> rb = RunForTag(s, cleanup, "ROLLBACK");
      if (!rb || PQtransactionStatus(s.raw()) != PQTRANS_IDLE) s.MarkBroken();
    }
  } else {
    err = ErrBadConn();
  }
  cancel();
  // Released last, so that what it holds lives until the session is idle or marked broken.
  st.keep.reset();
  return err;
}

}  // namespace lib::sql::pg
