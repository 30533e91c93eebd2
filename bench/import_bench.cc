// JSON import through ImportRecordsJSON against the baseline measured in the
// same run: psql's \copy of the same rows (owner, key, stored document, in
// COPY text form, written to a file beforehand) into the same table. The
// import's body is generated while it is read, so the process never holds
// it; the peak resident size of each run is reported (reset before it) to
// show that it does not grow with the body.
// Reads the server from AMBRY_TEST_PG_HOST, _PORT, _USER, _PASSWORD; makes
// and drops its own tenant database. psql must be on the PATH.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ambry/bodies_fixture_test.h"
#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/limiter.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/db/strategy_fixture_test.h"
#include "ambry/query/document.h"
#include "ambry/record_import.h"
#include "lib/json/value.h"
#include "lib/sql/pg/copy.h"

namespace {

namespace sqlx = lib::sql::sqlx;

// A variable that is set but empty counts as unset, so an empty AMBRY_TEST_PG_PORT still gives
// "5432".
std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Reads the environment each time one is built. The fixture's connections and the psql command
// each build their own and so reach the same server.
struct Server {
  std::string host = env("AMBRY_TEST_PG_HOST", "127.0.0.1");
  std::string port = env("AMBRY_TEST_PG_PORT", "5432");
  std::string user = env("AMBRY_TEST_PG_USER", "postgres");
  std::string password = env("AMBRY_TEST_PG_PASSWORD", "");
  std::string conninfo() const {
    return "host=" + host + " port=" + port + " user=" + user + " password=" + password + " dbname=postgres";
  }
};

class BenchStrategy : public ambry::testing::TestStrategy {
 public:
  using TestStrategy::TestStrategy;
  // The tenant's name doubles as the name of its database, and the operation type is ignored, so
  // reads and writes open the same one.
  ambry::TenantDB OpenTenantDB(ambry::OperationType, std::string_view tenant) override {
    return ambry::TenantDB(std::string(tenant), OpenDB(sqlx::Database{std::string(tenant), nullptr, "", ""}));
  }
};

// About 1 KB of JSON: texts, numbers, a nested object and arrays.
std::string document(size_t i) {
  // The text depends on i alone, so the COPY file and the import body carry the same records. For
  // i = 1234 the key is "key-1234", the price 234.25 and active is false, as i is even.
  const std::string n = std::to_string(i);
  std::string d = R"({"_key":"key-)" + n + R"(","name":"record number )" + n + R"(","seq":)" + n +
                  R"(,"price":)" + std::to_string(i % 1000) + R"(.25,"ratio":0.3333333333333333,"active":)" +
                  (i % 2 ? "true" : "false") +
                  R"(,"tags":["alpha","beta","gamma","delta"],"address":{"street":")" + n +
                  R"( Long Street","city":"Springfield","zip":"12345","geo":{"lat":45.5017,"lon":-73.5673}},)"
                  R"("history":[{"at":"2024-01-01T10:00:00Z","v":1},{"at":"2024-02-01T10:00:00Z","v":2},)"
                  R"({"at":"2024-03-01T10:00:00Z","v":3}],"notes":")";
  while (d.size() < 1000) d += "lorem ipsum dolor sit amet <consectetur> & adipiscing ";
  // Closes the notes text and the object. The filler is 54 bytes long and is added until 1,000 is
  // reached, so a document ends up between 1,002 and 1,055 bytes.
  d += R"("})";
  return d;
}

// The comma goes in front of every element but the first, so the elements joined between "[" and
// "]" form a valid array.
std::string element(size_t i) { return (i ? "," : "") + document(i); }

// Peak resident size since the last reset, in MB.
double peakRssMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips the label "VmHWM:", and strtod passes over the blanks after it. The kernel gives
    // kB, so 204800 becomes 200.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  // Reached when the file cannot be read or lacks the line, so a reported 0 means unknown.
  return 0;
}
// Writing 5 sets the kernel's peak mark back to the current resident size, not to zero. The
// temporary stream closes at the end of the statement, which is what sends the byte out.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Owns the tenant database shared by both benchmarks. The constructor stops at the first failing
// step and keeps its message, and the destructor still runs then and clears up what was made.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& tenant() const { return tenant_; }
  const std::string& collection() const { return collection_; }

  // Every load stores the same keys, so the table has to be emptied before each one.
  lib::Error truncate() const {
    return ambry::DB(tenant_, ambry::Write)
        ->Exec(lib::Context(),
               sqlx::Command("t", "TRUNCATE tenant.\"" + ambry::HashedCollectionName(collection_) + "\""));
  }

  // The same rows as the import stores, in COPY text form.
  const std::string& copyFile(size_t docs) {
    // An empty entry means the file for this count is not written yet. The reference stays valid
    // when other sizes are added, because map nodes do not move.
    std::string& path = files_[docs];
    if (!path.empty()) return path;
    path = "/tmp/ambry-import-bench-" + std::to_string(getpid()) + "-" + std::to_string(docs) + ".copy";
    std::ofstream out(path, std::ios::binary);
    std::string buf;
    for (size_t i = 0; i < docs; ++i) {
      lib::json::Value v = *lib::json::Parse(document(i));
      // "bench" is also the name BM_ImportRecordsJSON passes, which keeps the owner the same in
      // both loads.
      auto id = ambry::normalizeDocument("bench", v, false, true, false);
      auto text = ambry::marshalDocument(v);
      (void)lib::sql::pg::AppendCopyRow(buf, {id->owner, id->key, *text});
      // Rows go out in pieces of about 1 MiB, so the file for a million documents, about 1 GB, is
      // never held in memory.
      if (buf.size() > (1 << 20)) {
        out << buf;
        buf.clear();
      }
    }
    out << buf;
    // The stream is closed as the function returns, so the file is complete before psql opens it.
    return path;
  }

  std::string psqlCopyCommand(const std::string& file) const {
    const Server s;
    // Three layers of quoting meet here: C++ escapes, the shell's double quotes around the \copy
    // text, and the escaped double quotes that must reach psql around the hashed table name.
    return "PGPASSWORD='" + s.password + "' psql -X -q -v ON_ERROR_STOP=1 -h " + s.host + " -p " + s.port + " -U " +
           s.user + " -d '" + tenant_ + "' -c \"\\copy tenant.\\\"" + ambry::HashedCollectionName(collection_) +
           "\\\" (_user, _key, _doc) FROM '" + file + "'\"";
  }

  ~Fixture() {
    for (const auto& [docs, path] : files_) std::remove(path.c_str());
    // No name means that setup failed before anything was created on the server for this tenant.
    if (tenant_.empty()) return;
    // The pool is closed first and FORCE ends any sessions left. The role goes last, since
    // PostgreSQL refuses to drop a role that still owns objects in a database.
    ambry::closeTenantDBPool(lib::Context(), tenant_);
    (void)ambry::adminExec(lib::Context(),
                           sqlx::Command("t", "DROP DATABASE IF EXISTS \"" + tenant_ + "\" WITH (FORCE)"));
    (void)ambry::adminExec(lib::Context(), sqlx::Command("t", "DROP ROLE IF EXISTS \"" + tenant_ + ".vyx\""));
  }

 private:
  Fixture() {
    const Server s;
    // The strategy has to be in place before the first connection below is opened.
    ambry::setConnectionStrategyInstance(std::make_shared<BenchStrategy>(s.conninfo()));
    ambry::setTenantLimiterStrategy(std::make_shared<ambry::sTenantLimiter>());
    ambry::cfg::Db.ServiceUser = "";
    ambry::cfg::Db.ConnectRetries = 1;
    if (lib::Error err = ambry::InitializeDBMigrations(lib::Context())) {
      error_ = err.Message();
      return;
    }
    if (lib::Error err = ambry::ServiceDatabaseConnect(lib::Context())) {
      error_ = err.Message();
      return;
    }
    // Set before the CREATE statements, so the destructor also cleans up when only the role was
    // made. The process id keeps concurrent runs apart.
    tenant_ = "importbench" + std::to_string(getpid());
    // The statements are sent one by one because PostgreSQL does not allow CREATE DATABASE inside
    // a transaction block.
    for (const std::string& sql : {"CREATE ROLE \"" + tenant_ + ".vyx\"", "CREATE DATABASE \"" + tenant_ + "\""}) {
      if (lib::Error err = ambry::adminExec(lib::Context(), sqlx::Command("t", sql))) {
        error_ = err.Message();
        return;
      }
    }
    auto created = ambry::isTenantCreated(lib::Context(), tenant_);
    // A failed check and an answer of false are treated alike, and the result is read only once it
    // is known to hold a value.
    if (!created || !*created) {
      error_ = "tenant not provisioned";
      return;
    }
    collection_ = "bench";
    const std::string table = ambry::HashedCollectionName(collection_);
    // The table and the row that links the collection's name to it are handed to one Commit, with
    // the same hashed name in both.
    sqlx::CommandSet set = sqlx::NewCommandSet("createCollection", 2);
    set.AddCommand(ambry::NewCreateTable("tenant", table));
    set.AddCommand(sqlx::NewCommand("insertCollectionResource", "INSERT INTO collections VALUES($1, $2)",
                                    collection_, table));
    if (lib::Error err = ambry::DB(tenant_, ambry::Write)->Commit(lib::Context(), set)) error_ = err.Message();
  }

  std::string error_;
  std::string tenant_;
  std::string collection_;
  std::map<size_t, std::string> files_;
};

void BM_PsqlCopy(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  const size_t docs = static_cast<size_t>(state.range(0));
  // The file is written here, ahead of the loop, so producing it is not part of the timed copy.
  const std::string command = f.psqlCopyCommand(f.copyFile(docs));
  for (auto _ : state) {
    state.PauseTiming();
    if (lib::Error err = f.truncate()) state.SkipWithError(err.Message().c_str());
    state.ResumeTiming();
    // The time covers starting the shell and psql and connecting, besides the copy itself. Any
    // exit status but 0 ends the benchmark.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
  }
  // A rate counter is divided by the elapsed time of all iterations together. It equals documents
  // per second only because the registration asks for one iteration.
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
}

void BM_ImportRecordsJSON(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  const size_t docs = static_cast<size_t>(state.range(0));
  size_t bodyBytes = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (lib::Error err = f.truncate()) state.SkipWithError(err.Message().c_str());
    // Reading uses the body up, so each iteration needs its own.
    ambry::testing::GeneratedBody body("[", docs, element, "]");
    // Comes after the truncation and right before the import, so that an earlier load's peak does
    // not carry over into this one.
    resetPeakRss();
    state.ResumeTiming();
    if (lib::Error err = ambry::ImportRecordsJSON(lib::Context(), f.tenant(), "tenant", f.collection(), false,
                                                  "bench", body)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    bodyBytes = body.produced;
    peak = peakRssMB();
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  // Divides by 1,048,576, so 104,857,600 bytes are shown as 100.
  state.counters["body_MB"] = static_cast<double>(bodyBytes) / (1 << 20);
  state.counters["peak_rss_MB"] = peak;
}

BENCHMARK(BM_PsqlCopy)->Arg(100000)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ImportRecordsJSON)->Arg(100000)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
