// Test fixture of the tenant, collection, index, statistics and entitlement
// handlers: real tenants provisioned on the test cluster, the router with the
// per-operation chain, a strategy that passes every request and refuses the
// scopes a test names, a counting lease and a migration source the test sets.
// State is read back by SQL on the tenant's database and the server catalogs.
// Not thread-safe: one test at a time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/cfg/config.h"
#include "ambry/handlers/chain_driver_test.h"
#include "ambry/handlers/entitlement_handlers.h"
#include "ambry/handlers/handler_fixture_test.h"
#include "ambry/handlers/index_stats_handlers.h"
#include "ambry/handlers/tenant_collection_handlers.h"

namespace ambry::handlers::testing {

inline void InstallAdminHandlers(ChainDriver& d, const Services& s) {
  namespace o = restapi::operations;
#define AMBRY_INSTALL(Op) \
  d.Install<o::Op>([&s](o::Op##Params p) { return Op##Handler(s, std::move(p)); });
  AMBRY_INSTALL(CreateTenant)
  AMBRY_INSTALL(DeleteTenant)
  AMBRY_INSTALL(ListTenants)
  AMBRY_INSTALL(GetTenant)
  AMBRY_INSTALL(CreateCollection)
  AMBRY_INSTALL(DeleteCollection)
  AMBRY_INSTALL(ListCollections)
  AMBRY_INSTALL(DeleteCollectionsByPrefix)
  AMBRY_INSTALL(GetColMetaData)
  AMBRY_INSTALL(Ping)
  AMBRY_INSTALL(GetReadiness)
  AMBRY_INSTALL(GetLiveness)
  AMBRY_INSTALL(CreateIndex)
  AMBRY_INSTALL(DeleteIndex)
  AMBRY_INSTALL(ListIndexes)
  AMBRY_INSTALL(SyncIndexes)
  AMBRY_INSTALL(GetCollectionStats)
  AMBRY_INSTALL(GetCollectionFieldStats)
  AMBRY_INSTALL(GetEntitlements)
  AMBRY_INSTALL(SetEntitlements)
  AMBRY_INSTALL(InsertRecords)
#undef AMBRY_INSTALL
}

// "{t}" in text replaced by tenant, everywhere.
inline std::string WithTenant(std::string text, const std::string& tenant) {
  for (size_t pos = text.find("{t}"); pos != std::string::npos; pos = text.find("{t}", pos + tenant.size())) {
    text.replace(pos, 3, tenant);
  }
  return text;
}

// The answer body without its closing line feed.
inline std::string Text(const restapi::operations::TestAnswer& a) {
  std::string body = a.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

class AdminHandlerTest : public ambry::testing::TenantFixture {
 protected:
  void SetUp() override {
    TenantFixture::SetUp();
    savedDevMode_ = cfg::DevMode;
    savedRaw_ = cfg::ReadAfterWriteConsistency;
    // Reads and writes are not limited here.
    savedLimiter_ = tenantLimiterStrategy();
    setTenantLimiterStrategy(std::make_shared<sTenantLimiter>());
    auth_ = std::make_shared<PassingStrategy>();
    services_.auth = auth_;
    services_.lease = lease_.Func();
    services_.migrating = [this](std::string_view tenant, const lib::Context&) {
      ++migrationChecks_;
      return migrating_.count(std::string(tenant)) != 0;
    };
    driver_ = std::make_unique<ChainDriver>(auth_);
    InstallAdminHandlers(*driver_, services_);
  }
  void TearDown() override {
    cfg::DevMode = savedDevMode_;
    cfg::ReadAfterWriteConsistency = savedRaw_;
    setTenantLimiterStrategy(savedLimiter_);
    TenantFixture::TearDown();
  }

  // The request on the fixture's runtime, "{t}" in its target and body
  // replaced by tenant.
  restapi::operations::TestAnswer serve(restapi::operations::TestRequest t, const std::string& tenant = "") {
    t.target = WithTenant(std::move(t.target), tenant);
    if (t.body) t.body = WithTenant(std::move(*t.body), tenant);
    t.context = ctx(t.context);
    return driver_->Serve(std::move(t));
  }
  // Serves and expects a 2xx answer.
  void mustServe(restapi::operations::TestRequest t, const std::string& tenant) {
    const std::string what = t.method + " " + t.target;
    restapi::operations::TestAnswer a = serve(std::move(t), tenant);
    ASSERT_GE(a.status, 200) << what << ": " << a.body;
    ASSERT_LT(a.status, 300) << what << ": " << a.body;
  }

  // Catalog rows, tables and indexes of the tenant's database.
  std::vector<std::string> catalogCollections(const std::string& t) {
    return tenantRows(t, "SELECT name FROM public.collections ORDER BY 1");
  }
  std::vector<std::string> catalogIndexes(const std::string& t) {
    return tenantRows(t, "SELECT collection_name || '/' || name FROM public.indexes ORDER BY 1");
  }
  std::string tableCount(const std::string& t) {
    return tenantRows(t, "SELECT count(*) FROM pg_tables WHERE schemaname = 'tenant'")[0];
  }
  // Physical index names of the tenant schema, key indexes left out.
  std::vector<std::string> physicalIndexes(const std::string& t) {
    return tenantRows(t, "SELECT indexname FROM pg_indexes WHERE schemaname = 'tenant' AND indexname NOT LIKE "
                         "'%_pkey' AND indexdef NOT LIKE '%(_id)%' ORDER BY 1");
  }

  bool savedDevMode_ = false;
  cfg::ReadAfterWriteConsistencyConfig savedRaw_;
  std::shared_ptr<limiterStrategy> savedLimiter_;
  std::shared_ptr<PassingStrategy> auth_;
  CountingLease lease_;
  std::set<std::string> migrating_;
  int migrationChecks_ = 0;
  Services services_;
  std::unique_ptr<ChainDriver> driver_;
};

}  // namespace ambry::handlers::testing
