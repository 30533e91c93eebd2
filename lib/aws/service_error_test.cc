/*
 * Feeds ParseServiceError a table of statuses, headers and bodies and compares the parts of the
 * ServiceError it returns, then checks that ErrorCode still finds the code once that error is
 * wrapped. The rows run from JSON and XML answers to bodies that yield no code, where the name
 * comes from the status. Checks after the table pin the text of Message and the result for an
 * error that is no ServiceError.
 */
#include "lib/aws/service_error.h"

#include <gtest/gtest.h>


namespace lib::aws {
namespace {

TEST(ParseServiceError, BothAnswerForms) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string code, message, request_id;
  };
  const Case cases[] = {
      {"JSON with a namespaced type",
       400,
       {{"x-amzn-RequestId", "r-1"}},
       R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})",
       "ResourceNotFoundException",
       "Requested resource not found",
       "r-1"},
      {"JSON with Message", 400, {}, R"({"__type":"ResourceNotFoundException","Message":"no such secret"})",
       "ResourceNotFoundException", "no such secret", ""},
      {"JSON type with a suffix", 400, {}, R"({"__type":"ValidationException:http://internal"})",
       "ValidationException", "", ""},
      {"query protocol",
       404,
       {},
       "<ErrorResponse xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"><Error><Type>Sender</Type>"
       "<Code>DBClusterNotFoundFault</Code><Message>DBCluster c1 not found.</Message></Error>"
       "<RequestId>r-2</RequestId></ErrorResponse>",
       "DBClusterNotFoundFault",
       "DBCluster c1 not found.",
       "r-2"},
      {"object store",
       404,
       {{"x-amz-request-id", "r-3"}},
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
       "<Message>The specified key does not exist.</Message><Key>a</Key></Error>",
       "NoSuchKey",
       "The specified key does not exist.",
       "r-3"},
      {"no body", 412, {}, "", "PreconditionFailed", "", ""},
      {"body that is neither", 502, {}, "<html", "BadGateway", "", ""},
      {"unknown status, broken JSON", 418, {}, "{", "UnknownError", "", ""},
  };
  for (const Case& c : cases) {
    lib::http::Headers h;
    for (const auto& [n, v] : c.headers) h.Add(n, v);
    Error err = ParseServiceError(c.status, h, c.body);
    const ServiceError* e = err.As<ServiceError>();
    // Asserted, not expected, because the lines below dereference e.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code(), c.code) << c.name;
    EXPECT_EQ(e->ServiceMessage(), c.message) << c.name;
    EXPECT_EQ(e->Status(), c.status) << c.name;
    EXPECT_EQ(e->RequestID(), c.request_id) << c.name;
    EXPECT_EQ(ErrorCode(errors::Wrap(err, "context")), c.code) << c.name;
  }
  // With no request id the text drops that part instead of printing an empty one.
  EXPECT_EQ(ParseServiceError(400, {}, R"({"__type":"X","message":"m"})").Message(), "X: m (status 400)");
  EXPECT_EQ(ErrorCode(errors::New("plain")), "");
  // ErrorCode gives an empty code here too, so a plain comparison would match; HasErrorCode
  // rejects an empty code first.
  EXPECT_FALSE(HasErrorCode(errors::New("plain"), ""));
}

}  // namespace
}  // namespace lib::aws
