// A first matching record larger than maxSizePerResultMb is answered alone on
// every read road that takes the limit: an empty answer would read as "no
// such record".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/handlers/handler_fixture_test.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using Keys = std::vector<std::string>;

class OversizedRowTest : public testing::HandlerTest {};

// A missing or non-list value becomes one marker entry and a record without a string key becomes
// "?", so an answer of the wrong shape fails the comparison with readable text instead of crashing
// the test.
Keys keysOf(const json::Value* list) {
  Keys out;
  if (list == nullptr || !list->is_array()) return {"<not a list>"};
  for (const json::Value& r : list->as_array()) {
    const json::Value* k = r.Find("_key");
    out.push_back(k != nullptr && k->is_string() ? std::string(k->as_string()) : "?");
  }
  return out;
}

TEST_F(OversizedRowTest, FirstRecordOverTheSizeLimitComesAlone) {
  const std::string t = newTenant("big");
  createCollection(t, "c1");
  // 2 << 20 is 2097152 bytes, twice the limit of 1 MB that all four requests set.
  const std::string filler(2 << 20, 'x');
  // Both records match the filter and b1 sorts first, so the oversized one leads. The small b2
  // would show up if the limit did not end the answer after b1.
  insert(t, "c1", {{"nobody", "b1", R"({"g":"x","p":")" + filler + R"("})"}, {"nobody", "b2", R"({"g":"x"})"}});
  const std::string base = "/" + t + "/ambry/";
  const std::string q = "query=%7B%22g%22%3A%22x%22%7D&orderby=_key&maxSizePerResultMb=1";
  const std::string batch = R"([{"query":{"g":"x"},"sort":[{"_key":1}]}])";
  // The same query is sent down each road; only the place of the record list in the answer
  // differs, and the function pointer finds it.
  struct Road {
    const char* name;
    ops::TestRequest request;
    // The records of the answer.
    const json::Value* (*records)(const json::Value&);
  };
  const std::vector<Road> roads = {
      {"queryRecordsV1", ops::GetRequest(base + "v1beta1/collections/c1/query?" + q),
       [](const json::Value& v) { return &v; }},
      {"queryRecords", ops::GetRequest(base + "v2beta1/collections/c1/query?" + q),
       [](const json::Value& v) { return v.Find("records"); }},
      {"batchQueryRecordsV1", ops::PostRequest(base + "v1beta1/collections/c1/batch-find?maxSizePerResultMb=1", batch),
       [](const json::Value& v) { return v.is_array() && !v.as_array().empty() ? &v.as_array()[0] : nullptr; }},
      {"batchQueryRecords",
       ops::PostRequest(base + "v2beta1/collections/c1/batch-find?maxSizePerResultMb=1", R"({"queries":)" + batch + "}"),
       [](const json::Value& v) {
         return v.is_array() && !v.as_array().empty() ? v.as_array()[0].Find("records") : nullptr;
       }},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    ops::TestAnswer a = serve(r.request);
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
    // Must stay alive through the comparison, since the pointer that records returns points into
    // it.
    const json::Value v = a.json();
    EXPECT_EQ(keysOf(r.records(v)), (Keys{"b1"}));
  }
}

}  // namespace
}  // namespace ambry::handlers
