/*
 * Checks the URL builders by exact strings, mostly through tables in which one marker value means
 * that the builder must refuse. The same short host, port and region recur, so a difference in a
 * result comes from the tenant, path, arguments or flags. The next-page tests also encode the
 * query again, to compare the token as it would be sent.
 */
#include "lib/tavrin/identity/pellix_api/urls.h"

#include <gtest/gtest.h>

namespace lib::tavrin::identity::pellix_api {
namespace {

// The argument "a/b c?#%" must stay one segment, so each of its special characters is escaped.
// Only %s is a placeholder, "%d" stays as written, and the number of arguments has to match the
// placeholders unless there are none.
TEST(UrlsTest, TenantURLs) {
  struct Case {
    const char* name;
    const char* tenant;
    const char* path;
    bool multi;
    std::vector<std::string> args;
    std::string want;  // empty: refused
  } cases[] = {
      {"plain", "acme", "/identity/v3/validate", false, {}, "https://h:443/acme/identity/v3/validate"},
      {"multi-region tenant", "acme", "/identity/v3/validate", true, {}, "https://acme.h:443/acme/identity/v3/validate"},
      {"multi-region system", "system", "/identity/v3/validate", true, {},
       "https://region-r.h:443/system/identity/v3/validate"},
      {"argument is one segment", "acme", "/members/%s/permissions", false, {"a/b c?#%"},
       "https://h:443/acme/members/a%2Fb%20c%3F%23%25/permissions"},
      {"percent without s stays", "acme", "/x%d/%s", false, {"m"}, "https://h:443/acme/x%d/m"},
      {"no arguments: literal", "acme", "/x%s", false, {}, "https://h:443/acme/x%s"},
      {"dot dot refused", "acme", "/members/%s", false, {".."}, ""},
      {"dot refused", "acme", "/members/%s", false, {"."}, ""},
      {"missing argument", "acme", "/%s/%s", false, {"a"}, ""},
      {"extra argument", "acme", "/%s", false, {"a", "b"}, ""},
      {"tenant with a slash", "acme/../x", "/p", false, {}, ""},
      {"tenant with a host", "evil.com#", "/p", true, {}, ""},
      {"servicesNS is no tenant here", "servicesNS", "/p", false, {}, ""},
      {"empty tenant", "", "/p", false, {}, ""},
  };
  for (const Case& c : cases) {
    auto got = BuildTenantURL("https", "h", "443", c.tenant, c.path, c.multi, "r", c.args);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  EXPECT_EQ(*BuildTenantURL("https", "h", "", "acme", "/p", false, ""), "https://h:/acme/p");
}

TEST(UrlsTest, AuthURLs) {
  EXPECT_EQ(*BuildAuthURL("https", "h", "8443", "/%s/token", true, true, "r", {"acme"}), "https://acme.h:8443/acme/token");
  // Without arguments the tenant is "system", so the host takes the region form, and with
  // with_port false the 8443 is dropped.
  EXPECT_EQ(*BuildAuthURL("https", "h", "8443", "/token", false, true, "r"), "https://region-r.h/token");
  EXPECT_EQ(*BuildAuthURL("https", "h", "8443", "/%s/token", false, false, "", {"system"}), "https://h/system/token");
  // The first argument must pass the tenant check, although it would also fit the path as a
  // segment.
  EXPECT_FALSE(BuildAuthURL("https", "h", "1", "/%s/token", true, true, "r", {"Bad.Tenant"}).ok());
}

TEST(UrlsTest, NextPage) {
  auto page = BuildNextPageURL("https", "h", "443", "acme", "/acme/identity/v3/groups?page_token=XYZ", false, "");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->url, "https://h:443/acme/identity/v3/groups");
  EXPECT_EQ(httpx::EncodeParams(page->query), "page_token=XYZ");
  // page_size=5 is in the link but not in the result: the URL ends at the path and the query holds
  // page_token alone.
  page = BuildNextPageURL("https", "h", "443", "acme", "/acme/g?page_token=X&page_size=5", true, "r");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->url, "https://acme.h:443/acme/g");
  EXPECT_EQ(page->query.at("page_token"), std::vector<std::string>{"X"});
  EXPECT_FALSE(BuildNextPageURL("https", "h", "443", "acme", "@evil.com/x?page_token=1", false, "").ok());
  EXPECT_FALSE(BuildNextPageURL("https", "h", "443", "acme", "/acme/g", false, "").ok());
}

TEST(UrlsTest, NextPageTokenTakenByKeyAndDecodedOnce) {
  struct Case {
    const char* link;
    const char* query;  // as sent; nullptr: the link is refused
  } cases[] = {
      {"/acme/g?page_token=a%2Bb", "page_token=a%2Bb"},
      {"/acme/g?page_token=x&y=1", "page_token=x"},
      {"/acme/g?y=1&page_token=x%26y%3D1", "page_token=x%26y%3D1"},
      {"/acme/g?page_token=a+b#frag", "page_token=a+b"},
      {"/acme/g?page_token=", "page_token="},
      {"/acme/g?y=page_token=1", nullptr},
      {"/acme/g?page_token=%zz", nullptr},
      {"/acme/g?", nullptr},
      {"//evil.example/x?page_token=1", nullptr},
      {"evil.example/x?page_token=1", nullptr},
  };
  // Encoding after decoding shows that the token was decoded exactly once: "a%2Bb" becomes "a+b"
  // and is sent as "a%2Bb", while "a+b" becomes "a b" and is sent as "a+b". An empty page_token is
  // accepted, a missing one is not.
  for (const Case& c : cases) {
    auto page = BuildNextPageURL("https", "h", "443", "acme", c.link, false, "");
    if (c.query == nullptr) {
      EXPECT_FALSE(page.ok()) << c.link;
      continue;
    }
    ASSERT_TRUE(page.ok()) << c.link;
    EXPECT_EQ(page->url, "https://h:443/acme/g") << c.link;
    EXPECT_EQ(httpx::EncodeParams(page->query), c.query) << c.link;
  }
  // The tenant must be a tenant name before it names a host.
  EXPECT_FALSE(BuildNextPageURL("https", "h", "443", "evil.example/", "/g?page_token=1", true, "r").ok());
}

}  // namespace
}  // namespace lib::tavrin::identity::pellix_api
