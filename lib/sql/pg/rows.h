// Result rows of a query, read one row at a time, with text values. Row is
// the first row of a one-row query.
// Not thread-safe: used by the task that ran the query. Rows borrow their
// connection: close them (or let them go) before the connection or the
// transaction they came from runs another statement or ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/params.h"

struct pg_result;

namespace lib::sql::pg {

struct QueryOptions;

namespace detail {
class Session;
struct PGresultDeleter;
}  // namespace detail

class Row;
class Rows;

namespace detail {
Result<Rows> RunQuery(Session& s, const Context& ctx, std::string_view sql, const Params& params,
                      QueryOptions options, std::shared_ptr<void> keep);
Result<Row> RunQueryRow(Session& s, const Context& ctx, std::string_view sql, const Params& params);
}  // namespace detail

// Column access over one libpq result row; shared by Rows and Row.
class RowView {
 public:
  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  // The index of the first column named exactly name, or -1.
  int ColumnIndex(std::string_view name) const;
  // The column's type OID (25 text, 3802 jsonb, ...).
  uint32_t ColumnType(int col) const;
  bool IsNull(int col) const;
  // The value in PostgreSQL's text form; empty for NULL.
  std::string_view Text(int col) const;

 protected:
  RowView() = default;
  const pg_result* res_ = nullptr;
  int row_ = 0;
};

class Rows : public RowView {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Moves to the next row; false at the end or on a failure (see Err()).
  bool Next();
  // The failure that ended the iteration, empty when it ended normally.
  Error Err() const { return err_; }
  // Ends the query; rows not yet read are read and dropped (the statement
  // is never cancelled, so a data-changing statement with RETURNING still
  // completes). Idempotent. Returns a failure met while dropping them.
  Error Close();
  // Ends the query early for a caller that wants no more rows: the statement
  // is cancelled on the server and what it still sends is dropped, so a huge
  // result is not read to its end. Only for statements whose unfinished work
  // may be lost (reads). Inside a transaction the rows are closed as Close
  // does instead, since a cancel would abort the transaction. Idempotent; a
  // failure means the connection could not be brought back and is dropped.
  Error Cancel();

 private:
  friend Result<Rows> detail::RunQuery(detail::Session&, const Context&, std::string_view, const Params&, QueryOptions,
                                       std::shared_ptr<void>);
  Rows(detail::Session* session, Context ctx, pg_result* first, bool streaming, std::shared_ptr<void> keep);
  void Reset(pg_result* res);

  detail::Session* session_ = nullptr;
  Context ctx_;
  uint64_t stream_id_ = 0;
  pg_result* owned_ = nullptr;  // the current result, freed on replace
  bool streaming_ = false;      // single-row mode: more results may follow
  bool pending_ = false;        // the first streamed row is not yet returned
  bool closed_ = false;
  Error err_;
  std::shared_ptr<void> keep_;
};

class Row : public RowView {
 public:
  Row(Row&& other) noexcept;
  Row& operator=(Row&& other) noexcept;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  ~Row();

 private:
  friend Result<Row> detail::RunQueryRow(detail::Session&, const Context&, std::string_view, const Params&);
  explicit Row(pg_result* res);
  pg_result* owned_ = nullptr;
};

}  // namespace lib::sql::pg
