/*
 * Runs a statement on a Session and serves its libpq results either whole or row by row. A whole
 * result is drained first, so its connection is let go before the Rows is handed out; a streaming
 * one keeps the session busy and holds keep_ until it is closed. Next, Close and Cancel touch the
 * session only while it is busy with the stream_id recorded at the start, so an older Rows leaves
 * a later statement's results alone. Rows and Row each own the result they show and free it with
 * PQclear, after which the text views taken from it are dead.
 */
#include "lib/sql/pg/rows.h"

#include <utility>

#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/detail/run.h"
#include "lib/sql/pg/detail/session.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg {
namespace {

using detail::ResultPtr;
using detail::Session;

// Reads the statement's remaining results; the first failure among them.
Error FinishStatement(Session& s, const Context& ctx) {
  Error first;
  for (;;) {
    Result<ResultPtr> r = s.GetResult(ctx);
    if (!r) return first ? first : r.error();
    // A null result ends the statement; the session is free for the next one only after it.
    if (*r == nullptr) break;
    if (!first) first = s.ResultError(r->get());
  }
  s.SetBusy(false);
  return first;
}

// The first result of a query: rows, or the failure (statement finished).
Result<ResultPtr> FirstResult(Session& s, const Context& ctx, std::string_view sql, const Params& params,
                              bool single_row) {
  if (Error err = s.Send(ctx, sql, params, single_row)) return err;
  Result<ResultPtr> r = s.GetResult(ctx);
  if (!r) return r.error();
  if (*r == nullptr) return errors::New("pg: the server returned no result");
  switch (PQresultStatus(r->get())) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
    case PGRES_SINGLE_TUPLE:
      return r;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      // libpq keeps reporting an open COPY, so draining would not end; the connection is given up
      // instead.
      s.MarkBroken();
      return s.Observe(errors::New("pg: COPY is not supported in a query; use CopyIn"));
    default: {
      // Built before the drain, which reads only what follows; the drain leaves the session ready
      // for another statement.
      Error err = s.Observe(s.ResultError(r->get()));
      (void)FinishStatement(s, ctx);
      return err;
    }
  }
}

}  // namespace

int RowView::ColumnCount() const { return res_ ? PQnfields(res_) : 0; }

std::string_view RowView::ColumnName(int col) const {
  const char* name = res_ ? PQfname(res_, col) : nullptr;
  return name ? name : "";
}

int RowView::ColumnIndex(std::string_view name) const {
  for (int i = 0, n = ColumnCount(); i < n; ++i) {
    if (ColumnName(i) == name) return i;
  }
  return -1;
}

uint32_t RowView::ColumnType(int col) const { return res_ ? PQftype(res_, col) : 0; }

bool RowView::IsNull(int col) const { return res_ == nullptr || PQgetisnull(res_, row_, col) != 0; }

std::string_view RowView::Text(int col) const {
  // NULL, and a view without a result, give an empty text just like an empty string; only IsNull
  // tells them apart.
  if (IsNull(col)) return {};
  return std::string_view(PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col)));
}

Rows::Rows(Session* session, Context ctx, pg_result* first, bool streaming, std::shared_ptr<void> keep)
    : session_(session),
      ctx_(std::move(ctx)),
      stream_id_(session->stream_id()),
      streaming_(streaming),
      pending_(streaming),
      keep_(std::move(keep)) {
  Reset(first);
  // Before the first row; Next moves forward before a row is read. When streaming, the first row
  // is already here and pending_ makes Next hand it out without reading the session.
  row_ = -1;
  if (streaming_) session_->SetBusy(true);
}

Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    session_ = std::exchange(other.session_, nullptr);
    ctx_ = std::move(other.ctx_);
    stream_id_ = other.stream_id_;
    res_ = std::exchange(other.res_, nullptr);
    row_ = other.row_;
    owned_ = std::exchange(other.owned_, nullptr);
    streaming_ = std::exchange(other.streaming_, false);
    pending_ = other.pending_;
    // Leaves the source closed, so its destructor touches neither the session nor the result that
    // now belongs here.
    closed_ = std::exchange(other.closed_, true);
    err_ = std::move(other.err_);
    keep_ = std::move(other.keep_);
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

void Rows::Reset(pg_result* res) {
  if (owned_ != nullptr) PQclear(owned_);
  owned_ = res;
  res_ = res;
}

bool Rows::Next() {
  if (closed_ || err_) return false;
  if (!streaming_) {
    // With 2 tuples row_ goes from -1 to 0 and 1, then stays on the last row while Next returns
    // false.
    if (row_ + 1 < PQntuples(res_)) {
      ++row_;
      return true;
    }
    return false;
  }
  if (pending_) {
    pending_ = false;
    row_ = 0;
    return true;
  }
  if (session_->stream_id() != stream_id_ || !session_->busy()) {
    err_ = errors::New("pg: rows read after their connection moved on");
    streaming_ = false;
    return false;
  }
  Result<ResultPtr> r = session_->GetResult(ctx_);
  if (!r) {
    err_ = r.error();
    streaming_ = false;
    session_->SetBusy(false);
    return false;
  }
  if (*r != nullptr && PQresultStatus(r->get()) == PGRES_SINGLE_TUPLE) {
    // Frees the previous row, so views from it must not be used after Next.
    Reset(r->release());
    row_ = 0;
    return true;
  }
  // The end of the rows (PGRES_TUPLES_OK) or a failure midway.
  streaming_ = false;
  if (*r != nullptr) err_ = session_->Observe(session_->ResultError(r->get()));
  if (*r != nullptr) {
    Error rest = FinishStatement(*session_, ctx_);
    if (!err_) err_ = rest;
  } else {
    session_->SetBusy(false);
  }
  // res_ still holds the last single row, so this puts row_ at 1, past its end.
  row_ = PQntuples(res_);
  return false;
}

Error Rows::Close() {
  if (closed_) return Error();
  closed_ = true;
  Error err;
  if (streaming_ && session_ != nullptr && session_->stream_id() == stream_id_ && session_->busy()) {
    for (;;) {
      Result<ResultPtr> r = session_->GetResult(ctx_);
      if (!r) {
        if (!err) err = r.error();
        break;
      }
      if (*r == nullptr) break;
      // A statement that fails after the rows read so far failed as a whole.
      if (!err) err = session_->ResultError(r->get());
    }
    session_->SetBusy(false);
  }
  streaming_ = false;
  Reset(nullptr);
  keep_.reset();
  return err;
}

Error Rows::Cancel() {
  if (closed_) return Error();
  if (!streaming_ || session_ == nullptr || session_->stream_id() != stream_id_ || !session_->busy() ||
      session_->bound()) {
    return Close();
  }
  closed_ = true;
  // The cancel's own failure (57014) and any other result still queued are
  // what this caller asked not to read.
  session_->CancelAndDrain();
  // Read before keep_ is let go, since the session may then be in use elsewhere or gone.
  const bool broken = session_->broken();
  if (!broken) session_->SetBusy(false);
  streaming_ = false;
  Reset(nullptr);
  // Last: a pool's connection may go to another caller at once.
  keep_.reset();
  if (broken) return errors::New("pg: the cancelled statement could not be drained");
  return Error();
}

Row::Row(pg_result* res) : owned_(res) {
  res_ = res;
  row_ = 0;
}

Row::Row(Row&& other) noexcept { *this = std::move(other); }

Row& Row::operator=(Row&& other) noexcept {
  if (this != &other) {
    if (owned_ != nullptr) PQclear(owned_);
    owned_ = std::exchange(other.owned_, nullptr);
    res_ = std::exchange(other.res_, nullptr);
    row_ = other.row_;
  }
  return *this;
}

Row::~Row() {
  if (owned_ != nullptr) PQclear(owned_);
}

namespace detail {

Result<Rows> RunQuery(Session& s, const Context& ctx, std::string_view sql, const Params& params,
                      QueryOptions options, std::shared_ptr<void> keep) {
  Result<ResultPtr> first = FirstResult(s, ctx, sql, params, options.single_row);
  if (!first) return first.error();
  // Decided by the result, not the option: a single-row query that finds no rows yields
  // PGRES_TUPLES_OK and is handled as a whole result.
  const bool streaming = PQresultStatus(first->get()) == PGRES_SINGLE_TUPLE;
  if (!streaming) {
    if (Error err = FinishStatement(s, ctx)) return err;
  }
  // A whole result needs no connection any more: a pool's goes back now.
  return Rows(&s, ctx, first->release(), streaming, streaming ? std::move(keep) : nullptr);
}

Result<Row> RunQueryRow(Session& s, const Context& ctx, std::string_view sql, const Params& params) {
  Result<ResultPtr> first = FirstResult(s, ctx, sql, params, false);
  if (!first) return first.error();
  // Drained before the row count is looked at, so a late failure wins over ErrNoRows.
  if (Error err = FinishStatement(s, ctx)) return err;
  if (PQntuples(first->get()) == 0) return ErrNoRows();
  // Further rows stay in the result unseen; Row shows row 0.
  return Row(first->release());
}

}  // namespace detail
}  // namespace lib::sql::pg
