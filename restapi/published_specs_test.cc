/*
 * Compares two OpenAPI descriptions of the REST API as parsed JSON: the file loaded from
 * AMBRY_SPECS_DIR and the text compiled into the program. The version strings are checked first,
 * then the walk goes over the embedded document's paths and looks each path and method up in the
 * loaded one.
 */
#include <gtest/gtest.h>

#include "lib/json/value.h"
#include "lib/openapipub/specs.h"
#include "restapi/api/documents.h"

namespace restapi {
namespace {

// The shipped OpenAPI 3.0 document loads as the published "v1beta1" and
// describes the same operations as the embedded document.
TEST(PublishedSpecsTest, ShippedDocumentMatchesTheEmbeddedOne) {
  lib::Result<lib::openapipub::Specs> specs =
      lib::openapipub::LoadOpenAPISpecs(lib::Context::Background(), AMBRY_SPECS_DIR, {"v1beta1"});
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  auto [bytes, found] = specs->Get("v1beta1");
  ASSERT_TRUE(found);
  lib::Result<lib::json::Value> published = lib::json::Parse(bytes);
  lib::Result<lib::json::Value> embedded = lib::json::Parse(restapi::api::SwaggerJSON());
  ASSERT_TRUE(published.ok() && embedded.ok());
  EXPECT_EQ(published->Find("openapi")->as_string(), "3.0.0");
  EXPECT_EQ(published->Find("info")->Find("version")->as_string(), "v1beta1.2");
  const auto& want = embedded->Find("paths")->as_object();
  const auto& got = published->Find("paths")->as_object();
  // Equal counts, together with the lookup of each wanted path below, leave no room for an extra
  // published path.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [path, item] : want) {
    const lib::json::Value* p = published->Find("paths")->Find(path);
    ASSERT_NE(p, nullptr) << path;
    for (const auto& [method, op] : item.as_object()) {
      // In a path item "parameters" sits beside the methods but holds shared parameters, so it has
      // no operationId to compare.
      if (method == "parameters") continue;
      const lib::json::Value* o = p->Find(method);
      ASSERT_NE(o, nullptr) << method << " " << path;
      EXPECT_EQ(o->Find("operationId")->as_string(), op.Find("operationId")->as_string());
    }
  }
}

}  // namespace
}  // namespace restapi
