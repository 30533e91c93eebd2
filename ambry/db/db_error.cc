#include "ambry/db/db_error.h"

#include <string_view>

#include "ambry/db/diagnostics.h"
#include "ambry/errors/ambry_error.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/pg/errors.h"

namespace ambry {

namespace {

using lib::observability::logging::Logger;
namespace pg = lib::sql::pg;

enum class Outcome {
  kKeyConflict,
  kNoSuchCollection,
  kResourceConflict,
  kDbObjectNotFound,
  kServer,
  kUnavailable,
  kProgramLimit,
  kInvalidQuery,
  kInvalidRegex,
  kUnhandled,  // no result here: goes on to the class-22 and fallback steps
};

struct SqlState {
  std::string_view code;
  const char* warning;  // nullptr: no log line
  Outcome outcome;
};

// Exact five-character SQLSTATE codes, first match decides.
constexpr SqlState kSqlStates[] = {
    {"23505", nullptr, Outcome::kKeyConflict},
    {"42P01", nullptr, Outcome::kNoSuchCollection},
    {"42P04", nullptr, Outcome::kResourceConflict},
    {"42P06", nullptr, Outcome::kResourceConflict},
    {"42P07", nullptr, Outcome::kResourceConflict},
    {"42710", nullptr, Outcome::kResourceConflict},
    {"42704", nullptr, Outcome::kDbObjectNotFound},
    {"3D000", nullptr, Outcome::kDbObjectNotFound},
    {"40P01", "PostgreSQL deadlock detected", Outcome::kServer},
    {"54000", "PostgreSQL limit exceeded", Outcome::kProgramLimit},
    {"55000", "Object not in prerequisite state", Outcome::kServer},
    // A lock wait that ran out (lock_timeout): the object is busy, try later.
    {"55P03", "PostgreSQL lock not available", Outcome::kUnavailable},
    {"42601", "PostgreSQL syntax error", Outcome::kInvalidQuery},
    // Fields of the structured catalog are columns: one the client names
    // that does not exist is its mistake.
    {"42703", "PostgreSQL undefined column", Outcome::kInvalidQuery},
    {"22012", "PostgreSQL division by zero", Outcome::kServer},
    {"2201B", "Invalid regular expression in query", Outcome::kInvalidRegex},
    {"2200H", "PostgreSQL sequence generator limit exceeded", Outcome::kServer},
    {"28P01", "Unexpected invalid password for database command", Outcome::kUnhandled},
};

// The server's message, or the error's full text when it has none.
std::string serverMessage(const pg::PgError& pgErr) {
  return pgErr.ServerMessage().empty() ? pgErr.Message() : pgErr.ServerMessage();
}

// err: the whole failure (logged); cause: the PostgreSQL error along its
// chain (its type is logged).
lib::Error mapPgError(const Logger& log, const lib::Error& err, const lib::Error& cause, const pg::PgError& pgErr) {
  for (const SqlState& s : kSqlStates) {
    if (s.code != pgErr.Code()) continue;
    if (s.warning != nullptr) log.Warn(s.warning, "error", err);
    switch (s.outcome) {
      case Outcome::kKeyConflict:
        return errors::ErrKeyConflict;
      case Outcome::kNoSuchCollection:
        return errors::ErrNoSuchCollection;
      case Outcome::kResourceConflict:
        return errors::ErrResourceConflict;
      case Outcome::kDbObjectNotFound:
        return errors::ErrDbObjectNotFound;
      case Outcome::kServer:
        return errors::ErrServer;
      case Outcome::kUnavailable:
        return errors::ErrServerUnavailable;
      case Outcome::kProgramLimit:
        return errors::ErrExceededProgramLimit;
      case Outcome::kInvalidQuery:
        return errors::New("InvalidQuery", "Invalid query: %s", serverMessage(pgErr));
      case Outcome::kInvalidRegex:
        return errors::New("InvalidQuery", "Invalid regex pattern: %s", serverMessage(pgErr));
      case Outcome::kUnhandled:
        break;
    }
    break;
  }
  if (pgErr.Code().size() >= 2 && pgErr.Code().compare(0, 2, "22") == 0) {
    log.Warn("PostgreSQL data exception", "error", err);
    return errors::New("InvalidQuery", "Invalid query: %s", serverMessage(pgErr));
  }
  log.Error(err, "Unhandled postgres error", "type", failureTypeName(cause));
  return errors::ErrServer;
}

}  // namespace

std::string failureTypeName(const lib::Error& err) {
  const lib::errors::Failure* f = err.failure();
  if (f == nullptr) return {};
  if (dynamic_cast<const pg::PgError*>(f) != nullptr) return "*pg.PgError";
  if (dynamic_cast<const pg::NetError*>(f) != nullptr) return "*pg.NetError";
  return "*" + lib::errors::FailureTypeName(err);
}

lib::Error dbError(const lib::Context& ctx, const lib::Error& err) {
  if (!err) return {};
  const Logger log = lib::observability::logging::From(ctx);
  // The first failure along the cause chain that is one of the recognised
  // kinds decides, so context added in front of a driver failure keeps its
  // mapping; log lines carry the whole error.
  for (const lib::Error* e = &err; e != nullptr && *e; e = e->Unwrap()) {
    const lib::errors::Failure* f = e->failure();
    if (dynamic_cast<const errors::AmbryError*>(f) != nullptr) return *e;
    if (const auto* pgErr = dynamic_cast<const pg::PgError*>(f)) return mapPgError(log, err, *e, *pgErr);
    if (const auto* netErr = dynamic_cast<const pg::NetError*>(f)) {
      if (netErr->Op() == "dial") return errors::ErrServerUnavailable;
      log.Error(err, "Unhandled network error", "type", failureTypeName(*e));
      return errors::ErrServer;
    }
    if (f == pg::ErrNoRows().failure()) return errors::ErrNotFound;
  }
  const lib::Error ended = ctx.Err();
  if (ended && ended.failure() == lib::Canceled().failure()) {
    logDBPoolDiagnosticsForContextError(ctx, err);
    log.Warn("Context canceled", "error", err);
    return errors::ErrClientClosed;
  }
  if ((ended && ended.failure() == lib::DeadlineExceeded().failure()) || err.Is(lib::DeadlineExceeded())) {
    logDBPoolDiagnosticsForContextError(ctx, err);
    log.Warn("Context deadline exceeded", "error", err);
    return errors::ErrServer;
  }
  log.Error(err, "Unrecognized error", "type", failureTypeName(err));
  return errors::ErrServer;
}

}  // namespace ambry
