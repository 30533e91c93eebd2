/*
 * Checks that dot segments and repeated slashes are resolved while escaped ones stay as data, and
 * that the query is left alone. It also covers the two decoders, one for path segments and one for
 * query values, and the tenant taken from the first segment.
 */
#include "lib/http/canonical_path.h"

#include <gtest/gtest.h>

#include "lib/http/request.h"

namespace lib::http {
namespace {

TEST(CanonicalPath, ResolvesStructureAndKeepsEscapesAsData) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"/service/liveness", "/service/liveness"},
      {"/", "/"},
      {"", "/"},
      {"/a/b/", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/system/../acme/ambry/v1beta1/collections", "/acme/ambry/v1beta1/collections"},
      {"/../../a", "/a"},
      {"/../..", "/"},
      // Escapes never act as separators or dot segments.
      {"/a/%2F/b", "/a/%2F/b"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/service/%2E%2E/acme/x", "/service/%2E%2E/acme/x"},
      {"/beta/x/..%2F..%2Facme", "/beta/x/..%2F..%2Facme"},
      {"/a/.../b", "/a/.../b"},
      {"/a;x/b", "/a;x/b"},
  };
  // The raw path names a failing row, as several rows share the same result.
  for (const auto& c : cases) EXPECT_EQ(CanonicalPath(c.raw), c.want) << c.raw;
}

TEST(CanonicalPath, TargetKeepsTheQueryAsSent) {
  // The query holds "/../" too, which must come through unchanged.
  EXPECT_EQ(CanonicalTarget("/a/../b/?x=/../y"), "/b?x=/../y");
  EXPECT_EQ(CanonicalTarget("/a?"), "/a?");
  EXPECT_EQ(CanonicalTarget("?q"), "/?q");
  // MakeRequest stores the target already canonical, so callers need not do it again.
  EXPECT_EQ(MakeRequest("GET", "//t1/./c/?q=1").target, "/t1/c?q=1");
}

TEST(CanonicalPath, DecodeSegment) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},     {"a%2Fb", "a/b"},      {"a%2fb", "a/b"},  {"k%20y", "k y"},
      {"a+b", "a+b"},         {"%E2%82%AC", "\xE2\x82\xAC"},           {"%2E%2E", ".."},
      {"bad%zz", "bad%zz"},   // malformed escapes leave the whole value as sent
      {"end%2", "end%2"},     {"end%", "end%"},      {"a%2Fb%", "a%2Fb%"},
  };
  // A "+" stays a plus in a path segment, and one malformed escape leaves the valid ones before it
  // undecoded too: "a%2Fb%" comes back whole.
  for (const auto& c : cases) EXPECT_EQ(DecodeSegment(c.in), c.want) << c.in;
}

TEST(CanonicalPath, QueryUnescape) {
  // In a query "+" means a blank, and malformed input gives no value instead of the text as sent.
  EXPECT_EQ(QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(QueryUnescape("%E2%82%AC"), "\xE2\x82\xAC");
  for (const char* bad : {"bad%zz", "cut%4", "%"}) EXPECT_EQ(QueryUnescape(bad), std::nullopt) << bad;
}

TEST(CanonicalPath, PathTenant) {
  const struct {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/t1/ambry/v1beta1", "t1"},
      {"/a%2Fb/ambry", "a/b"},
      {"/%2E%2E/ambry", ".."},
      {"/t1", "t1"},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  // An encoded ".." is an ordinary first segment, so its decoded value comes back as the tenant.
  for (const auto& c : cases) EXPECT_EQ(PathTenant(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace lib::http
