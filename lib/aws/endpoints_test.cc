/*
 * Checks endpoint choice with a table of made-up environments, and URL splitting with two direct
 * examples. Each table row passes its own lookup function, so the result does not depend on the
 * process environment.
 */
#include "lib/aws/endpoints.h"

#include <gtest/gtest.h>

#include <map>

namespace lib::aws {
namespace {

TEST(ResolveEndpoint, EnvironmentThenRegion) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const Service* service;
    std::string region;
    std::string url;  // empty: a failure
  };
  const Case cases[] = {
      {"the region's endpoint", {}, &kDynamoDB, "us-west-2", "https://dynamodb.us-west-2.amazonaws.com"},
      {"China", {}, &kS3, "cn-north-1", "https://s3.cn-north-1.amazonaws.com.cn"},
      {"every service", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4567/"}}, &kKinesis, "us-west-2",
       "http://127.0.0.1:4567"},
      {"the service's own first",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL_SECRETS_MANAGER", "https://127.0.0.1:2"}},
       &kSecretsManager, "us-west-2", "https://127.0.0.1:2"},
      {"empty means unset", {{"AWS_ENDPOINT_URL_S3", ""}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:3"}}, &kS3, "",
       "http://127.0.0.1:3"},
      {"no region", {}, &kRDS, "", ""},
      {"a region that is no host label", {}, &kRDS, "us-west-2.evil.example/x", ""},
      {"not http", {{"AWS_ENDPOINT_URL", "file:///etc"}}, &kSTS, "us-west-2", ""},
      {"user information", {{"AWS_ENDPOINT_URL", "https://u:p@127.0.0.1"}}, &kSTS, "us-west-2", ""},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    // A name not in the map gives nullopt, while one set to "" gives empty text; the "empty means
    // unset" row needs that difference to test the second case.
    Result<Endpoint> got = ResolveEndpoint(*c.service, c.region, [env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.url.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->url, c.url) << c.name;
    // In the rows that succeed, a non-empty environment always holds a usable override, so the map
    // alone predicts the flag.
    EXPECT_EQ(got->overridden, !c.env.empty()) << c.name;
  }
}

TEST(SplitURL, Parts) {
  // The doubled slash must survive because the path is kept as written, and "y" stays in the query
  // although it has no value.
  auto p = SplitURL("https://127.0.0.1:8443/b/a//k?x=1&y");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->authority, "127.0.0.1:8443");
  EXPECT_EQ(p->path, "/b/a//k");
  EXPECT_EQ(p->query, "x=1&y");
  p = SplitURL("http://h?q");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->path, "/");
  EXPECT_EQ(p->query, "q");
}

}  // namespace
}  // namespace lib::aws
