/*
 * Exercises the loader against real files in a temporary directory, the decoder on literal text,
 * and the HTTP layer through a response recorder. The loading tests share a fixture that captures
 * log lines, so they check which entries were reported as well as what was stored. The route test
 * needs no files: it fills a Specs by hand and tells answered requests from forwarded ones by a
 * status that only its own next handler sends.
 */
#include "lib/openapipub/specs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "testing/log_lines.h"

namespace lib::openapipub {
namespace {

namespace fs = std::filesystem;
namespace logging = lib::observability::logging;

// Builds a minimal valid document. The extra text lands after the closed "info" object and inside
// the outer one, so it must start with a comma, as in ,"paths":{}.
std::string doc(std::string_view version, std::string_view extra = "") {
  return std::string(R"({"openapi":"3.0.1","info":{"title":"Ambry","version":")") + std::string(version) +
         R"("})" + std::string(extra) + "}";
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel from sharing a directory.
    dir_ = fs::temp_directory_path() / ("specs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same name may have left, as stray files would change
    // the results.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctx_ = logging::NewContext(Context::Background(), logging::NewWithOutput("ambry-test", out_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  Result<Specs> Load(std::vector<std::string> versions) { return LoadOpenAPISpecs(ctx_, dir_.string(), versions); }

  fs::path dir_;
  std::shared_ptr<ambry::testing::LogLines> out_ = std::make_shared<ambry::testing::LogLines>();
  Context ctx_;
};

TEST_F(LoadTest, StoresRequestedVersionsAndPassesOverTheRest) {
  Write("a.json", doc("v1beta1.12", R"(,"paths":{})"));
  Write("b.json", doc("v2.1"));
  Write("c.json", R"({"info":{"title":"old","version":"v1beta1.1"}})");  // no "openapi"
  // The upper-case extension keeps this file from being opened. If it were parsed, its content
  // would fail the whole load.
  Write("d.JSON", "not even json");
  Write("notes.txt", "ignored");
  // A directory whose name ends in ".json" must be passed over, not read as a file.
  fs::create_directories(dir_ / "sub.json");
  Result<Specs> specs = Load({"v1beta1"});
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  auto [bytes, found] = specs->Get("v1beta1");
  ASSERT_TRUE(found);
  EXPECT_EQ(bytes, doc("v1beta1.12", R"(,"paths":{})"));  // the file's bytes as read
  EXPECT_FALSE(specs->Get("v2").second);
  ASSERT_EQ(out_->WithMessage("loaded OpenAPI spec").size(), 1u);
  EXPECT_EQ(out_->WithMessage("loaded OpenAPI spec")[0].Find("filename")->as_string(), "a.json");
  EXPECT_EQ(out_->WithMessage("loaded OpenAPI spec")[0].Find("specDir")->as_string(), dir_.string());
  EXPECT_EQ(out_->WithMessage("skipped OpenAPI spec with unrequested version").size(), 1u);
  EXPECT_EQ(out_->WithMessage("skipped OpenAPI spec with missing openapi field").size(), 1u);
  // One line each for a.json, b.json and c.json.
  EXPECT_EQ(out_->Lines().size(), 3u);  // nothing for the other entries
}

TEST_F(LoadTest, LaterFileOfTheSameVersionWins) {
  // Written in reverse name order, so the expected result depends on the loader's sorting and not
  // on creation order.
  Write("b.json", doc("v1beta1.2"));
  Write("a.json", doc("v1beta1.1"));
  Result<Specs> specs = Load({"v1beta1"});
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  EXPECT_EQ(specs->Get("v1beta1").first, doc("v1beta1.2"));
}

TEST_F(LoadTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The third case lacks "openapi", which alone would only skip the file, but the bad version is
  // detected first and fails the load. In the fourth, nothing could be decoded, so title and
  // version are both empty in the message.
  const Case cases[] = {
      {"no dot", doc("v1beta1"), "spec titled 'Ambry' has improperly formatted info.version field 'v1beta1'"},
      {"two dots", doc("v1.2.3"), "spec titled 'Ambry' has improperly formatted info.version field 'v1.2.3'"},
      {"no openapi member, bad version", R"({"info":{"title":"T","version":"x"}})",
       "spec titled 'T' has improperly formatted info.version field 'x'"},
      {"not JSON", "{oops", "spec titled '' has improperly formatted info.version field ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty directory and an empty log, so the count of one below belongs
    // to this case alone.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    out_->Clear();
    Write("spec.json", c.text);
    Result<Specs> specs = Load({"v1"});
    ASSERT_FALSE(specs.ok());
    EXPECT_EQ(specs.error().Message(), c.error);
    ASSERT_EQ(out_->WithMessage("unable to parse JSON OpenAPI spec file").size(), 1u);
    EXPECT_EQ(out_->WithMessage("unable to parse JSON OpenAPI spec file")[0].Find("file")->as_string(), "spec.json");
  }
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  Write("spec.json", doc("v1.0"));
  // "v1" is satisfied by spec.json, so the error has to name "v2", the first version without a
  // document.
  EXPECT_EQ(Load({"v1", "v2"}).error().Message(), "no spec found for version 'v2'");
  EXPECT_FALSE(LoadOpenAPISpecs(ctx_, (dir_ / "missing").string(), {"v1"}).ok());
}

TEST(FromJSONTest, DecodingFailureWithAGoodVersionIsTheDecodingsOwn) {
  // The number 5 is the wrong kind for "openapi", but "v1.0" passes the version check, so the
  // decoding failure is what comes back.
  Result<openAPISpec> s = fromJSON(R"({"openapi":5,"info":{"title":"T","version":"v1.0"}})");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("openapi"), std::string::npos) << s.error().Message();
  Result<openAPISpec> good = fromJSON(doc("v1beta1.2"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->apiVersion, "v1beta1");
  EXPECT_EQ(good->specRevision, "2");
}

TEST(SpecsRouteTest, Answers) {
  Specs specs;
  specs.Set("v1beta1", doc("v1beta1.2"));
  // This key can only be reached if the handler takes everything between prefix and suffix as the
  // version, slashes included.
  specs.Set("a/b", "nested");
  int passed = 0;
  http::HandlerFunc h = NewOpenAPISpecsMiddleware(specs, [&](http::ResponseWriter& w, http::Request&) {
    ++passed;
    // The handler under test sends 200, 400 or 404 itself, so 299 proves that the request was
    // passed on.
    w.WriteHeader(299);
  });
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const std::string not_found = R"({"code":"ErrNotFound","message":"No spec file exists for the requested version"})";
  const std::string bad = R"({"code":"ErrBadRequest","message":"Invalid specs request path"})";
  const Case cases[] = {
      {"GET", "/service/info/specs/v1beta1/openapi.json", 200, doc("v1beta1.2")},
      {"GET", "/service/info/specs/a/b/openapi.json", 200, "nested"},  // slashes belong to the version
      {"POST", "/service/info/specs/v1beta1/openapi.json", 299, ""},
      {"GET", "/service/info/specs/v9/openapi.json", 404, not_found},
      {"GET", "/service/info/specs//openapi.json", 400, bad},  // 33 characters
      {"GET", "/service/info/specs/v1beta1", 400, bad},
      {"GET", "/service/info/specs/", 400, bad},
      {"GET", "/service/info/spec", 299, ""},
      {"GET", "/t1/ambry/v1beta1/ping", 299, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    if (c.status != 299) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    }
  }
  // The three forwarded requests are the POST, the path that stops short of the prefix, and the
  // unrelated ping path.
  EXPECT_EQ(passed, 3);
}

}  // namespace
}  // namespace lib::openapipub
