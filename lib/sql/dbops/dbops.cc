/*
 * Applies registered migration steps to a PostgreSQL database and records them there. AddMigration
 * fills the registry beforehand; migrationCommand::Run installs the logger, parses the target and
 * hands over to upTo. That opens one transaction, takes the run lock and reads the current version
 * before it runs a step, so concurrent runs on one database go one after the other. The registry
 * and the logger are process-wide, each behind its own mutex.
 */
#include "lib/sql/dbops/dbops.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/observability/logging/context.h"

namespace lib::sql::dbops {

namespace {

namespace logging = observability::logging;

struct Migration {
  std::string name;
  MigrationStep up;
  MigrationStep down;
};

std::mutex registryMu;
// Built on first use, so a registration made during static initialisation finds the map ready.
std::map<int64_t, Migration>& registry() {  // guarded by registryMu
  static std::map<int64_t, Migration> steps;
  return steps;
}

std::mutex loggerMu;
std::optional<migrationLogger>& loggerSlot() {  // guarded by loggerMu
  static std::optional<migrationLogger> slot;
  return slot;
}

// Serialises the runs on one database; held until the transaction ends.
constexpr int64_t kRunLockKey = 0x616d6272795f7631;  // "ambry_v1"

std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "00101" gives 101, while "12x" leaves end short of the text's
  // end and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Takes the run lock, creates the version table at version 0 when it is
// missing and returns the current version: the highest version whose latest
// record says applied.
Result<int64_t> lockAndReadVersion(const Context& ctx, pg::Tx& tx) {
  // The lock comes before the table check; otherwise two runs could both find the table missing
  // and both try to create it. PostgreSQL releases it at commit or rollback.
  auto locked = tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {std::to_string(kRunLockKey)});
  if (!locked) return locked.error();
  auto exists = tx.QueryRow(ctx, "SELECT to_regclass($1) IS NOT NULL", {std::string(kVersionTable)});
  if (!exists) return exists.error();
  const std::string table = std::string(kVersionTable);
  if (exists->Text(0) != "t") {
    auto created = tx.Exec(ctx, "CREATE TABLE " + table +
                                    " (id serial PRIMARY KEY, version_id bigint NOT NULL, is_applied boolean NOT "
                                    "NULL, tstamp timestamp DEFAULT now())");
    if (!created) return created.error();
    auto zero = tx.Exec(ctx, "INSERT INTO " + table + " (version_id, is_applied) VALUES (0, true)");
    if (!zero) return zero.error();
  }
  auto rows = tx.Query(ctx, "SELECT version_id, is_applied FROM " + table + " ORDER BY id DESC");
  if (!rows) return rows.error();
  std::map<int64_t, bool> latest;
  while (rows->Next()) {
    auto version = parseInt(rows->Text(0));
    if (!version) return errors::Errorf("bad version %q in %s", std::string(rows->Text(0)), table);
    // Rows come newest first and emplace keeps the first entry for a version, so older records of
    // the same version are ignored.
    latest.emplace(*version, rows->Text(1) == "t");
  }
  if (Error err = rows->Err()) return err;
  if (Error err = rows->Close()) return err;
  int64_t current = 0;
  for (const auto& [version, applied] : latest) {
    // The map ascends, so the last hit is the highest: 101 applied and 102 not applied gives 101.
    if (applied) current = version;
  }
  return current;
}

Error upTo(const sqlx::DB& db, int64_t target) {
  // The run keeps going when the caller's request ends.
  const Context ctx;
  auto tx = db.SQLDB()->Begin(ctx);
  if (!tx) return tx.error();
  auto current = lockAndReadVersion(ctx, *tx);
  if (!current) return current.error();
  std::map<int64_t, Migration> steps;
  {
    std::lock_guard lock(registryMu);
    // Works on a copy so that registryMu is not held while the steps run.
    steps = registry();
  }
  const migrationLogger log = currentLogger();
  int applied = 0;
  for (auto& [version, step] : steps) {
    // With current version 101 and target 102, just 102 runs. A step registered late with a number
    // below the current version is skipped, and a target below the current version runs nothing.
    if (version <= *current || version > target) continue;
    // An empty step is still recorded, so a version can serve as a mere stamp.
    if (step.up) {
      if (Error err = step.up(ctx, *tx)) return errors::Errorf("ERROR %s: failed to run migration: %w", step.name, err);
    }
    auto recorded =
        tx->Exec(ctx, "INSERT INTO " + std::string(kVersionTable) + " (version_id, is_applied) VALUES ($1, true)",
                 {std::to_string(version)});
    if (!recorded) return recorded.error();
    log.Printf("OK   %s", step.name);
    ++applied;
  }
  // One commit covers the steps and their records, so a failure part way leaves none of this run's
  // records committed.
  if (Error err = tx->Commit()) return err;
  if (applied == 0) log.Printf("no migrations to run. current version: %d", *current);
  return {};
}

}  // namespace

Error AddMigration(std::string_view name, MigrationStep up, MigrationStep down) {
  const size_t underscore = name.find('_');
  auto version = underscore == std::string_view::npos ? std::nullopt : parseInt(name.substr(0, underscore));
  // Version 0 is refused because a new version table starts with that row.
  if (!version || *version < 1 || !name.ends_with(".cc")) {
    return errors::Errorf("migration name %q must be <version>_<text>.cc", std::string(name));
  }
  std::lock_guard lock(registryMu);
  // emplace leaves an existing entry alone, so the first registration stays in force and the
  // message below can name both.
  auto [it, inserted] = registry().emplace(*version, Migration{std::string(name), std::move(up), std::move(down)});
  if (!inserted) {
    return errors::Errorf("duplicate version %d: %s and %s", *version, it->second.name, std::string(name));
  }
  return {};
}

std::vector<int64_t> RegisteredVersions() {
  std::lock_guard lock(registryMu);
  std::vector<int64_t> out;
  for (const auto& entry : registry()) out.push_back(entry.first);
  return out;
}

Error SetDialect(std::string_view dialect) {
  if (dialect == "postgres") return {};
  return errors::Errorf("%q: unknown dialect", std::string(dialect));
}

void migrationLogger::fatal(const std::string& message) const {
  static const Error kFatal = errors::New("dbops error");
  log_.Fatal(kFatal, message);
}

void migrationLogger::info(const std::string& message) const { log_.Info(message); }

void SetLogger(const logging::Logger& logger) {
  std::lock_guard lock(loggerMu);
  loggerSlot().emplace(logger.SetCallstackSkip(1));
}

migrationLogger currentLogger() {
  std::lock_guard lock(loggerMu);
  if (loggerSlot()) return *loggerSlot();
  return migrationLogger(logging::globalLogger());
}

Error migrationCommand::Run(const Context& ctx, const sqlx::DB& db) const {
  if (Error err = SetDialect("postgres")) return err;
  // Replaces the logger for the whole process, even when the command is then refused below.
  SetLogger(logging::From(ctx));
  if (commandType_ != kUpTo) return errors::Errorf("%q: no such command", commandType_);
  if (args_.size() != 1) return errors::New("up-to: one version argument required");
  auto target = parseInt(args_[0]);
  if (!target) return errors::Errorf("up-to: bad version %q", args_[0]);
  return upTo(db, *target);
}

Result<int64_t> EnsureDBVersion(const sqlx::DB& db) {
  const Context ctx;
  auto tx = db.SQLDB()->Begin(ctx);
  if (!tx) return tx.error();
  auto current = lockAndReadVersion(ctx, *tx);
  if (!current) return current.error();
  // Without the commit, a version table created just now would not be kept.
  if (Error err = tx->Commit()) return err;
  return *current;
}

}  // namespace lib::sql::dbops
