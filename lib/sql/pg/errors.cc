/*
 * Builds the texts of server and network failures and holds the shared sentinel errors. Messages
 * are assembled from the stored fields on each call, leaving out an absent SQLSTATE, network or
 * address. Each sentinel is a function-local static, made once on first use, so callers all get a
 * reference to the same object.
 */
#include "lib/sql/pg/errors.h"

#include "lib/sql/pg/errcodes.h"

namespace lib::sql::pg {

std::string PgError::Message() const {
  std::string out = f_.severity.empty() ? std::string("ERROR") : f_.severity;
  out += ": ";
  out += f_.message;
  if (!f_.code.empty()) {
    out += " (SQLSTATE ";
    out += f_.code;
    out += ')';
  }
  return out;
}

std::string PgError::CodeName() const { return std::string(pg::ConditionName(f_.code)); }

// The pg:: prefix is needed, since inside the class the member ClassName hides the free function.
std::string PgError::ClassName() const { return std::string(pg::ClassName(f_.code)); }

std::string NetError::Message() const {
  std::string out = op_;
  if (!net_.empty()) out += " " + net_;
  if (!addr_.empty()) out += " " + addr_;
  out += ": ";
  out += cause_;
  return out;
}

const Error& ErrNoRows() {
  static const Error err = errors::New("sql: no rows in result set");
  return err;
}

const Error& ErrBadConn() {
  static const Error err = errors::New("driver: bad connection");
  return err;
}

const Error& ErrTxDone() {
  static const Error err = errors::New("sql: transaction has already been committed or rolled back");
  return err;
}

const Error& ErrTxAborted() {
  static const Error err = errors::New("pg: transaction was aborted by an earlier error and has been rolled back");
  return err;
}

const Error& ErrPoolClosed() {
  static const Error err = errors::New("sql: database is closed");
  return err;
}

}  // namespace lib::sql::pg
