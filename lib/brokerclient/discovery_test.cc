/*
 * Tests the broker client from request building up to a complete lookup. The request and response
 * tests need no network: recordingDoer takes the place of the transport, or a reply is built by
 * hand and parsed. ReadDiscoveryResponseTest checks how a decoded reply becomes a ServiceInfo. The
 * DiscoveryTest fixture runs ServiceDiscovery against a local broker over TLS, where pc_ supplies
 * the port, certificate and token, and once_ keeps the client between calls. The last test decodes
 * the embedded OpenAPI document.
 */
#include "lib/brokerclient/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/brokerclient/spec.h"
#include "lib/json/value.h"
#include "testing/broker_standin.h"

namespace lib::brokerclient {
namespace {

using ::testing::HasSubstr;

// Records the requests it is given and answers with a fixed response.
class recordingDoer final : public lib::http::RoundTripper {
 public:
  // The request arrives here after the editors have run, so what is stored shows the final URL and
  // headers. The call succeeds whatever the request holds, so any failure a test sees comes from
  // the client itself.
  lib::Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
    requests.push_back(request);
    return response;
  }
  // Kept in sending order; the size tells a test how many calls got as far as the transport.
  std::vector<lib::http::ClientRequest> requests;
  lib::http::ClientResponse response{200, {}, "{}"};
};

// The parameters list the sidecar first, yet serviceName comes first in the URL because the query
// is sorted by key. The loopback address is not dialled, since the doer replaces the transport.
TEST(BrokerRequestTest, ServerGainsSlashAndQueryIsSorted) {
  auto doer = std::make_shared<recordingDoer>();
  lib::Result<std::shared_ptr<Client>> c = NewClient("https://127.0.0.1:843", {WithHTTPClient(doer)});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Server, "https://127.0.0.1:843/");
  DiscoverSidecarServiceParams p{"postgres", "traefik_primary"};
  ASSERT_TRUE((*c)->DiscoverSidecarService(lib::Context::Background(), &p).ok());
  ASSERT_EQ(doer->requests.size(), 1u);
  EXPECT_EQ(doer->requests[0].method, "GET");
  EXPECT_EQ(doer->requests[0].url, "https://127.0.0.1:843/v2/discover?serviceName=traefik_primary&sidecarName=postgres");
}

// Query and path escape differently: a blank becomes "+" in the query but "%20" in the path, and a
// slash inside a path name becomes "%2F" so that it stays one segment.
TEST(BrokerRequestTest, BuildersResolveAndEscape) {
  struct Case {
    // The sidecar comes before the service here, as in DiscoverSidecarServiceParams; swapping them
    // would still compile, as both are strings.
    std::string name, server, sidecar, service, want;
    bool put = false;
  };
  const std::vector<Case> cases = {
      {"path prefix kept", "https://h:1/base/", "a", "b", "https://h:1/base/v2/discover?serviceName=b&sidecarName=a"},
      {"prefix without slash", "https://h:1/base", "a", "b", "https://h:1/base/v2/discover?serviceName=b&sidecarName=a"},
      {"blank and ampersand", "https://h:1/", "my side&car", "s p", "https://h:1/v2/discover?serviceName=s+p&sidecarName=my+side%26car"},
      {"registration path", "https://h:1/p/", "side car", "a/b", "https://h:1/p/v2/registration/side%20car/a%2Fb", true},
  };
  for (const Case& tc : cases) {
    lib::Result<std::shared_ptr<Client>> c = NewClient(tc.server, {WithHTTPClient(std::make_shared<recordingDoer>())});
    ASSERT_TRUE(c.ok());
    DiscoverSidecarServiceParams p{tc.sidecar, tc.service};
    lib::Result<lib::http::ClientRequest> r =
        tc.put ? NewPutSingleSidecarServiceRequestWithApplicationJSONCharsetUTF8Body(
                     (*c)->Server, tc.sidecar, tc.service, ServiceRegistrationRequest{"rest", {}, {}, 8080, "httpv1", "tcp"})
               : NewDiscoverSidecarServiceRequest((*c)->Server, &p);
    ASSERT_TRUE(r.ok()) << tc.name;
    EXPECT_EQ(r->url, tc.want) << tc.name;
    if (tc.put) {
      EXPECT_EQ(r->method, "PUT");
      EXPECT_EQ(r->headers.Get("Content-Type"), "application/json;charset=UTF-8");
      // The exact text also pins the member order and shows that the absent endpointURL and
      // parameters are left out rather than written as null.
      EXPECT_EQ(r->body, R"({"apiForm":"rest","port":8080,"protocol":"httpv1","transport":"tcp"})");
    }
  }
  // Null parameters are allowed and give a URL without a query or a trailing "?".
  lib::Result<lib::http::ClientRequest> none = NewDiscoverSidecarServiceRequest("https://h:1/", nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->url, "https://h:1/v2/discover");
  EXPECT_FALSE(NewDiscoverSidecarServiceRequest("no scheme", nullptr).ok());
}

// Editors stored on the client run before those passed with the call, so a single call can
// override a client-wide header. The first error ends the chain and is returned to the caller as
// it is.
TEST(BrokerRequestTest, EditorsRunClientsFirstAndStopAtFailure) {
  auto doer = std::make_shared<recordingDoer>();
  lib::Result<std::shared_ptr<Client>> c = NewClient("https://h:1", {WithHTTPClient(doer)});
  ASSERT_TRUE(c.ok());
  // Both editors append here by reference, which works because they run before
  // DiscoverSidecarService returns.
  std::vector<std::string> order;
  (*c)->RequestEditors.push_back([&](const lib::Context&, lib::http::ClientRequest& r) {
    order.push_back("client");
    r.headers.Set("Authorization", "Bearer old");
    // A default Error means success and lets the next editor run.
    return lib::Error();
  });
  RequestEditorFn call = [&](const lib::Context&, lib::http::ClientRequest& r) {
    order.push_back("call");
    r.headers.Set("Authorization", "Bearer new");
    return lib::Error();
  };
  ASSERT_TRUE((*c)->DiscoverSidecarService(lib::Context::Background(), nullptr, {call}).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"client", "call"}));
  // One value, not two: the later Set replaced "Bearer old" instead of adding a second
  // Authorization header.
  EXPECT_EQ(doer->requests.at(0).headers.Values("Authorization"), (std::vector<std::string_view>{"Bearer new"}));

  // Placed ahead of call in the list, so the chain breaks before call gets its turn.
  RequestEditorFn failing = [](const lib::Context&, lib::http::ClientRequest&) { return lib::errors::New("no"); };
  lib::Result<lib::http::ClientResponse> r = (*c)->DiscoverSidecarService(lib::Context::Background(), nullptr, {failing, call});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no");
  // Still the one request from the successful call above.
  EXPECT_EQ(doer->requests.size(), 1u);  // nothing sent
  // An option's error must come out of NewClient, so a client that is only partly configured is
  // not handed out.
  ClientOption bad = [](Client&) { return lib::errors::New("bad option"); };
  EXPECT_FALSE(NewClient("https://h:1", {bad}).ok());
}

// The status and content type together choose which typed slot is filled. A status without a slot
// of its own, such as 409, goes to the default slot. Body and status are kept even when no slot is
// set.
TEST(BrokerResponseTest, ParsedBodyBySlot) {
  struct Case {
    int status;
    std::string content_type, body;
    bool ok;
    std::string slot;  // which slot is set; empty: none
  };
  // The match on the content type is case-sensitive, so "APPLICATION/JSON" fills no slot and is
  // still no error. A "text/plain" body is not parsed at all, whereas broken JSON under a JSON
  // type fails the whole parse.
  const std::vector<Case> cases = {
      {200, "application/json;charset=UTF-8", R"({"success":true})", true, "200"},
      {404, "application/json;charset=UTF-8", R"({"code":404,"message":"service not found"})", true, "404"},
      {401, "application/json", R"({"code":401,"message":"x"})", true, "401"},
      {409, "application/json", R"({"code":409,"message":"x"})", true, "default"},
      {200, "APPLICATION/JSON", R"({"success":true})", true, ""},
      {200, "text/plain", "not json", true, ""},
      {404, "application/json", "{not json", false, ""},
  };
  for (const Case& tc : cases) {
    lib::http::ClientResponse rsp{tc.status, {}, tc.body};
    rsp.headers.Set("Content-Type", tc.content_type);
    lib::Result<DiscoverSidecarServiceResponse> p = ParseDiscoverSidecarServiceResponse(rsp);
    ASSERT_EQ(p.ok(), tc.ok) << tc.status << " " << tc.content_type;
    // A failed parse has no value, so the checks below must not touch p.
    if (!tc.ok) continue;
    EXPECT_EQ(p->Body, tc.body);
    EXPECT_EQ(p->StatusCode(), tc.status);
    // All four slots are compared in each case, which also proves that no second slot is filled
    // alongside the expected one.
    EXPECT_EQ(p->ApplicationjsonCharsetUTF8200.has_value(), tc.slot == "200");
    EXPECT_EQ(p->ApplicationjsonCharsetUTF8404.has_value(), tc.slot == "404");
    EXPECT_EQ(p->ApplicationjsonCharsetUTF8401.has_value(), tc.slot == "401");
    EXPECT_EQ(p->ApplicationjsonCharsetUTF8Default.has_value(), tc.slot == "default");
  }
  // Without an HTTP reply the status reads as 0 instead of failing.
  EXPECT_EQ(DiscoverSidecarServiceResponse{}.StatusCode(), 0);
}

// Each failing case spoils a single field of an otherwise complete reply, so the message shows
// which check fired. Messages are compared in full, including their unpaired backticks.
TEST(ReadDiscoveryResponseTest, ChecksInOrder) {
  // Builds a new reply for each case, so one edit cannot leak into the next. Port stays unset on
  // purpose: it is optional.
  auto full = [] {
    DiscoveryResponse r;
    r.Success = true;
    r.ServiceName = "traefik_primary";
    r.SidecarName = "postgres";
    r.ServiceLocation = "127.0.0.1:5432";
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(DiscoveryResponse&)> edit;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"complete without port", [](DiscoveryResponse&) {}, ""},
      {"success absent", [](DiscoveryResponse& r) { r.Success.reset(); }, "nil `success` status received"},
      {"success false", [](DiscoveryResponse& r) { r.Success = false; },
       "`success=false` status received, service not found by the IPC Broker"},
      {"no service name", [](DiscoveryResponse& r) { r.ServiceName.reset(); }, "nil `ServiceName value received"},
      {"no sidecar name", [](DiscoveryResponse& r) { r.SidecarName.reset(); }, "nil `SidecarName value received"},
      {"no location", [](DiscoveryResponse& r) { r.ServiceLocation.reset(); }, "nil `ServiceLocation value received"},
      {"empty texts count as present", [](DiscoveryResponse& r) { r.ServiceName = ""; r.SidecarName = ""; r.ServiceLocation = ""; }, ""},
  };
  for (const Case& tc : cases) {
    DiscoveryResponse r = full();
    tc.edit(r);
    lib::Result<ServiceInfo> info = readDiscoveryResponse(r);
    if (tc.error.empty()) {
      ASSERT_TRUE(info.ok()) << tc.name << ": " << info.error().Message();
      // An absent port becomes 0; no case in the table sets one.
      EXPECT_EQ(info->Port, 0) << tc.name;
    } else {
      ASSERT_FALSE(info.ok()) << tc.name;
      EXPECT_EQ(info.error().Message(), tc.error) << tc.name;
    }
  }
}

// Runs a reply with every optional ServiceInfo field through decoding, copying and printing. The
// unknown member "extra" must not make decoding fail.
TEST(ReadDiscoveryResponseTest, CopiesOptionalFields) {
  lib::Result<DiscoveryResponse> d = DecodeDiscoveryResponse(
      R"({"success":true,"serviceName":"s","sidecarName":"c","serviceLocation":"127.0.0.1:9","port":9,)"
      R"("apiForm":"rest","protocol":"httpv2","transport":"tcp","parameters":{"k":"v"},"errorCode":3,"extra":1})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  lib::Result<ServiceInfo> info = readDiscoveryResponse(*d);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Port, 9);
  EXPECT_EQ(info->ApiForm, "rest");
  EXPECT_EQ(info->Protocol, "httpv2");
  EXPECT_EQ(info->Transport, "tcp");
  // Changing the copy and then reading the source proves that the two do not share one parameter
  // map.
  info->Parameters["k"] = "changed";
  EXPECT_EQ(d->Parameters->at("k"), "v");
  // The three required members come first and the optional ones follow in alphabetical order. The
  // decoded errorCode does not appear in the output.
  EXPECT_EQ(info->ToJSON(),
            R"({"serviceLocation":"127.0.0.1:9","serviceName":"s","sidecarName":"c","apiForm":"rest",)"
            R"("parameters":{"k":"changed"},"port":9,"protocol":"httpv2","transport":"tcp"})");
  // Values are not converted: text is no boolean, and 1.5 is no integer.
  EXPECT_FALSE(DecodeDiscoveryResponse(R"({"success":"yes"})").ok());
  EXPECT_FALSE(DecodeDiscoveryResponse(R"({"port":1.5})").ok());
}

// GoogleTest builds a new fixture for each test, so every test starts with its own broker and an
// unused once_.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    broker_.AddService("postgres", "traefik_primary", 5432);
    // pc_ shares tls_ by pointer, so the certificate stored on the next line is visible through
    // pc_ as well.
    pc_.DataPlaneTLS = tls_;
    tls_->CertificateBundle.RootCACertificate = broker_.CAPem();
    pc_.ipcBrokerClientConfig = std::make_shared<lib::wendle::TCPSocket>(lib::wendle::TCPSocket{broker_.Port(), "tcp"});
    pc_.OstrelTokenClient = std::make_shared<lib::wendle::SessionTokenProvider>("tok");
  }
  // Passes the same once_ each time, so calls within one test share one client.
  lib::Result<ServiceInfo> discover(const std::string& sidecar, const std::string& service) {
    return ServiceDiscovery(lib::Context::Background(), pc_, sidecar, service, once_);
  }

  // Declared first and therefore destroyed last, after the client held in once_. Its token must
  // match the "tok" given to pc_, or lookups are refused with 401.
  ambry::testing::BrokerStandIn broker_{"tok"};
  std::shared_ptr<lib::wendle::PackageServerDataPlaneTLS> tls_ = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>();
  lib::wendle::PluginContext pc_;
  BrokerClientOnce once_;
};

// The plain success path: the certificate, the port and the token from pc_ all have to be right
// for the reply to arrive.
TEST_F(DiscoveryTest, FindsServiceOverTLSWithBearer) {
  lib::Result<ServiceInfo> info = discover("postgres", "traefik_primary");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->ServiceLocation, "127.0.0.1:5432");
  EXPECT_EQ(info->Port, 5432);
  EXPECT_EQ(info->Transport, "tcp");
  EXPECT_EQ(info->SidecarName, "postgres");
  EXPECT_EQ(broker_.Requests().at(0).target, "/v2/discover?serviceName=traefik_primary&sidecarName=postgres");
}

// The client escapes the names and the broker must decode them to find the entry, so a mistake on
// either side would turn this lookup into a 404.
TEST_F(DiscoveryTest, NamesWithBlankAndAmpersandArriveUnchanged) {
  broker_.AddService("my side&car", "a b", 7);
  lib::Result<ServiceInfo> info = discover("my side&car", "a b");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->SidecarName, "my side&car");
  EXPECT_EQ(info->ServiceName, "a b");
}

// Failures fall into three groups: no usable reply, a status other than 200, and a 200 reply whose
// content is refused. The messages name the sidecar and service in the last two.
TEST_F(DiscoveryTest, FailuresGiveTheirMessages) {
  auto reply = [](int status, std::string content_type, std::string body) {
    ambry::testing::FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", std::move(content_type)}};
    return r;
  };
  struct Case {
    std::string name;
    // Without a value the broker answers from its own service list, which is how "nope" gets its
    // real 404.
    std::optional<ambry::testing::FakeResponse> answer;
    std::string service;
    std::string error;
  };
  const std::string j = "application/json;charset=UTF-8";
  const std::vector<Case> cases = {
      {"unknown service", std::nullopt, "nope",
       "IPC Broker request error: expected HTTP 200 but received 404 for sidecar postgres and service nope, "
       "response message: {\"code\":404,\"message\":\"service not found\"}"},
      {"malformed error body", reply(404, j, "{oops"), "traefik_primary",
       "IPC Broker client error, IPC Broker may be down or unreachable: "},
      {"success false", reply(200, j, R"({"success":false,"serviceName":"s","sidecarName":"c","serviceLocation":"l"})"),
       "traefik_primary",
       "error processing response for discovery request on sidecar postgres and service traefik_primary: "
       "`success=false` status received, service not found by the IPC Broker"},
      {"sidecar name absent", reply(200, j, R"({"success":true,"serviceName":"s","serviceLocation":"l"})"),
       "traefik_primary",
       "error processing response for discovery request on sidecar postgres and service traefik_primary: "
       "nil `SidecarName value received"},
      {"not json", reply(200, "text/plain", "{}"), "traefik_primary",
       "error processing response for discovery request on sidecar postgres and service traefik_primary: "
       "reply is not JSON"},
  };
  for (const Case& tc : cases) {
    broker_.SetOverride(tc.answer);
    lib::Result<ServiceInfo> info = discover("postgres", tc.service);
    ASSERT_FALSE(info.ok()) << tc.name;
    // A substring is enough because the text after "unreachable: " comes from the underlying
    // error.
    EXPECT_THAT(info.error().Message(), HasSubstr(tc.error)) << tc.name;
  }
  // The override has to go first, or the canned reply would hide the broker's own token check.
  broker_.SetOverride(std::nullopt);
  // The client in once_ already exists by now, so the 401 below shows that the token is taken
  // through pc_ at call time and not fixed when the client is built.
  pc_.OstrelTokenClient = std::make_shared<lib::wendle::SessionTokenProvider>("wrong");
  lib::Result<ServiceInfo> refused = discover("postgres", "traefik_primary");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), HasSubstr("received 401"));
}

TEST_F(DiscoveryTest, BrokerDownIsClientError) {
  // Set before the first lookup, while once_ is still empty; a client that was already built would
  // be reused. The test relies on nothing listening on port 1.
  pc_.ipcBrokerClientConfig = std::make_shared<lib::wendle::TCPSocket>(lib::wendle::TCPSocket{1, "tcp"});
  lib::Result<ServiceInfo> info = discover("postgres", "traefik_primary");
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().Message(), HasSubstr("IPC Broker client error, IPC Broker may be down or unreachable: "));
}

// The once object keeps whatever its first build gave, client or error, and later contexts do not
// change that.
TEST_F(DiscoveryTest, FirstBuildFailureIsRemembered) {
  lib::wendle::PluginContext bare;
  // The reused client still needs a valid token for each call, so bare gets the token client but
  // no TLS settings.
  bare.OstrelTokenClient = pc_.OstrelTokenClient;
  ASSERT_TRUE(discover("postgres", "traefik_primary").ok());
  // Built once: a later context without TLS material still gets the client.
  EXPECT_TRUE(ServiceDiscovery(lib::Context::Background(), bare, "postgres", "traefik_primary", once_).ok());
  bare.OstrelTokenClient = nullptr;

  // An unused once object forces a new build, which fails this time because bare has no TLS
  // settings.
  BrokerClientOnce fresh;
  lib::Result<ServiceInfo> without = ServiceDiscovery(lib::Context::Background(), bare, "postgres", "traefik_primary", fresh);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().Message(), "the pluginContext did not receive DataPlaneTLS configuration from the supervisor");
  // pc_ is complete and would build a client on its own, yet the stored error comes back.
  lib::Result<ServiceInfo> with = ServiceDiscovery(lib::Context::Background(), pc_, "postgres", "traefik_primary", fresh);
  ASSERT_FALSE(with.ok());
  EXPECT_EQ(with.error().Message(), without.error().Message());
}

// Checks that the three ways to reach the document agree, and that it describes the two paths for
// which the client builds requests. The braces are part of the key, not placeholders to fill in.
TEST(BrokerSpecTest, DecodesOnceToTheDocument) {
  lib::Result<std::string> text = decodeSpec();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  lib::Result<lib::json::Value> doc = lib::json::Parse(*text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Find("openapi")->as_string(), "3.0.0");
  const lib::json::Value* paths = doc->Find("paths");
  ASSERT_NE(paths, nullptr);
  EXPECT_NE(paths->Find("/v2/discover"), nullptr);
  EXPECT_NE(paths->Find("/v2/registration/{sidecarName}/{serviceName}"), nullptr);
  auto cached = decodeSpecCached();
  EXPECT_EQ(*cached(), *text);
  EXPECT_EQ(*GetSpec(), *text);
}

}  // namespace
}  // namespace lib::brokerclient
