/*
 * Checks that the operation table and the route table agree, and that RequestFrame takes its steps
 * from that table. Services is filled with small stub functions, and what a stub records or counts
 * shows which step ran. The tracing test also swaps the process-wide tracer and has to put a
 * silent one back.
 */
#include "ambry/handlers/frame.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/tracing/recording_tracer.h"
#include "restapi/operations/route_table.h"

namespace ambry::handlers {
namespace {

// A route without a row would fail at its first request.
TEST(OperationTableTest, OneRowPerRouteOfTheApi) {
  std::set<std::string_view> ids;
  // insert reports false for an id that is already in the set, so a duplicated row fails here and
  // is not silently merged.
  for (const OperationSteps& s : OperationTable()) EXPECT_TRUE(ids.insert(s.id).second) << s.id;
  // Equal counts, together with the lookup of each route below, leave no room for a row without a
  // route as long as route ids are distinct.
  EXPECT_EQ(ids.size(), restapi::operations::RouteTable().size());
  for (const restapi::operations::RouteSpec& r : restapi::operations::RouteTable()) {
    EXPECT_NO_THROW(StepsOf(r.operation_id)) << r.operation_id;
    // The handler name is the route's type name plus "Handler"; ExportSnapshot is the one
    // exception.
    EXPECT_EQ(StepsOf(r.operation_id).handler,
              r.type_name == "ExportSnapshot" ? std::string("ExportS3CollectionHandler")
                                              : std::string(r.type_name) + "Handler");
  }
  EXPECT_THROW(StepsOf("noSuchOperation"), std::out_of_range);
}

TEST(RequestFrameTest, LeaseSeamGetsTenantQuotaExpiryAndFailOpen) {
  Services s;
  std::string seen;
  s.lease = [&](const lib::Context& ctx, const LeasedWork& fn, const LeaseDimensions& d, std::string_view q,
                std::chrono::nanoseconds e, bool open) {
    // at throws when the tenant dimension is absent. The expiry is counted in nanoseconds, so six
    // seconds reads 6000000000.
    seen = d.at("tenant") + " " + std::string(q) + " " + std::to_string(e.count()) + (open ? " open" : " closed");
    return fn(ctx);
  };
  RequestFrame f(s, "queryRecords", nullptr);
  bool ran = false;
  EXPECT_TRUE(f.Leased("acme", [&](const lib::Context&) {
                 ran = true;
                 return lib::Error();
               }).ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, "acme ambry.concurrent-queries 6000000000 open");
  // Without a strategy nothing is granted.
  EXPECT_FALSE(f.CheckAccess("acme", "c1").ok());
}

TEST(RequestFrameTest, SpansAsTheTableNamesThem) {
  namespace tracing = lib::observability::tracing;
  namespace cu = lib::observability::contextutils;
  auto reporter = std::make_shared<tracing::InMemoryReporter>();
  tracing::SetGlobalTracer(tracing::RecordingTracer::New({.sampler = tracing::NewConstSampler(true), .reporter = reporter}));
  Services s;
  lib::http::Request r = lib::http::MakeRequest("POST", "/acme/x");
  r.context = cu::WithRequestID(cu::WithTenantID(lib::Context(), "acme"), "req-1");
  // Each frame dies at the end of its own iteration, which ends its span, so the spans are
  // reported in the order of this list.
  for (const char* op : {"insertRecord", "getRecordByKey", "getSnapshotInfo"}) RequestFrame f(s, op, &r);
  // The global tracer outlives this test; without the reset, later frames would go on recording
  // into this reporter.
  tracing::SetGlobalTracer(std::make_shared<tracing::NoopTracer>());
  const std::vector<tracing::FinishedSpan> spans = reporter->Spans();
  ASSERT_EQ(spans.size(), 2u);  // getRecordByKey has none
  EXPECT_EQ(spans[0].operation, "insertRecordHandler");
  EXPECT_EQ(spans[1].operation, "");  // getSnapshotInfo's span has an empty name
  std::map<std::string, std::string> tags;
  for (const auto& [k, v] : spans[0].tags) {
    // Keeps text values only. A tag that is absent reads as an empty string below and fails its
    // comparison.
    if (const auto* text = std::get_if<std::string>(&v)) tags[k] = *text;
  }
  EXPECT_EQ(tags["http.request_id"], "req-1");
  EXPECT_EQ(tags["tenant"], "acme");
  EXPECT_EQ(tags["component"], "restapi");
}

// The migration stub answers true every time, so a false from Migrating shows that the row leaves
// the check out. Leased succeeds with or without a lease; only the counter tells the two apart.
TEST(RequestFrameTest, TheTableDecidesMigrationChecksAndLeases) {
  Services s;
  int leases = 0;
  s.migrating = [](std::string_view, const lib::Context&) { return true; };
  s.lease = [&](const lib::Context& ctx, const LeasedWork& fn, const LeaseDimensions&, std::string_view,
                std::chrono::nanoseconds, bool) {
    ++leases;
    return fn(ctx);
  };
  auto work = [](const lib::Context&) { return lib::Error(); };
  struct Case {
    const char* op;
    bool migrating;
    int leases;
  };
  for (const Case& c : {Case{"insertRecord", true, 0}, Case{"conditionalUpdateRecords", true, 0},
                        Case{"queryRecords", false, 1}, Case{"listRecords", false, 0},
                        Case{"getRecordByKey", false, 0}, Case{"batchQueryRecords", false, 1}}) {
    leases = 0;
    RequestFrame f(s, c.op, nullptr);
    EXPECT_EQ(f.Migrating("acme"), c.migrating) << c.op;
    EXPECT_TRUE(f.Leased("acme", work).ok());
    EXPECT_EQ(leases, c.leases) << c.op;
  }
}

}  // namespace
}  // namespace ambry::handlers
