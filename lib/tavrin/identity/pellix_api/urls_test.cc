#include "lib/tavrin/identity/pellix_api/urls.h"

#include <gtest/gtest.h>

namespace lib::tavrin::identity::pellix_api {
namespace {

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
  EXPECT_EQ(*BuildAuthURL("https", "h", "8443", "/token", false, true, "r"), "https://region-r.h/token");
  EXPECT_EQ(*BuildAuthURL("https", "h", "8443", "/%s/token", false, false, "", {"system"}), "https://h/system/token");
  EXPECT_FALSE(BuildAuthURL("https", "h", "1", "/%s/token", true, true, "r", {"Bad.Tenant"}).ok());
}

TEST(UrlsTest, NextPage) {
  auto page = BuildNextPageURL("https", "h", "443", "acme", "/acme/identity/v3/groups?page_token=XYZ", false, "");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->url, "https://h:443/acme/identity/v3/groups");
  EXPECT_EQ(httpx::EncodeParams(page->query), "page_token=XYZ");
  page = BuildNextPageURL("https", "h", "443", "acme", "/acme/g?page_token=X&page_size=5", true, "r");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->url, "https://acme.h:443/acme/g");
  EXPECT_EQ(page->query.at("page_token"), std::vector<std::string>{"X&page_size=5"});
  EXPECT_FALSE(BuildNextPageURL("https", "h", "443", "acme", "@evil.com/x?page_token=1", false, "").ok());
  EXPECT_FALSE(BuildNextPageURL("https", "h", "443", "acme", "/acme/g", false, "").ok());
}

}  // namespace
}  // namespace lib::tavrin::identity::pellix_api
