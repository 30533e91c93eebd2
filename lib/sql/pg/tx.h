// A transaction on one connection, bound to the context it was begun with:
// when that context ends, a running statement is cancelled, and the next
// call (or the destructor) rolls the transaction back and returns the
// context's error.
// Not thread-safe: one task at a time. Row sets and COPY loads made from a
// transaction borrow its connection and must be closed before it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/copy.h"
#include "lib/sql/pg/params.h"
#include "lib/sql/pg/rows.h"

namespace lib::sql::pg {

enum class IsolationLevel { kDefault, kReadUncommitted, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::kDefault;  // kDefault: the server's default
  bool read_only = false;
};

class Tx {
 public:
  // Begins a transaction on conn, which must outlive the Tx. keep owns the
  // connection when it is a pool's (released when the transaction ends).
  static Result<Tx> Begin(const Context& ctx, Conn& conn, TxOptions options, std::shared_ptr<void> keep = nullptr);

  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();  // rolls back when still open

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}, QueryOptions options = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Starts "COPY ... FROM STDIN" (copy_sql); rows then go through the CopyIn.
  Result<CopyIn> Copy(const Context& ctx, std::string_view copy_sql);

  // Commits under the transaction's context. When a statement of the
  // transaction had failed, the server rolls back instead: ErrTxAborted().
  Error Commit();
  Error Rollback();
  // False once committed or rolled back.
  bool Active() const;

 private:
  struct State;
  explicit Tx(std::unique_ptr<State> state);
  // The transaction's context error (rolling back), or ErrTxDone().
  Error Check();
  Error End(std::string_view sql);

  std::unique_ptr<State> state_;
};

}  // namespace lib::sql::pg
