/*
 * Checks, from a table, the query string that each way of adding parameters ends up producing.
 */
#include "lib/cloudsdk/url_params.h"

#include <gtest/gtest.h>

#include <functional>

namespace lib::cloudsdk {
namespace {

TEST(URLParamsTest, Encoding) {
  struct Case {
    const char* name;
    std::function<void(QueryValues&)> fill;
    std::string query;
  };
  // A joined list is a single value when encoded, so its comma turns into %2C and the space into
  // "+". In the map case region precedes tenant because keys are sorted, and the entry under ""
  // disappears. Keys are escaped like values, as "a&b" shows.
  const Case cases[] = {
      {"empty record", [](QueryValues&) {}, ""},
      {"scalar", [](QueryValues& q) { AddScalar(q, "limit", "10"); }, "limit=10"},
      {"empty scalar left out", [](QueryValues& q) { AddScalar(q, "limit", ""); }, ""},
      {"scalar replaces", [](QueryValues& q) { AddScalar(q, "k", "a"); AddScalar(q, "k", "b"); }, "k=b"},
      {"list joined without explode", [](QueryValues& q) { AddList(q, "ids", {"a", "b c"}, false); },
       "ids=a%2Cb+c"},
      {"list repeated with explode", [](QueryValues& q) { AddList(q, "ids", {"a", "b"}, true); }, "ids=a&ids=b"},
      {"empty list left out", [](QueryValues& q) { AddList(q, "ids", {}, false); }, ""},
      {"map of lists, one parameter per value",
       [](QueryValues& q) { AddMap(q, {{"tenant", {"t1"}}, {"region", {"eu", "us"}}, {"", {"x"}}}); },
       "region=eu&region=us&tenant=t1"},
      {"reserved characters escaped", [](QueryValues& q) { AddScalar(q, "a&b", "x=y/z?#"); },
       "a%26b=x%3Dy%2Fz%3F%23"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so one case's parameters cannot appear in the next query.
    QueryValues q;
    c.fill(q);
    EXPECT_EQ(EncodeQuery(q), c.query) << c.name;
  }
}

}  // namespace
}  // namespace lib::cloudsdk
