// Client mistakes that reach the database layer answer the 400 their
// neighbours give, never 500, and never carry the driver's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/handlers/handler_fixture_test.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;

class ClientMistakesTest : public testing::HandlerTest {};

TEST_F(ClientMistakesTest, AnswerTheirNeighbours400) {
  const std::string t = newTenant("cm");
  createCollection(t, "c1");
  // The stored key equals the part before the NUL in the requests below. A key cut short at the
  // NUL would therefore hit this record instead of going unnoticed.
  insert(t, "c1", {{"nobody", "z6", R"({"v":"1"})"}});
  const std::string c1 = "/" + t + "/ambry/v1beta1/collections/c1";
  struct Case {
    const char* name;
    ops::TestRequest request;
    int status;
    const char* code;
  };
  // %00 in a path decodes to a NUL byte. It is tried in the key and in the tenant, each for reads
  // and writes, because the two are refused with different codes.
  const std::vector<Case> cases = {
      {"get of a key holding NUL", ops::GetRequest(c1 + "/records/z6%00"), 400, "InvalidKey"},
      {"delete of a key holding NUL", ops::NewRequest("DELETE", c1 + "/records/z6%00"), 400, "InvalidKey"},
      {"put of a key holding NUL", ops::PutRequest(c1 + "/records/z6%00", R"({"v":"x"})"), 400, "InvalidKey"},
      {"tenant holding NUL", ops::GetRequest("/" + t + "%00/ambry/v1beta1/collections/c1/records/z6"), 400,
       "InvalidName"},
      {"tenant holding NUL on a write",
       ops::PutRequest("/" + t + "%00/ambry/v1beta1/collections/c1/records/z6", R"({"v":"x"})"), 400, "InvalidName"},
      {"tenant holding NUL on a query",
       ops::GetRequest("/" + t + "%00/ambry/v1beta1/collections/c1/query?query=%7B%7D"), 400, "InvalidName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops::TestAnswer a = serve(c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    // Looks for the prefix that would give away the driver's text in the answer.
    EXPECT_EQ(a.body.find("pg:"), std::string::npos) << a.body;
  }
  // The refused delete and puts must leave the record in place, with its value still 1 and not x.
  EXPECT_EQ(rows(t, "c1"), (std::vector<std::string>{"nobody/z6:1"}));
}

}  // namespace
}  // namespace ambry::handlers
