#include "lib/http/canonical_path.h"

#include <gtest/gtest.h>

namespace lib::http {
namespace {

TEST(CanonicalPath, DecodesOnceAndResolvesDotSegments) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"/service/liveness", "/service/liveness"},
      {"/service/../acme/ambry/v1beta1/collections", "/acme/ambry/v1beta1/collections"},
      {"/service/%2e%2e/acme/ambry/v1beta1/collections", "/acme/ambry/v1beta1/collections"},
      {"/service/%2E%2E/acme/x", "/acme/x"},
      {"/service//../acme/x", "/acme/x"},
      {"/service/./liveness", "/service/liveness"},
      {"//service///liveness/", "/service/liveness"},
      {"/service/%252e%252e/acme", "/service/%2e%2e/acme"},  // decoded once only
      {"/a/%2Fb", "/a/b"},
      {"/a/%zz/%4", "/a/%zz/%4"},
      {"/../..", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalPath(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace lib::http
