// Test fixture of the handlers on the test server: the router with the
// per-operation chain, the record handlers installed, a strategy that
// passes every request and refuses the scopes a test names, a counting
// lease that can refuse, and a migration source the test sets. Rows are
// read back by SQL.
// Not thread-safe: one test at a time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ambry/catalog/hashed_names.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/batch_query_handlers.h"
#include "ambry/handlers/chain_driver_test.h"
#include "ambry/handlers/frame.h"
#include "ambry/handlers/record_read_handlers.h"
#include "ambry/handlers/record_write_handlers.h"
#include "ambry/query/sql_text.h"
#include "ambry/store_fixture_test.h"
#include "lib/sql/sqlx/command.h"

namespace ambry::handlers::testing {

// Counts leases and the work run inside them; refuses while refuse is set.
struct CountingLease {
  std::atomic<int> taken{0};
  std::atomic<int> inside{0};  // work currently running under a lease
  std::atomic<int> ran{0};
  bool refuse = false;
  std::vector<LeaseDimensions> dimensions;
  std::vector<std::string> quotas;

  LeaseFunc Func() {
    return [this](const lib::Context& ctx, const LeasedWork& fn, const LeaseDimensions& dims, std::string_view q,
                  std::chrono::nanoseconds expiry, bool failOpen) -> lib::Error {
      ++taken;
      dimensions.push_back(dims);
      quotas.push_back(std::string(q) + "/" + std::to_string(expiry.count()) + (failOpen ? "/open" : "/closed"));
      if (refuse) return errors::ErrExceededQueryLimit;
      ++inside;
      ++ran;
      lib::Error err = fn(ctx);
      --inside;
      return err;
    };
  }
};

// Installs every handler of this folder on the driver's router.
inline void InstallHandlers(ChainDriver& d, const Services& s) {
  namespace o = restapi::operations;
#define AMBRY_INSTALL(Op) \
  d.Install<o::Op>([&s](o::Op##Params p) { return Op##Handler(s, std::move(p)); });
  AMBRY_INSTALL(InsertRecord)
  AMBRY_INSTALL(InsertRecords)
  AMBRY_INSTALL(PutRecord)
  AMBRY_INSTALL(DeleteRecordByKey)
  AMBRY_INSTALL(DeleteRecords)
  AMBRY_INSTALL(TruncateRecords)
  AMBRY_INSTALL(ConditionalUpdateRecords)
  AMBRY_INSTALL(ConditionalDeleteRecords)
  AMBRY_INSTALL(GetRecordByKey)
  AMBRY_INSTALL(GetRecordByKeyConsistent)
  AMBRY_INSTALL(ListRecords)
  AMBRY_INSTALL(QueryRecordsV1)
  AMBRY_INSTALL(QueryRecords)
  AMBRY_INSTALL(QueryRecordsV1Consistent)
  AMBRY_INSTALL(DebugQuery)
  AMBRY_INSTALL(BatchQueryRecordsV1)
  AMBRY_INSTALL(BatchQueryRecords)
#undef AMBRY_INSTALL
}

class HandlerTest : public ambry::testing::StoreTest {
 public:
  using SeedDoc = StoreTest::Doc;

 protected:
  // Open cursor transactions on the tenant's database.
  int64_t openCursors(const std::string& tenant) {
    int64_t n = -1;
    lib::Error err = DB(tenant, Write)
                         ->SelectOne(lib::Context(),
                                     lib::sql::sqlx::NewCommand("open",
                                                                "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                                                                "AND state LIKE 'idle in transaction%'",
                                                                tenant),
                                     n);
    EXPECT_TRUE(err.ok()) << err.Message();
    return n;
  }
  // The server reports a session's state a moment after it changes.
  bool openCursorsBecome(const std::string& tenant, int64_t want) {
    for (int i = 0; i < 100; ++i) {
      if (openCursors(tenant) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return openCursors(tenant) == want;
  }

  void SetUp() override {
    StoreTest::SetUp();
    auth_ = std::make_shared<PassingStrategy>();
    services_.auth = auth_;
    services_.lease = lease_.Func();
    services_.migrating = [this](std::string_view tenant, const lib::Context&) {
      ++migrationChecks_;
      return migrating_.count(std::string(tenant)) != 0;
    };
    driver_ = std::make_unique<ChainDriver>(auth_);
    InstallHandlers(*driver_, services_);
  }

  restapi::operations::TestAnswer serve(restapi::operations::TestRequest t) { return driver_->Serve(std::move(t)); }

  // "owner/key:v" for each stored record, where v is the document's member
  // "v" as text; in owner and key order.
  static std::vector<std::string> rows(std::string_view tenant, std::string_view collection) {
    std::vector<std::string> out;
    const std::string sql = "SELECT _user, _key, coalesce(_doc->>'v', '-') FROM tenant." +
                            QuoteIdentifier(HashedCollectionName(collection)) + " ORDER BY 1, 2";
    lib::Error err = DB(tenant, Write)->Select(lib::Context(), lib::sql::sqlx::NewCommand("rows", sql),
                                               [&](lib::sql::pg::Rows& r) -> std::pair<int64_t, lib::Error> {
                                                 while (r.Next()) {
                                                   out.push_back(std::string(r.Text(0)) + "/" +
                                                                 std::string(r.Text(1)) + ":" +
                                                                 std::string(r.Text(2)));
                                                 }
                                                 return {static_cast<int64_t>(out.size()), r.Err()};
                                               });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }

  static int64_t versionOf(std::string_view tenant, std::string_view collection, std::string_view owner,
                           std::string_view key) {
    int64_t v = -1;
    const std::string sql = "SELECT _version FROM tenant." + QuoteIdentifier(HashedCollectionName(collection)) +
                            " WHERE _user = $1 AND _key = $2";
    lib::Error err = DB(tenant, Write)->SelectOne(lib::Context(), lib::sql::sqlx::NewCommand("v", sql, owner, key), v);
    EXPECT_TRUE(err.ok()) << err.Message();
    return v;
  }

  std::shared_ptr<PassingStrategy> auth_;
  CountingLease lease_;
  std::set<std::string> migrating_;
  int migrationChecks_ = 0;
  Services services_;
  std::unique_ptr<ChainDriver> driver_;
};

}  // namespace ambry::handlers::testing
