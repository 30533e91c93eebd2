// Failure types of the PostgreSQL driver and pool: server errors with their
// SQLSTATE, network failures with the operation that failed, and the
// sentinels the pool reports. Callers find them with Error::As<T>() / Is().
// Thread-safe: failures are immutable values.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace lib::sql::pg {

// An error reported by the PostgreSQL server (an ErrorResponse).
// Message(): "<severity>: <message> (SQLSTATE <code>)", such as
// "ERROR: duplicate key value violates unique constraint "t_pkey" (SQLSTATE 23505)".
struct PgErrorFields {
  std::string severity;  // "ERROR", "FATAL", "PANIC" (not localized when the server sends it)
  std::string code;      // five-character SQLSTATE
  std::string message;   // primary message
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string data_type;
  std::string constraint;
};

class PgError : public errors::Failure {
 public:
  explicit PgError(PgErrorFields fields) : f_(std::move(fields)) {}
  std::string Message() const override;

  const std::string& Severity() const { return f_.severity; }
  const std::string& Code() const { return f_.code; }
  const std::string& ServerMessage() const { return f_.message; }
  const std::string& Detail() const { return f_.detail; }
  const std::string& Hint() const { return f_.hint; }
  const std::string& Schema() const { return f_.schema; }
  const std::string& Table() const { return f_.table; }
  const std::string& Column() const { return f_.column; }
  const std::string& DataType() const { return f_.data_type; }
  const std::string& Constraint() const { return f_.constraint; }
  // Condition names from errcodes.h; empty when the table lacks them.
  std::string CodeName() const;
  std::string ClassName() const;

 private:
  PgErrorFields f_;
};

// A failed network operation on the way to or from the server.
// Op() is "dial" for the connect phase (TCP, TLS, start-up), otherwise
// "read" or "write". Message(): "<op> <net> <addr>: <cause>", such as
// "dial tcp 127.0.0.1:5432: Connection refused".
class NetError : public errors::Failure {
 public:
  NetError(std::string op, std::string net, std::string source, std::string addr, std::string cause, bool timeout)
      : op_(std::move(op)),
        net_(std::move(net)),
        source_(std::move(source)),
        addr_(std::move(addr)),
        cause_(std::move(cause)),
        timeout_(timeout) {}
  std::string Message() const override;

  const std::string& Op() const { return op_; }
  const std::string& Net() const { return net_; }        // "tcp" or "unix"
  const std::string& Source() const { return source_; }  // local address; empty when unknown
  const std::string& Addr() const { return addr_; }      // remote "host:port" or socket path
  const std::string& Cause() const { return cause_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string op_, net_, source_, addr_, cause_;
  bool timeout_;
};

// A one-row query found no row: "sql: no rows in result set".
const Error& ErrNoRows();
// The connection cannot be used any more; the pool closes it and dials anew.
const Error& ErrBadConn();
// An operation on a transaction that was already committed or rolled back.
const Error& ErrTxDone();
// COMMIT of a transaction in which a statement had failed: the server rolled it back.
const Error& ErrTxAborted();
// An operation on a closed pool.
const Error& ErrPoolClosed();

}  // namespace lib::sql::pg
