// Schema-version runner: migration steps are registered in code by version
// number, and a command ("up-to" a version) applies the steps above a
// database's current version, recording each one in the database's version
// table (created on demand). The tenant database handles use it to stamp
// each tenant database with a schema version; its log output goes to the
// service logger installed with SetLogger.
//
// Steps come only from the registry: the runner never reads migration
// sources from a directory.
// Thread-safe: the registry and the logger are process-wide and may be used
// from any task (registration normally happens once at start-up). Two runs
// on one database serialise on the version table's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/format/format.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/pg/tx.h"
#include "lib/sql/sqlx/db.h"

namespace lib::sql::dbops {

// The table in which a database records its applied versions.
inline constexpr std::string_view kVersionTable = "goose_db_version";

// The runner's command name; "up-to" is the one the service uses.
using CommandType = std::string;
inline constexpr std::string_view kUpTo = "up-to";

// One step in one direction; runs inside the transaction that records it.
using MigrationStep = std::function<Error(const Context& ctx, pg::Tx& tx)>;

// Registers a step. The name starts with the version in decimal followed by
// "_" and ends with ".cc" ("00001_ambry.cc"); only the number matters. A
// version registered twice is refused.
Error AddMigration(std::string_view name, MigrationStep up, MigrationStep down);
// Versions registered so far, ascending.
std::vector<int64_t> RegisteredVersions();

// The only SQL dialect the runner speaks is "postgres".
Error SetDialect(std::string_view dialect);

// The adapter from the runner's logging operations to the service logger.
// Print-style operations join their values in their default text form, with
// one space between two adjacent values when neither is text.
class migrationLogger {
 public:
  explicit migrationLogger(observability::logging::Logger log) : log_(std::move(log)) {}

  template <class... V>
  [[noreturn]] void Fatal(const V&... values) const {
    fatal(sprint(values...));
  }
  template <class... V>
  [[noreturn]] void Fatalf(std::string_view format, const V&... values) const {
    fatal(format::Sprintf(format, values...));
  }
  template <class... V>
  void Print(const V&... values) const {
    info(sprint(values...));
  }
  // As Print; no line end is added.
  template <class... V>
  void Println(const V&... values) const {
    info(sprint(values...));
  }
  template <class... V>
  void Printf(std::string_view format, const V&... values) const {
    info(format::Sprintf(format, values...));
  }

  const observability::logging::Logger& log() const { return log_; }

 private:
  template <class T>
  static constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

  template <class... V>
  static std::string sprint(const V&... values) {
    std::string out;
    bool previousText = true;
    bool first = true;
    (
        [&] {
          constexpr bool text = isText<V>;
          if (!first && !text && !previousText) out += ' ';
          out += format::Sprintf("%v", values);
          previousText = text;
          first = false;
        }(),
        ...);
    return out;
  }

  [[noreturn]] void fatal(const std::string& message) const;
  void info(const std::string& message) const;

  observability::logging::Logger log_;
};

// Installs, as the runner's process-wide logger, an adapter around a copy of
// logger whose fatal call stack skips one more frame.
void SetLogger(const observability::logging::Logger& logger);
// The logger in use (the global service logger until SetLogger).
migrationLogger currentLogger();

// One command of the runner.
class migrationCommand {
 public:
  migrationCommand(CommandType commandType, std::string directory, std::vector<std::string> args)
      : commandType_(std::move(commandType)), directory_(std::move(directory)), args_(std::move(args)) {}

  // Selects the dialect, installs the logger of ctx and runs the command on
  // db's pool. The run does not follow ctx's cancellation: a migration that
  // has started finishes. Errors are returned unchanged.
  Error Run(const Context& ctx, const sqlx::DB& db) const;

  const CommandType& commandType() const { return commandType_; }
  const std::string& directory() const { return directory_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  CommandType commandType_;
  std::string directory_;  // kept for the command's form; never read
  std::vector<std::string> args_;
};

template <class... A>
migrationCommand NewMigrationCommand(CommandType commandType, std::string directory, A&&... args) {
  return migrationCommand(std::move(commandType), std::move(directory),
                          std::vector<std::string>{std::string(std::forward<A>(args))...});
}

// The database's current version; creates the version table (at version 0)
// when it is missing.
Result<int64_t> EnsureDBVersion(const sqlx::DB& db);

}  // namespace lib::sql::dbops
