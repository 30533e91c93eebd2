/*
 * Drives one libpq connection: sends a statement, waits for the socket in poll, and hands back
 * results. Send prepares statements that have parameters through a least-recently-used cache; the
 * results must then be read with GetResult until it yields null before the next Send. When a
 * context ends the wait for a result, the statement is cancelled and its remaining results are
 * drained, so that the session can be used again. A failed flush of a statement or a failed drain
 * marks the session broken, and Send refuses it from then on. Context callbacks interrupt the poll
 * through a shared Waker.
 */
#include "lib/sql/pg/detail/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/detail/cancel.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg::detail {
namespace {

// libpq returns null for a field the server did not send; that becomes an empty string, which
// callers test for.
std::string Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? v : "";
}

// Milliseconds until the earliest deadline, rounded up; -1 for none.
int PollTimeout(const Context& ctx, const std::optional<Context>& bound) {
  std::optional<Context::Clock::time_point> at = ctx.Deadline();
  if (bound) {
    if (auto b = bound->Deadline(); b && (!at || *b < *at)) at = b;
  }
  if (!at) return -1;
  const auto left = *at - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  // Rounding up keeps the last fraction from spinning: 0.2 ms left gives 1, not 0. Two hours left
  // is cut to 3600000, which also keeps the cast to int in range; Wait loops, so an early timeout
  // just polls again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000 * 60 * 60 ? 1000 * 60 * 60 : static_cast<int>(ms);
}

// Matches word, which must be in lower case, at the start of text and removes it, so that calls
// can be chained. Leading white space is removed even when there is no match. A letter or digit
// right after the word rules it out: "DISCARD ALL" matches "discard" and leaves " ALL", while
// "discarded" does not match.
bool IsWord(std::string_view& text, std::string_view word) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  if (text.size() > word.size() && std::isalnum(static_cast<unsigned char>(text[word.size()]))) return false;
  text.remove_prefix(word.size());
  return true;
}

// DEALLOCATE and DISCARD ALL drop the session's prepared statements.
bool DropsPrepared(std::string_view sql) {
  if (IsWord(sql, "deallocate")) return true;
  return IsWord(sql, "discard") && IsWord(sql, "all");
}

}  // namespace

// Nonblocking, so that Clear returns at once when nothing was signalled. Callbacks registered on
// contexts hold their own reference to the Waker, which keeps the descriptor open as long as one
// of them exists.
Result<std::shared_ptr<Waker>> Waker::Make() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return errors::Errorf("pg: eventfd: %s", std::strerror(errno));
  return std::make_shared<Waker>(fd);
}

Waker::~Waker() { ::close(fd_); }

void Waker::Wake() const {
  const uint64_t one = 1;
  // A full counter still wakes the poll, so a failed write needs no handling.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// One read resets the counter to zero, however many Wake calls raised it.
void Waker::Clear() const {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

// Derived from the background context, so cleanup can still talk to the server after the caller's
// context has ended, but for no longer than the timeout.
std::pair<Context, CancelFunc> CleanupContext() { return WithTimeout(Context::Background(), kCleanupTimeout); }

// Reads the value libpq tracks from the server's reports, without a round trip. A setting that was
// not reported counts as a failure.
Error CheckStandardConformingStrings(PGconn* conn) {
  const char* v = PQparameterStatus(conn, "standard_conforming_strings");
  if (v != nullptr && std::strcmp(v, "on") == 0) return Error();
  return errors::Errorf("pg: the server reports standard_conforming_strings %q; quoted literals would not be safe",
                        v != nullptr ? v : "unset");
}

std::string TrimMessage(const char* message) {
  std::string out = message ? message : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Session::Session(ConnPtr conn, std::shared_ptr<Waker> waker, Endpoint endpoint)
    : conn_(std::move(conn)), waker_(std::move(waker)), endpoint_(std::move(endpoint)) {
  // libpq keeps this raw pointer, so the session must stay at its address while the connection can
  // deliver notices.
  PQsetNoticeReceiver(conn_.get(), &Session::OnNotice, this);
}

void Session::OnNotice(void* arg, const PGresult* res) {
  // libpq hands an error that arrives outside a statement to the notice
  // hook; a FATAL one is the server's reason for the end that follows.
  // Other notices are dropped: callers log what matters to them.
  auto* self = static_cast<Session*>(arg);
  std::string severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if ((severity == "FATAL" || severity == "PANIC") && !self->unsolicited_) self->unsolicited_ = self->ResultError(res);
}

// Adds a second context, the transaction's, to the interruptible waits that follow, until Unbind.
// The callback captures the waker and not the session, so it does not depend on the session's
// lifetime.
void Session::Bind(const Context& ctx) {
  bound_ = ctx;
  bound_cb_ = ctx.OnDone([w = waker_] { w->Wake(); });
}

void Session::Unbind() {
  bound_cb_.Reset();
  bound_.reset();
}

// Waits until the socket is ready and returns its poll events, or the error of the context that
// ended the wait. A wake that arrives between the context checks and the poll is not lost: the
// eventfd stays readable, poll returns at once and the loop checks again. Input is watched even
// when writing, because Flush must read while the server is sending.
Result<short> Session::Wait(const Context& ctx, bool want_write, bool interruptible) {
  if (PQsocket(conn_.get()) < 0) {
    MarkBroken();
    return LostConnection(want_write ? "write" : "read");
  }
  DoneCallback cb = ctx.OnDone([w = waker_] { w->Wake(); });
  for (;;) {
    if (Error err = ctx.Err()) return err;
    if (interruptible && bound_) {
      if (Error err = bound_->Err()) return err;
    }
    pollfd fds[2] = {{PQsocket(conn_.get()), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {waker_->fd(), POLLIN, 0}};
    // Without interruptible the bound deadline must be left out here too: once passed, it would
    // give a timeout of 0 on each turn and the loop would spin.
    const int n = ::poll(fds, 2, PollTimeout(ctx, interruptible ? bound_ : std::nullopt));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("pg: poll: %s", std::strerror(errno));
    }
    if (fds[1].revents != 0) waker_->Clear();
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

// Puts one statement on the wire and returns without reading its results. The checks on state,
// contexts, text and parameters come before anything is sent, so a bad argument leaves the session
// usable.
Error Session::Send(const Context& ctx, std::string_view sql, const Params& params, bool single_row) {
  if (broken()) return ErrBadConn();
  if (busy_) return errors::New("pg: connection busy: close the open result set or COPY first");
  if (Error err = ctx.Err()) return err;
  if (bound_) {
    if (Error err = bound_->Err()) return err;
  }
  if (Error err = CheckNoZeroByte(sql, "statement text")) return err;
  // The server reports every change of the setting; a session that turned
  // it off is not used again.
  if (Error err = CheckStandardConformingStrings(conn_.get())) {
    MarkBroken();
    return Observe(err);
  }
  // The parameters as C strings; their pointers on the stack for the usual few.
  constexpr size_t kInlineParams = 16;
  const char* inline_values[kInlineParams] = {};
  std::vector<const char*> more_values;
  const char** values = inline_values;
  if (params.size() > kInlineParams) {
    more_values.resize(params.size());
    values = more_values.data();
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // An absent parameter keeps its null pointer, which libpq sends as SQL NULL. The other
    // pointers borrow from params, which must live until the send call below has copied them.
    if (!params[i]) continue;
    if (Error err = CheckNoZeroByte(*params[i], "parameter $", i + 1)) return err;
    values[i] = params[i]->c_str();
  }
  const int n_params = static_cast<int>(params.size());
  // In a failed transaction the statement fails anyway; preparing it would too.
  std::string name;
  if (n_params > 0 && statement_cache_size_ > 0 && PQtransactionStatus(conn_.get()) != PQTRANS_INERROR) {
    Result<std::string> prepared = Prepare(ctx, sql, n_params);
    if (!prepared) return prepared.error();
    name = std::move(*prepared);
  }
  ++stream_id_;
  // NoteResult uses this name to tie an error to its cached statement; empty, for an unnamed
  // statement, turns that check off.
  running_prepared_ = name;
  int sent = 0;
  if (name.empty()) {
    const std::string text(sql);
    sent = PQsendQueryParams(conn_.get(), text.c_str(), n_params, nullptr, values, nullptr, nullptr, 0);
  } else {
    sent = PQsendQueryPrepared(conn_.get(), name.c_str(), n_params, values, nullptr, nullptr, 0);
  }
  if (!sent) {
    return Observe(broken() ? LostConnection("write") : errors::New("pg: " + TrimMessage(PQerrorMessage(conn_.get()))));
  }
  // Forgotten before the outcome is known. If the statement fails, the cost is preparing again;
  // new names come from a rising counter, so they do not clash with statements still on the
  // server.
  if (n_params == 0 && DropsPrepared(sql)) ForgetAll();
  // libpq accepts this switch only after the send and before the first result is fetched.
  if (single_row && !PQsetSingleRowMode(conn_.get())) {
    MarkBroken();
    return Observe(errors::New("pg: cannot switch to single-row mode"));
  }
  if (Error err = Flush(ctx, true)) {
    // Part of the statement may be on the wire; the session cannot be trusted.
    MarkBroken();
    return err;
  }
  return Error();
}

// Returns the server-side name for sql, preparing it on a miss. A hit moves the entry to the
// front; splice keeps the iterators in prepared_ valid. A miss first evicts from the back: with a
// size of 2 and A, then B in use, preparing C evicts A.
Result<std::string> Session::Prepare(const Context& ctx, std::string_view sql, int n_params) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  // The name left from the previous statement must go first: a DEALLOCATE below that fails with
  // 26000 would otherwise make NoteResult forget the whole cache.
  running_prepared_.clear();
  while (!lru_.empty() && prepared_.size() >= statement_cache_size_) Forget(std::prev(lru_.end()));
  // Inside a transaction a failed DEALLOCATE would abort it: evicted
  // statements wait for the session to be idle.
  if (!stale_.empty() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) {
    std::string drop;
    for (const std::string& name : stale_) drop += "DEALLOCATE " + name + ";";
    stale_.clear();
    if (!PQsendQuery(conn_.get(), drop.c_str())) return Observe(LostConnection("write"));
    // One that is gone already (a DEALLOCATE of the caller's) is no failure.
    if (Error err = AwaitOwn(ctx); err && (broken() || ctx.Err())) return err;
  }
  std::string name = "ambry_s" + std::to_string(++next_statement_);
  std::string text(sql);
  if (!PQsendPrepare(conn_.get(), name.c_str(), text.c_str(), n_params, nullptr)) {
    return Observe(broken() ? LostConnection("write") : errors::New("pg: " + TrimMessage(PQerrorMessage(conn_.get()))));
  }
  if (Error err = AwaitOwn(ctx)) return err;
  // Cached only after the server accepted it, so a statement that fails to prepare leaves no entry
  // behind.
  lru_.emplace_front(std::move(text), name);
  prepared_.emplace(lru_.front().first, lru_.begin());
  return name;
}

// Completes a command the session sent for itself. It reads on after an error until the null
// result, since libpq takes no new command before that, and returns the first error.
Error Session::AwaitOwn(const Context& ctx) {
  if (Error err = Flush(ctx, true)) {
    MarkBroken();
    return err;
  }
  Error first;
  for (;;) {
    Result<ResultPtr> r = GetResult(ctx);
    if (!r) return first ? first : r.error();
    if (*r == nullptr) return first;
    if (!first) first = Observe(ResultError(r->get()));
  }
}

// Nothing is sent here; the name waits in stale_ for Prepare. The list node goes last because the
// map entry is looked up by the text it holds.
void Session::Forget(std::list<Entry>::iterator it) {
  stale_.push_back(std::move(it->second));
  prepared_.erase(it->first);
  lru_.erase(it);
}

// The stale names go too, since the server has dropped those statements as well and nothing is
// left to deallocate.
void Session::ForgetAll() {
  prepared_.clear();
  lru_.clear();
  stale_.clear();
}

// A size of 0 empties the cache and stops Send from preparing. The loop relies on prepared_ and
// lru_ holding the same entries.
void Session::SetStatementCacheSize(size_t size) {
  statement_cache_size_ = size;
  while (prepared_.size() > size) Forget(std::prev(lru_.end()));
}

// Repairs the cache after a prepared statement failed. The failed run is not repeated: its error
// still reaches the caller, and the next Send of the same text prepares it under a new name.
void Session::NoteResult(const PGresult* res) {
  if (running_prepared_.empty() || PQresultStatus(res) != PGRES_FATAL_ERROR) return;
  const std::string code = Field(res, PG_DIAG_SQLSTATE);
  if (code == "26000") {
    // The server lost the session's statements (a DISCARD we did not see).
    ForgetAll();
  } else if (code == "0A000") {
    // A changed table changed the statement's result type: prepare anew.
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->second == running_prepared_) {
        Forget(it);
        break;
      }
    }
  }
  running_prepared_.clear();
}

// Pushes libpq's output buffer out completely. Input is consumed between attempts: a server
// blocked on sending to us would stop reading, and both sides would wait forever.
Error Session::Flush(const Context& ctx, bool interruptible) {
  for (;;) {
    const int r = PQflush(conn_.get());
    if (r == 0) return Error();
    if (r < 0) return Observe(LostConnection("write"));
    Result<short> ready = Wait(ctx, true, interruptible);
    if (!ready) return Observe(ready.error());
    if ((*ready & POLLIN) != 0 && !PQconsumeInput(conn_.get())) return Observe(LostConnection("read"));
  }
}

// PQgetResult blocks while libpq is busy, so it is called only once a whole result has arrived. A
// null result is a success and means the statement has ended.
Result<ResultPtr> Session::GetResultWait(const Context& ctx, bool interruptible) {
  while (PQisBusy(conn_.get())) {
    Result<short> ready = Wait(ctx, false, interruptible);
    if (!ready) return ready.error();
    if (!PQconsumeInput(conn_.get())) return Observe(LostConnection("read"));
  }
  return ResultPtr(PQgetResult(conn_.get()));
}

Error Session::LostConnection(std::string_view op) {
  // A server that ends the session sends its FATAL message before closing.
  // When libpq read it on the way to the failure (the end of the stream, or
  // a reset seen by a write), it waits unparsed in libpq's buffer:
  // PQgetResult parses it (outside a statement, into the notice hook) and,
  // with the socket gone, cannot block.
  if (PQstatus(conn_.get()) == CONNECTION_BAD && PQsocket(conn_.get()) < 0) {
    ResultPtr pending(PQgetResult(conn_.get()));
    if (pending != nullptr && !Field(pending.get(), PG_DIAG_SQLSTATE).empty()) return ResultError(pending.get());
  }
  // Checked after the PQgetResult above, which may have just filled it through the notice hook.
  if (unsolicited_) return unsolicited_;
  return NetFailure(op);
}

// A wait ended by a context leaves the statement running, so it is cancelled and drained before
// the context's error is returned. On a broken connection there is nothing to cancel.
Result<ResultPtr> Session::GetResult(const Context& ctx) {
  Result<ResultPtr> res = GetResultWait(ctx, true);
  if (!res && !broken()) {
    CancelAndDrain();
    return Observe(res.error());
  }
  if (res && *res != nullptr) NoteResult(res->get());
  return res;
}

void Session::CancelAndDrain() {
  // Bounded: an unreachable server must not hold the caller for a TCP
  // timeout. Without the server's answer the session cannot be trusted.
  if (!SendCancel(conn_.get())) {
    MarkBroken();
    return;
  }
  auto [ctx, cancel] = CleanupContext();
  // Not interruptible, because the bound context may be the very one that ended the wait.
  if (Drain(ctx, false)) MarkBroken();
  cancel();
}

// Reads and drops results until the null one, then clears busy_. Errors of the statements
// themselves are dropped too; a returned error means that the session is out of step and marked
// broken.
Error Session::Drain(const Context& ctx, bool interruptible) {
  for (;;) {
    Result<ResultPtr> res = GetResultWait(ctx, interruptible);
    if (!res) {
      MarkBroken();
      return res.error();
    }
    if (*res == nullptr) break;
    switch (PQresultStatus(res->get())) {
      case PGRES_COPY_IN:
        // The message makes the server fail the COPY; the loop then reads the resulting error and
        // the end.
        if (Error err = PutCopyEnd(ctx, "COPY abandoned by the client", interruptible)) {
          MarkBroken();
          return err;
        }
        break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        MarkBroken();
        return errors::New("pg: COPY TO STDOUT is not supported");
      default:
        break;
    }
  }
  busy_ = false;
  return Error();
}

// A return of 0 means libpq's buffer is full and nothing was taken, so the same data is offered
// again after a flush. Flushing after success keeps the buffer from growing with each call.
Error Session::PutCopyData(const Context& ctx, std::string_view data) {
  for (;;) {
    const int r = PQputCopyData(conn_.get(), data.data(), static_cast<int>(data.size()));
    if (r < 0) return Observe(broken() ? LostConnection("write") : errors::New("pg: " + TrimMessage(PQerrorMessage(raw()))));
    if (r == 1) return Flush(ctx, true);
    if (Error err = Flush(ctx, true)) return err;
  }
}

// A null error_message completes the COPY, a text makes the server fail it. The outcome still has
// to be read as a result.
Error Session::PutCopyEnd(const Context& ctx, const char* error_message, bool interruptible) {
  for (;;) {
    const int r = PQputCopyEnd(conn_.get(), error_message);
    if (r < 0) return Observe(broken() ? LostConnection("write") : errors::New("pg: " + TrimMessage(PQerrorMessage(raw()))));
    if (r == 1) return Flush(ctx, interruptible);
    if (Error err = Flush(ctx, interruptible)) return err;
  }
}

// Empty for a result that is no error. The nonfatal status is included because results given to
// the notice hook carry it.
Error Session::ResultError(const PGresult* res) const {
  switch (PQresultStatus(res)) {
    case PGRES_FATAL_ERROR:
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
      break;
    default:
      return Error();
  }
  PgErrorFields f;
  f.code = Field(res, PG_DIAG_SQLSTATE);
  // Without an SQLSTATE the error comes from libpq and not from the server: either the connection
  // was lost or the failure is local.
  if (f.code.empty()) {
    if (broken()) return unsolicited_ ? unsolicited_ : NetFailure("read");
    return errors::New("pg: " + TrimMessage(PQresultErrorMessage(res)));
  }
  f.severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  // Older servers send only the localized severity.
  if (f.severity.empty()) f.severity = Field(res, PG_DIAG_SEVERITY);
  f.message = Field(res, PG_DIAG_MESSAGE_PRIMARY);
  f.detail = Field(res, PG_DIAG_MESSAGE_DETAIL);
  f.hint = Field(res, PG_DIAG_MESSAGE_HINT);
  f.schema = Field(res, PG_DIAG_SCHEMA_NAME);
  f.table = Field(res, PG_DIAG_TABLE_NAME);
  f.column = Field(res, PG_DIAG_COLUMN_NAME);
  f.data_type = Field(res, PG_DIAG_DATATYPE_NAME);
  f.constraint = Field(res, PG_DIAG_CONSTRAINT_NAME);
  return Error::Make<PgError>(std::move(f));
}

Error Session::NetFailure(std::string_view op) const {
  std::string cause = TrimMessage(PQerrorMessage(conn_.get()));
  if (cause.empty()) cause = "connection lost";
  return Error::Make<NetError>(std::string(op), endpoint_.net, endpoint_.source, endpoint_.addr, std::move(cause),
                               false);
}

// Shows a failure to the hooks, if there are any, and returns it unchanged, so it can wrap a
// return value.
Error Session::Observe(Error err) {
  if (err && hooks_) hooks_->Observe(err);
  return err;
}

}  // namespace lib::sql::pg::detail
