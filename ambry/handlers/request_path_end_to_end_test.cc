// One canonical path per request, end to end: raw targets sent as they are
// (no client-side cleaning) through the HTTPS server core, the router, the
// per-operation chain and the handlers on real tenants, under the
// single-tenant strategy and the multi-tenant one in development mode. For
// every served request the router's tenant, the request context's, the
// token middleware's and the handler's must be one.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "ambry/cfg/config.h"
#include "ambry/handlers/admin_fixture_test.h"
#include "ambry/handlers/multi_tenant_auth.h"
#include "ambry/handlers/single_tenant_auth.h"
#include "lib/http/server/server.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace contextutils = lib::observability::contextutils;
namespace identity = lib::tavrin::identity::runtime;

// Set as the configured token in SetUp() and sent back by token(), so both sides must use this
// constant.
constexpr std::string_view kToken = "ALPHA-BRAVO-CHARLIE";

// Chooses the authentication object in start(), the token that is sent, and which expectation
// column of a Row applies.
enum class Strategy { kSingle, kMulti };

// What the handler of a served request saw.
struct Seen {
  std::string op;        // the chain's operation id
  std::string router;    // the tenant the router bound
  std::string context;   // the request context's tenant
  std::string identity;  // the tenant the token middleware validated ("" under the single-tenant strategy)
  std::string key;       // the key the router bound, where the operation has one
};

// The generator is static, so it is seeded once and successive calls draw successive numbers from
// it.
std::string randomToken() {
  static std::mt19937_64 gen(std::random_device{}());
  return "dev-" + std::to_string(gen());
}

// Runs a real server over the handlers and notes what reached them. start() builds the road for
// one strategy, send() clears the notes and makes one request, and seen() returns what was noted
// for it. A test must call start() before send(), because the port and the token depend on it.
class RequestPathTest : public testing::AdminHandlerTest {
 protected:
  void SetUp() override {
    AdminHandlerTest::SetUp();
    // These settings are process-wide, so they are saved before being overwritten and put back in
    // TearDown(); otherwise later tests would run with this test's tokens.
    savedTokens_ = cfg::DevTokens;
    savedSingle_ = cfg::SingleTenantConf;
    cfg::SingleTenantConf.ZurnK = false;
    cfg::SingleTenantConf.SingleTenantToken = std::string(kToken);
    cfg::DevTokens = {randomToken(), randomToken(), randomToken()};
    // Two tenants, so that a path can address one while its text names the other.
    t_ = createdTenant("rp");
    u_ = createdTenant("rq");
  }
  void TearDown() override {
    // The server goes before the driver, because it was built from the driver's handler and its
    // workers may still be calling it until Shutdown() has returned.
    if (server_) (void)server_->Shutdown();
    server_.reset();
    driver_.reset();
    cfg::DevTokens = savedTokens_;
    cfg::SingleTenantConf = savedSingle_;
    AdminHandlerTest::TearDown();
  }

  // The whole road under strategy s behind a server on a free port.
  void start(Strategy s) {
    // start() may be called again in one test. The old server must be stopped first, since driver_
    // is replaced further down.
    if (server_) (void)server_->Shutdown();
    server_.reset();
    strategy_ = s;
    // Set before the authentication object is made, so that the mode is in place from its
    // construction on.
    cfg::DevMode = s == Strategy::kMulti;
    std::shared_ptr<authStrategy> auth;
    if (s == Strategy::kSingle) {
      auth = std::make_shared<sTenantAuth>("SingleTenantConf");
    } else {
      auth = std::make_shared<mTenantAuth>("MultiTenantConf");
    }
    // The handlers and the chain driver share one authentication object, so the token check and
    // the scope checks follow the same strategy.
    services_.auth = auth;
    driver_ = std::make_unique<testing::ChainDriver>(auth);
    // The full set is installed first. The operations that kRows expects to be served are then
    // installed once more through record(), so the recording version must come last.
    testing::InstallAdminHandlers(*driver_, services_);
    testing::InstallHandlers(*driver_, services_);
    namespace o = restapi::operations;
    record<o::GetRecordByKey>([this](o::GetRecordByKeyParams p) { return GetRecordByKeyHandler(services_, p); });
    record<o::ListCollections>([this](o::ListCollectionsParams p) { return ListCollectionsHandler(services_, p); });
    record<o::ConfigureExport>([this](o::ConfigureExportParams p) { return ConfigureExportHandler(services_, p); });
    record<o::GetLiveness>([this](o::GetLivenessParams p) { return GetLivenessHandler(services_, p); });
    lib::http::server::Settings settings;
    settings.certificate_file = certs_.server_cert();
    settings.key_file = certs_.server_key();
    settings.ca_file = certs_.ca_file();
    // Requests are handled on several threads, which is why seen_ needs a mutex.
    settings.io_threads = 2;
    settings.workers = 4;
    server_ = std::make_unique<lib::http::server::Server>(settings, driver_->Handler());
    // Start() yields an error that tests as true on failure. ASSERT only leaves this function, so
    // callers wrap start() in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_FALSE(server_->Start());
  }

  // Installs Op's handler behind a layer that notes what it saw.
  template <class Op>
  void record(std::function<ops::ResponderPtr(typename Op::Params)> real) {
    // Copies what it needs out of the parameters, stores the note, then runs the real handler, so
    // the answer is still the real one.
    driver_->Install<Op>([this, real = std::move(real)](typename Op::Params p) {
      const lib::Context& ctx = p.HTTPRequest->context;
      Seen s;
      s.op = contextutils::OperationIDFrom(ctx);
      // Decided at compile time per operation: a parameter type without a Tenant or Key member
      // leaves that field empty instead of failing to build.
      if constexpr (requires { p.Tenant; }) s.router = p.Tenant;
      if constexpr (requires { p.Key; }) s.key = p.Key;
      s.context = contextutils::TenantIDFrom(ctx);
      // A context without a validated tenant is no failure here; identity then stays "", which the
      // test expects under the single-tenant strategy.
      if (lib::Result<std::string> v = identity::ValueFrom<std::string>(ctx, identity::IdentityTenantContextKey,
                                                                        identity::ErrUnauthorized());
          v.ok()) {
        s.identity = *v;
      }
      {
        // The lock covers only the push and is released before the real handler runs.
        std::lock_guard l(mu_);
        seen_.push_back(s);
      }
      return real(std::move(p));
    });
  }

  // The token must fit the strategy of the last start().
  std::string token() const { return strategy_ == Strategy::kSingle ? std::string(kToken) : cfg::DevTokens.FullAccess; }

  // text with "{t}" and "{u}" the two tenants, "{T}" the first in upper case.
  std::string fill(std::string text) const {
    // The cast to unsigned char is needed because toupper() is undefined for negative char values.
    std::string upper = t_;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [name, value] : {std::pair{"{t}", t_}, std::pair{"{u}", u_}, std::pair{"{T}", upper}}) {
      // The search goes on behind the inserted value, so replaced text is never scanned again and
      // the loop ends. The 3 below is the length of each placeholder.
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, 3, value);
      }
    }
    return text;
  }

  // The target sent as written, filled.
  ambry::testing::CurlResponse send(const std::string& method, const std::string& target, bool withToken,
                                    const std::string& body = "", bool http1 = false) {
    {
      std::lock_guard l(mu_);
      // Cleared before each request, so that seen() afterwards speaks of this request alone.
      seen_.clear();
    }
    ambry::testing::Curl curl(certs_, server_->Port());
    if (http1) curl.UseHttp1Only();
    ambry::testing::CurlRequest req;
    req.method = method;
    // Only placeholders are replaced; dots, slashes and escapes in the target stay as written,
    // since they are what is being tested.
    req.path = fill(target);
    req.body = body;
    if (!body.empty()) req.headers.push_back("Content-Type: application/json");
    if (withToken) req.headers.push_back("Authorization: Bearer " + token());
    return curl.Do(req);
  }
  // Returns a copy made under the lock, so the caller can read it while server threads are free to
  // add more.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

  // Collection c1 of tenant t with the keys k0, "a/b" and "..".
  void seed() {
    // The collection must exist before its records. Everything goes through the API, so start()
    // has to come first.
    ASSERT_EQ(send("POST", "/{t}/ambry/v1beta1/collections", true, R"({"name":"c1"})").status, 201);
    for (const char* key : {"k0", "a/b", ".."}) {
      // The key is pasted into the JSON without escaping, which holds for these three but not for
      // a key with a quote or a backslash.
      const std::string body = std::string(R"({"_key":")") + key + R"(","v":1})";
      ASSERT_EQ(send("POST", "/{t}/ambry/v1beta1/collections/c1", true, body).status, 201) << key;
    }
  }

  ambry::testing::TlsCerts certs_;
  std::unique_ptr<lib::http::server::Server> server_;
  Strategy strategy_ = Strategy::kSingle;
  std::string t_, u_;
  cfg::DevTokensConfig savedTokens_;
  cfg::SingleTenantServiceConfigType savedSingle_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

// The expected outcome under one strategy. Tenant and key may hold placeholders, and both are null
// when no handler is expected.
struct Served {
  int status;
  const char* op;      // nullptr: no handler ran
  const char* tenant;  // "{t}", "{u}", "{T}", "system", "service"
  const char* key;
};

// One raw target with its outcome under both strategies. With token false no Authorization header
// is sent.
struct Row {
  const char* name;
  const char* method;
  const char* target;
  bool token;
  Served single, multi;
};

const char* kRecord = "getRecordByKey";

// Dot segments are resolved while the path is still escaped: "c1/x/../records/k0" reaches k0, but
// "%2E%2E" stays one segment and becomes the key "..". Likewise "..%2F" repeated before "{t}" is a
// single key of tenant u and never climbs to t. "/system/../{t}/..." must count as tenant t in
// every layer, not as "system". Tenant names are matched exactly, so "{T}" and "{t};x" are bound
// as tenants of their own and end in 404.
const Row kRows[] = {
    {"plain", "GET", "/{t}/ambry/v1beta1/collections/c1/records/k0", true,
     {200, kRecord, "{t}", "k0"}, {200, kRecord, "{t}", "k0"}},
    {"dot segment", "GET", "/{t}/ambry/v1beta1/collections/c1/./records/k0", true,
     {200, kRecord, "{t}", "k0"}, {200, kRecord, "{t}", "k0"}},
    {"dot-dot segment", "GET", "/{t}/ambry/v1beta1/collections/c1/x/../records/k0", true,
     {200, kRecord, "{t}", "k0"}, {200, kRecord, "{t}", "k0"}},
    {"repeated slashes", "GET", "//{t}//ambry/v1beta1/collections/c1/records//k0", true,
     {200, kRecord, "{t}", "k0"}, {200, kRecord, "{t}", "k0"}},
    {"trailing slash", "GET", "/{t}/ambry/v1beta1/collections/c1/records/k0/", true,
     {200, kRecord, "{t}", "k0"}, {200, kRecord, "{t}", "k0"}},
    {"encoded slash stays in the key", "GET", "/{t}/ambry/v1beta1/collections/c1/records/a%2Fb", true,
     {200, kRecord, "{t}", "a/b"}, {200, kRecord, "{t}", "a/b"}},
    {"lower-case escape", "GET", "/{t}/ambry/v1beta1/collections/c1/records/a%2fb", true,
     {200, kRecord, "{t}", "a/b"}, {200, kRecord, "{t}", "a/b"}},
    {"encoded dots are a key", "GET", "/{t}/ambry/v1beta1/collections/c1/records/%2E%2E", true,
     {200, kRecord, "{t}", ".."}, {200, kRecord, "{t}", ".."}},
    {"encoded dots do not climb", "GET", "/{t}/ambry/v1beta1/collections/c1/records/%2e%2e/%2e%2e", true,
     {404, nullptr, nullptr, nullptr}, {404, nullptr, nullptr, nullptr}},
    {"escaped slashes name no other tenant", "GET",
     "/{u}/ambry/v1beta1/collections/x/records/..%2F..%2F..%2F..%2F..%2F..%2F{t}", true,
     {404, kRecord, "{u}", "../../../../../../{t}"}, {404, kRecord, "{u}", "../../../../../../{t}"}},
    {"system then dot-dot", "PUT", "/system/../{t}/ambry/v1beta1/internal/collections/c1/configure/export", true,
     {403, nullptr, nullptr, nullptr}, {200, "configureExport", "{t}", ""}},
    {"system tenant", "PUT", "/system/ambry/v1beta1/internal/collections/c1/configure/export", true,
     {403, nullptr, nullptr, nullptr}, {404, "configureExport", "system", ""}},
    {"service dot-dot", "GET", "/service/../{t}/ambry/v1beta1/collections", true,
     {200, "listCollections", "{t}", ""}, {200, "listCollections", "{t}", ""}},
    {"tenant service needs a token", "GET", "/service/ambry/v1beta1/collections", false,
     {400, nullptr, nullptr, nullptr}, {401, nullptr, nullptr, nullptr}},
    {"liveness", "GET", "/service/liveness", false,
     {200, "getLiveness", "service", ""}, {200, "getLiveness", "service", ""}},
    {"liveness through a dot segment", "GET", "/service/./liveness/", false,
     {200, "getLiveness", "service", ""}, {200, "getLiveness", "service", ""}},
    {"upper-case tenant", "GET", "/{T}/ambry/v1beta1/collections/c1/records/k0", true,
     {404, kRecord, "{T}", "k0"}, {404, kRecord, "{T}", "k0"}},
    {"upper-case literal", "GET", "/{t}/AMBRY/v1beta1/collections/c1/records/k0", true,
     {404, nullptr, nullptr, nullptr}, {404, nullptr, nullptr, nullptr}},
    {"matrix parameter", "GET", "/{t};x/ambry/v1beta1/collections/c1/records/k0", true,
     {404, kRecord, "{t};x", "k0"}, {404, kRecord, "{t};x", "k0"}},
};

// Gives the whole table over HTTP/2 first and then over HTTP/1.1. The pointers stay valid because
// kRows is static.
std::vector<std::pair<const Row*, bool>> rowsOverBothProtocols() {
  std::vector<std::pair<const Row*, bool>> out;
  for (bool http1 : {false, true}) {
    for (const Row& row : kRows) out.emplace_back(&row, http1);
  }
  return out;
}

TEST_F(RequestPathTest, EveryLayerSeesTheOneCanonicalPath) {
  // The order matters: records are seeded only in the single-tenant round, and the multi-tenant
  // round reads the same ones.
  for (Strategy s : {Strategy::kSingle, Strategy::kMulti}) {
    SCOPED_TRACE(s == Strategy::kSingle ? "single-tenant" : "multi-tenant");
    ASSERT_NO_FATAL_FAILURE(start(s));
    if (s == Strategy::kSingle) {
      ASSERT_NO_FATAL_FAILURE(seed());
    }
    for (const auto& [row, http1] : rowsOverBothProtocols()) {
      SCOPED_TRACE(std::string(row->name) + (http1 ? " over HTTP/1.1" : " over HTTP/2"));
      const Served& want = s == Strategy::kSingle ? row->single : row->multi;
      // The PUT rows configure an export and need a document; the GET rows send no body.
      const std::string body = std::string(row->method) == "PUT" ? R"({"exportFields":["a"]})" : "";
      const ambry::testing::CurlResponse r = send(row->method, row->target, row->token, body, http1);
      EXPECT_EQ(r.status, want.status) << r.body;
      const std::vector<Seen> got = seen();
      // Empty notes prove that none of the recorded operations ran. front() is evaluated only when
      // the check fails, so never on an empty list.
      if (want.op == nullptr) {
        EXPECT_TRUE(got.empty()) << got.front().op;
        // Needed, because tenant and key are null in such rows and must not be turned into
        // strings.
        continue;
      }
      // ASSERT, because the checks below read got[0]. Two notes would mean that one request was
      // served twice.
      ASSERT_EQ(got.size(), 1u);
      // "system" and "service" hold no placeholder and pass through fill() unchanged.
      const std::string tenant = fill(want.tenant);
      // The health probes bind no tenant and pass no token middleware.
      const bool probe = std::string(want.op) == "getLiveness";
      EXPECT_EQ(got[0].op, want.op);
      EXPECT_EQ(got[0].router, probe ? "" : tenant);
      EXPECT_EQ(got[0].context, tenant);
      // Only the multi-tenant strategy leaves a validated tenant in the context.
      EXPECT_EQ(got[0].identity, s == Strategy::kMulti && !probe ? tenant : "");
      EXPECT_EQ(got[0].key, fill(want.key));
    }
    // Logs name the canonical path, never the target as sent.
    const std::string log = driver_->log();
    EXPECT_EQ(log.find("/system/.."), std::string::npos);
    EXPECT_EQ(log.find("/service/.."), std::string::npos);
    // The log must hold the resolved path as well; without this, an empty log would satisfy the
    // two checks above.
    EXPECT_NE(log.find("\"path\":\"/" + t_ + "/ambry/v1beta1/collections\""), std::string::npos);
  }
}

}  // namespace
}  // namespace ambry::handlers
