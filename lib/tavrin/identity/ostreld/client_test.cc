/*
 * Drives the ostreld client against a scripted local peer: a test gives the peer the answers for
 * one path, calls a client made by the fixture, then checks both the result and the requests the
 * peer recorded. It covers what is sent for each endpoint, how capability answers become an allow
 * or deny decision, the fallback when policies are disabled, error texts, and the two kinds of
 * caching (current context and signing keys). Scripting a path comes before the calls that use it,
 * and the request counts depend on that order. The token provider and the key decoder are tested
 * without the peer.
 */
#include "lib/tavrin/identity/ostreld/client.h"

#include <gtest/gtest.h>

#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::ostreld {
namespace {

namespace json = lib::json;

// Dereferences the parse result unchecked, so it is meant for literals and text built here that
// must be valid JSON.
json::Value parse(std::string_view text) { return *json::Parse(text); }
// Absent and non-string values both give "", so comparing with "" cannot tell a missing field from
// an empty one; where absence matters, a test compares the pointer with nullptr.
std::string text(const json::Value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

constexpr const char* kEval = "/services/authorization/eval-context";
constexpr const char* kCurrent = "/services/authentication/current-context";

// Each test gets its own log and HTTP client but shares one peer, so scripts and recorded requests
// belong to the peer and not to the test. http is declared last and is therefore destroyed before
// log.
struct OstreldTest : ::testing::Test {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log;
  std::unique_ptr<httpx::Client> http;

  void SetUp() override {
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
    const std::string port = std::to_string(peer.Port());
    o.connect_to.push_back("ostreld.localhost:" + port + ":127.0.0.1:" + port);
    http = std::make_unique<httpx::Client>(std::move(o));
  }
  // An empty token leaves TokenProvider unset, which is how the tests get a client without
  // credentials; a scheme of "http" is used to provoke the refusal to send a token. Every call
  // builds a new client over the fixture's one HTTP client.
  Client client(std::string token = "user-token", std::string scheme = "https") {
    ClientConfig c = ClientConfigFrom(std::move(scheme), "ostreld.localhost", std::to_string(peer.Port()));
    c.HttpClient = http->OneAttempt();
    if (!token.empty()) c.TokenProvider = oauth2::NewStaticTokenProvider(token);
    return NewClient(std::move(c));
  }
  // Wraps an entry list as a script of one answer without naming a status: "[]" becomes
  // [{"body":{"entry":[]}}].
  static json::Value evalAnswer(const char* capabilities_entries) {
    return parse(std::string(R"([{"body":{"entry":)") + capabilities_entries + "}}]");
  }
};

// Each row of the endpoint table is sent as it says; another status is refused.
TEST_F(OstreldTest, EndpointTable) {
  // Each endpoint is scripted with two answers that share a body and differ in status: first the
  // one from the table, then 201. The first call must succeed and the second must fail, so the
  // status alone makes the difference; this needs a table status other than 201.
  for (const Endpoint& ep : Endpoints()) {
    if (ep.id == EndpointID::kTokensKeys) continue;  // the key fetch is tested with the key sources
    SCOPED_TRACE(std::string(ep.name));
    // The two endpoints shape capabilities differently: eval-context maps each name to a status,
    // current-context lists the names held.
    const char* body = ep.id == EndpointID::kEvalContext ? R"({"entry":[{"content":{"capabilities":{"a":"allow"}}}]})"
                                                         : R"({"entry":[{"name":"n","content":{"capabilities":["a"]}}]})";
    peer.Script(ep.path, parse(std::string(R"([{"status":)") + std::to_string(ep.status) + R"(,"body":)" + body +
                               R"(},{"status":201,"body":)" + body + "}]"));
    Client c = client();
    // Folds both client methods into one Error, where an empty Error means success, so the checks
    // below serve either endpoint. gtest's ASSERT macros need a void function, hence EXPECT
    // inside.
    auto call = [&]() -> Error {
      if (ep.id == EndpointID::kEvalContext) {
        auto got = c.EvalContext(log.context(), {{parse(R"({"app":"x<y"})"), {"a"}}});
        if (!got.ok()) return got.error();
        EXPECT_EQ(got->Responses.size(), 1u);
        EXPECT_EQ(got->Responses[0].EvalResponse[0].Status, "allow");
        return {};
      }
      auto got = c.CurrentContext(log.context());
      if (!got.ok()) return got.error();
      EXPECT_EQ(*got, std::vector<std::string>{"a"});
      return {};
    };
    ASSERT_FALSE(call());
    // Read before the second call, so exactly one request is expected here.
    auto seen = peer.Requests(ep.path);
    ASSERT_EQ(seen.size(), 1u);
    const json::Value& r = seen[0];
    EXPECT_EQ(text(r.Find("method")), ep.method);
    EXPECT_EQ(text(r.Find("headers")->Find("authorization")), "Bearer user-token");
    if (ep.form) {
      EXPECT_EQ(text(r.Find("query")), "");
      EXPECT_EQ(text(r.Find("headers")->Find("content-type")), "application/x-www-form-urlencoded");
      EXPECT_EQ(text(r.Find("form")->Find("output_mode")), "json");
      EXPECT_EQ(text(r.Find("form")->Find("requests")), R"([{"context":{"app":"x\u003cy"},"capabilities":["a"]}])");
      // The parsed form cannot show the order of the keys, so the raw body is checked as well.
      EXPECT_TRUE(text(r.Find("body")).starts_with("output_mode=json&requests=")) << "keys in order";
    } else {
      EXPECT_EQ(text(r.Find("query")), "output_mode=json");
    }
    // Takes the second scripted answer. The body would decode, but the 201 has to surface as an
    // identity error carrying that status.
    Error refused = call();
    ASSERT_NE(httpx::AsIdentityError(refused), nullptr) << refused.Message();
    EXPECT_EQ(httpx::AsIdentityError(refused)->StatusCode, 201);
  }
}

// Access is granted only when there is exactly one response and every asked capability is "allow"
// in it, compared with case. Everything else in the table, including an omitted capability or an
// empty answer, must be ErrDeniedCapability and not some other error.
TEST_F(OstreldTest, AuthorizeDecision) {
  struct Case {
    const char* name;
    const char* entries;
    std::vector<std::string> asked;
    bool allowed;
  } cases[] = {
      {"all allowed", R"([{"content":{"capabilities":{"a":"allow","b":"allow"}}}])", {"a", "b"}, true},
      {"one denied", R"([{"content":{"capabilities":{"a":"allow","b":"deny"}}}])", {"a", "b"}, false},
      {"status in another case", R"([{"content":{"capabilities":{"a":"Allow"}}}])", {"a"}, false},
      {"a capability left out", R"([{"content":{"capabilities":{"a":"allow"}}}])", {"a", "b"}, false},
      {"two responses", R"([{"content":{"capabilities":{"a":"allow"}}},{"content":{"capabilities":{"a":"allow"}}}])",
       {"a"}, false},
      {"no response", R"([])", {"a"}, false},
  };
  for (const Case& c : cases) {
    peer.Script(kEval, evalAnswer(c.entries));
    Error got = client().Authorize(log.context(), {parse("{}"), c.asked, "", "", {}});
    if (c.allowed) {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    } else {
      EXPECT_TRUE(got.Is(authz::ErrDeniedCapability())) << c.name << ": " << got.Message();
    }
  }
  // Scripting the path again has to drop the requests recorded by the loop; otherwise the check
  // for no requests below could not hold.
  peer.Script(kEval, evalAnswer("[]"));
  EXPECT_TRUE(client().Authorize(log.context(), {parse("{}"), {}, "s", "r", {"p"}}).Is(authz::ErrEmptyCapabilities()));
  EXPECT_TRUE(peer.Requests(kEval).empty()) << "nothing is asked without capabilities";
}

// When eval-context answers 400 with the disabled message, Authorize asks current-context and
// compares the asked names with the list there. With "a" and "b" held, asking for a and b passes,
// while a and c is denied because c is missing.
TEST_F(OstreldTest, DisabledPoliciesAreDecidedFromTheCurrentContext) {
  const char* disabled = R"([{"status":400,"body":{"message":"Authorization policies are disabled. Ask later."}}])";
  peer.Script(kCurrent, parse(R"([{"body":{"entry":[{"name":"u","content":{"capabilities":["a","b"]}}]}}])"));
  struct Case {
    std::vector<std::string> asked;
    bool allowed;
  } cases[] = {{{"a", "b"}, true}, {{"a", "c"}, false}};
  // The current-context path is scripted once, before the loop, so its count grows across cases: 1
  // after the first, 2 after the second. Each case uses a new client without a cache and so adds
  // one request.
  size_t gets = 0;
  for (const Case& c : cases) {
    peer.Script(kEval, parse(disabled));
    Error got = client().Authorize(log.context(), {parse("{}"), c.asked, "", "", {}});
    EXPECT_EQ(!got, c.allowed) << got.Message();
    EXPECT_TRUE(c.allowed || got.Is(authz::ErrDeniedCapability()));
    EXPECT_EQ(peer.Requests(kCurrent).size(), ++gets);
  }
  // The same status with another message must not start the fallback: the error comes back as it
  // is and the current-context count stays at 2.
  peer.Script(kEval, parse(R"([{"status":400,"body":{"message":"bad request"}}])"));
  Error other = client().Authorize(log.context(), {parse("{}"), {"a"}, "", "", {}});
  ASSERT_NE(httpx::AsIdentityError(other), nullptr);
  EXPECT_EQ(httpx::AsIdentityError(other)->Message_, "bad request");
  EXPECT_EQ(peer.Requests(kCurrent).size(), gets) << "another 400 is the answer";
  EXPECT_FALSE(IsEvalContextDisabledError(Error()));
  // The message alone is not enough either: with status 500 it does not count as disabled.
  EXPECT_FALSE(IsEvalContextDisabledError(httpx::NewIdentityError(500, "", "Authorization policies are disabled.")));
}

// Every row expects a complete error text. Rows with current set call CurrentContext, the others
// EvalContext; a row without current must set eval, because parse cannot take a null pointer.
TEST_F(OstreldTest, Failures) {
  struct Case {
    const char* name;
    const char* eval;     // eval-context answers, or nullptr
    const char* current;  // current-context answers, or nullptr
    std::string token;
    std::string scheme;
    const char* want;
  } cases[] = {
      {"no provider", nullptr, "[]", "", "https", "token provider is not configured"},
      {"plain http", nullptr, "[]", "t", "http", "ostreld: refusing to send a token over \"http\""},
      {"no entries", nullptr, R"([{"body":{"entry":[]}}])", "t", "https",
       "ostreld current_context response malformed: 'Entry' array is empty"},
      {"no capabilities", nullptr, R"([{"body":{"entry":[{"name":"u","content":{"username":"u"}}]}}])", "t", "https",
       "ostreld current_context response malformed: 'Capabilities' are missing"},
      {"eval without provider", "[]", nullptr, "", "https", "token provider is not configured"},
      {"eval over plain http", "[]", nullptr, "t", "http", "ostreld: refusing to send a token over \"http\""},
      {"undecodable eval", R"([{"body":"{\"entry\":[{\"content\":{\"capabilities\":{\"a\":1}}}]}"}])", nullptr, "t",
       "https", "failed to parse eval-context response: json: cannot read number as a capability status"},
  };
  for (const Case& c : cases) {
    Error got;
    if (c.current) {
      peer.Script(kCurrent, parse(c.current));
      auto r = client(c.token, c.scheme).CurrentContext(log.context());
      got = r.ok() ? Error() : r.error();
    } else {
      peer.Script(kEval, parse(c.eval));
      auto r = client(c.token, c.scheme).EvalContext(log.context(), {{parse("{}"), {"a"}}});
      got = r.ok() ? Error() : r.error();
    }
    EXPECT_EQ(got.Message(), c.want) << c.name;
    // A missing provider or a plain http URL has to be noticed before anything goes out, so the
    // peer must have recorded no request for this row.
    if (c.token.empty() || c.scheme == "http") {
      EXPECT_TRUE(peer.Requests(c.current ? kCurrent : kEval).empty()) << c.name << ": nothing sent";
    }
  }
  // A token handed straight to FetchCurrentContext bypasses the provider but must still meet the
  // scheme check.
  Client plain = client("t", "http");
  EXPECT_EQ(plain.FetchCurrentContext(log.context(), "given").error().Message(),
            "ostreld: refusing to send a token over \"http\"");
}

TEST_F(OstreldTest, CurrentContextCache) {
  // An empty capability list is a valid answer, unlike the missing list in Failures. This one
  // scripted answer serves all the requests of the test.
  peer.Script(kCurrent, parse(R"([{"body":{"entry":[{"content":{"capabilities":[]}}]}}])"));
  Client c = client();
  ASSERT_TRUE(c.CurrentContext(log.context()).ok());
  ASSERT_TRUE(c.CurrentContext(log.context()).ok());
  EXPECT_EQ(peer.Requests(kCurrent).size(), 2u) << "no cache: every call asks";
  // From here on the count shows what the cache answered: the first fetch makes it 3, the
  // identical second one leaves it at 3, and the same token under the default scheme makes it 4.
  c.SetCurrentContextCache(std::make_shared<utils::Cache<json::Value>>());
  auto first = c.FetchCurrentContext(log.context(), "other", "Splunk");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->empty());
  ASSERT_TRUE(c.FetchCurrentContext(log.context(), "other", "Splunk").ok());
  auto seen = peer.Requests(kCurrent);
  ASSERT_EQ(seen.size(), 3u);
  // Index 2 is the first fetch after the cache was set, so the header shows the given token and
  // scheme and not the fixture's "user-token".
  EXPECT_EQ(text(seen[2].Find("headers")->Find("authorization")), "Splunk other");
  ASSERT_TRUE(c.FetchCurrentContext(log.context(), "other").ok());
  EXPECT_EQ(peer.Requests(kCurrent).size(), 4u) << "the scheme is part of the key";
}

TEST(StaticTokenProviderTest, SameTokenEveryTime) {
  auto p = oauth2::NewStaticTokenProvider("tok");
  for (int i = 0; i < 3; ++i) {
    auto t = p->Retrieve();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->AccessToken, "tok");
    // ExpiresAt equals a default time_point, the clock's epoch, so it is not to be read as a real
    // deadline.
    EXPECT_EQ(t->ExpiresAt, std::chrono::system_clock::time_point{});
  }
  EXPECT_EQ(oauth2::ErrMockNotImplemented().Message(), "Not Implemented for Mock");
}

// Covers the fetch of the key list, its sharing between clients and the error for a list without
// keys. The URLs use three host names for the one peer, so each name starts with nothing cached
// from the others.
TEST_F(OstreldTest, SigningKeys) {
  const std::string path = "/services/authorization/tokens-keys";
  json::Value minted = ambry::testing::MintTokens(
      parse(R"({"keys":[{"kid":"o1","kind":"P-256","alg":"ES256"},{"kid":"o2","kind":"P-256","alg":"ES256"}]})"));
  json::Array entries;
  // Placed before the two real keys, so the result is right only if a null content is skipped
  // without ending the list.
  entries.push_back(parse(R"({"content":null})"));
  for (const json::Value& k : minted.Find("jwks")->Find("keys")->as_array()) {
    json::Value e = json::Object();
    e.Set("content", k);
    entries.push_back(std::move(e));
  }
  json::Value doc = json::Object();
  doc.Set("entry", json::Value(std::move(entries)));
  json::Value answer = json::Object();
  answer.Set("body", std::move(doc));
  json::Array answers;
  answers.push_back(std::move(answer));
  peer.Script(path, json::Value(std::move(answers)));
  // Clients of one daemon share its cached list; the "localhost" name is
  // another daemon's URL.
  auto keys = client("").GetSigningKeys(log.context());
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u) << "null contents are skipped";
  EXPECT_EQ((*keys)[0].kid(), "o1");
  // A different client looks up one key by its id, and the request count of 1 below shows that it
  // was answered from the list the first client fetched.
  auto o2 = client("t").GetSigningKey(log.context(), "o2");
  ASSERT_TRUE(o2.ok());
  auto seen = peer.Requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(text(seen[0].Find("query")), "output_mode=json");
  // Compared with nullptr because text() would also give "" for an empty header. The one recorded
  // request came from the client without a token provider.
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization"), nullptr);
  ClientConfig other = ClientConfigFrom("https", "localhost", std::to_string(peer.Port()));
  other.HttpClient = http->OneAttempt();
  ASSERT_TRUE(NewClient(other).GetSigningKeys(log.context()).ok());
  EXPECT_EQ(peer.Requests(path).size(), 2u);

  peer.Script(path, parse(R"([{"body":{"entry":[{"content":null},{"content":null}]}}])"));
  ClientConfig empty = ClientConfigFrom("https", "127.0.0.1", std::to_string(peer.Port()));
  empty.HttpClient = http->OneAttempt();
  // A list with nothing but null contents is an error that names the URL, not an empty success.
  auto none = NewClient(empty).GetSigningKeys(log.context());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "jwks: no signing keys returned from https://127.0.0.1:" +
                                        std::to_string(peer.Port()) + "/services/authorization/tokens-keys");
}

// Entries with null or absent content are passed over, but one undecodable key fails the whole
// list even when a good key stands beside it.
TEST(DecodeOstreldSigningKeys, NullContentsSkippedBadKeysFail) {
  // The minted document is a temporary, so the key is turned into text within the same expression,
  // before the pointers into that document end with it.
  const std::string good =
      json::Serialize(ambry::testing::MintTokens(parse(R"({"keys":[{"kid":"o1","kind":"P-256","alg":"ES256"}]})"))
                          .Find("jwks")
                          ->Find("keys")
                          ->as_array()
                          .front());
  struct Case {
    const char* name;
    std::string body;
    size_t keys;        // when it decodes
    std::string error;  // a part of the message; empty: decodes
  } cases[] = {
      {"good key after a null one", R"({"entry":[{"content":null},{"content":)" + good + "}]}", 1, ""},
      {"entry without content", R"({"entry":[{"name":"x"},{"content":)" + good + "}]}", 1, ""},
      {"only null contents", R"({"entry":[{"content":null}]})", 0, "jwks: no signing keys returned from u"},
      {"no entry list", R"({})", 0, "jwks: no signing keys returned from u"},
      {"a key that does not decode", R"({"entry":[{"content":)" + good + R"(},{"content":{"kid":"bad"}}]})", 0,
       "jwk"},
      {"an entry that is not an object", R"({"entry":[7,{"content":)" + good + "}]}", 0, "as an entry"},
      {"entry not a list", R"({"entry":{}})", 0, "as a list of entries"},
      {"not JSON", "{", 0, ""},
  };
  // keys picks the branch: above 0 the body must decode to that many keys, 0 means it must fail.
  // For "not JSON" the error text is empty, which find() locates in any message, so there only the
  // failure counts.
  for (const Case& c : cases) {
    auto got = decodeOstreldSigningKeys(c.body, "u");
    if (c.keys > 0) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.keys) << c.name;
      EXPECT_EQ(got->front().kid(), "o1") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.name << ": " << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::ostreld
