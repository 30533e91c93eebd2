/*
 * Checks the API models from the outside, through JSON text: which failures Validate reports,
 * which members are written, and what parsing keeps, replaces or refuses. Most checks are tables
 * of named cases whose results are compared as whole strings, so member order, failure order and
 * nesting are all part of what is tested. The helpers render and validating turn a JSON text into
 * such a string: the text is parsed, the model validated and its failure tree flattened.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace models {
namespace {

// "[602 name: message, [604 ...]]"; "" for no failure.
std::string render(const lib::Error& err) {
  if (!err) return "";
  // Recursion keeps the shape of the tree: a failure list inside another list shows as brackets
  // within brackets, so the expected strings also fix how deep a failure sits.
  if (const auto* c = dynamic_cast<const CompositeFailure*>(err.failure())) {
    std::string out = "[";
    for (size_t i = 0; i < c->Members().size(); ++i) {
      if (i > 0) out += ", ";
      out += render(c->Members()[i]);
    }
    return out + "]";
  }
  if (const auto* v = dynamic_cast<const ValidationFailure*>(err.failure())) {
    // The location is checked here because it is not part of the rendered text; a mismatch fails
    // the running case without ending it.
    EXPECT_EQ(v->In(), "body");
    return std::to_string(v->Code()) + " " + v->Name() + ": " + v->Message();
  }
  // Reached by an error that is neither kind of failure. No expected string contains this prefix,
  // so such an error cannot pass for a validation result.
  return "other: " + err.Message();
}

template <class T>
std::function<lib::Error()> validating(std::string json) {
  // The text is captured by value because the returned function runs later, after the parameter is
  // gone. Parsing is delayed with it, so a parse error is reported under the name of its case.
  return [json] {
    T model;
    lib::Error err = model.UnmarshalBinary(json);
    // ASSERT_TRUE cannot be used here, as it needs a function returning void. After a parse error
    // the check therefore goes on to validate the unchanged, default model.
    EXPECT_TRUE(err.ok()) << err.Message();
    return model.Validate();
  };
}

// Parsing and validation are separate steps: a text that lacks required members still parses, and
// only Validate reports them. Cases with an empty expected string pin down what must be accepted,
// such as empty lists, a count of 0 or a negative limit.
TEST(ModelsTest, Validate) {
  struct Case {
    const char* name;
    std::function<lib::Error()> validate;
    std::string failures;
  };
  // Bracket depth follows the nesting of models. The tenant case has four pairs: tenant,
  // collection, index and index field each add a list. In the case of the second index field, the
  // third element {} lacks both members yet adds nothing to the expected text, because checking
  // stops at the first bad element.
  const Case cases[] = {
      {"empty collection name is too short", validating<CollectionDefinition>(R"({"collection":""})"),
       "[604 collection: collection in body should be at least 1 chars long]"},
      {"missing collection name", validating<CollectionDefinition>("{}"),
       "[602 collection: collection in body is required]"},
      {"null counts as missing", validating<CollectionDefinition>(R"({"collection":null})"),
       "[602 collection: collection in body is required]"},
      {"length counts characters, not bytes", validating<CollectionDefinition>(R"({"collection":"é"})"), ""},
      {"index without fields and name", validating<IndexDefinition>("{}"),
       "[602 fields: fields in body is required, 602 name: name in body is required]"},
      {"index with empty fields list passes", validating<IndexDefinition>(R"({"fields":[],"name":"i"})"), ""},
      {"index whose second field lacks direction",
       validating<IndexDefinition>(R"({"fields":[{"direction":1,"field":"a"},{"field":"b"},{}],"name":"i"})"),
       "[[602 direction: direction in body is required]]"},
      {"null index field elements are skipped",
       validating<IndexDefinition>(R"({"fields":[null,{"direction":-1,"field":"a"}],"name":""})"),
       "[604 name: name in body should be at least 1 chars long]"},
      {"index field lacking both", validating<IndexFieldDefinition>("{}"),
       "[602 direction: direction in body is required, 602 field: field in body is required]"},
      {"lookup with an empty second row",
       validating<LookupRequest>(R"({"lookupFields":[],"lookupValues":[["a"],[],[]],"outputFields":["x"],"sid":"s"})"),
       "[[612 lookupValues.1: lookupValues.1 in body should have at least 1 items]]"},
      {"lookup missing everything", validating<LookupRequest>(R"({"name":"n"})"),
       "[602 lookupFields: lookupFields in body is required, 602 lookupValues: lookupValues in body is required, "
       "602 outputFields: outputFields in body is required, 602 sid: sid in body is required]"},
      {"entitlement status is case-sensitive",
       validating<EntitlementResponse>(R"({"name":"n","status":"Provisioned","value":1})"),
       "[606 status: status in body should be one of [provisioning provisioned deleting failed]]"},
      {"entitlement status allowed", validating<EntitlementResponse>(R"({"name":"n","status":"deleting","value":{}})"),
       ""},
      {"entitlement request with null value", validating<EntitlementRequest>(R"({"name":"n","value":null})"),
       "[602 value: value in body is required]"},
      {"ping status", validating<PingResponse>(R"({"status":"fine"})"),
       "[606 status: status in body should be one of [healthy unhealthy unknown]]"},
      {"conditional update with null condition",
       validating<ConditionalUpdateDefinition>(R"({"condition":null,"update":{"a":1}})"),
       "[602 condition: condition in body is required]"},
      {"field stats with an empty aggregation",
       validating<CollectionFieldStats>(
           R"({"aggregations":{"a":{"count":0},"b":{}},"count":1,"executionTimeMs":2,"lastModifiedTime":"t"})"),
       "[602 aggregations.b: aggregations.b in body is required]"},
      {"field stats with count 0 passes",
       validating<CollectionFieldStats>(
           R"({"aggregations":{"a":{"count":0}},"count":0,"executionTimeMs":0,"lastModifiedTime":""})"),
       ""},
      {"query definition accepts everything", validating<QueryDefinition>(R"({"limit":-1,"sort":[null]})"), ""},
      {"aggregation accepts everything", validating<CollectionFieldStatsAggregation>("{}"), ""},
      {"version info accepts everything", validating<ServiceVersionInfo>("{}"), ""},
      {"export fields empty list passes", validating<ExportConfiguration>(R"({"exportFields":[]})"), ""},
      {"tenant description validates its collections",
       validating<TenantDescription>(R"({"collections":[{"indexes":[{"fields":[{"field":"a"}]}]}]})"),
       "[[[[602 direction: direction in body is required]]]]"},
      {"record requires both", validating<Record>(R"({"_key":"k"})"), "[602 _user: _user in body is required]"},
  };
  for (const Case& c : cases) {
    // Names the case in failures raised below, including those from inside render and the parsing
    // function.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.validate()), c.failures);
  }
}

// Marshalling does not validate: ErrorResponse{} lacks both required members and is still written,
// with null in their place. The cases separate members that are left out, written as null, or
// written with their value.
TEST(ModelsTest, WrittenMembers) {
  struct Case {
    const char* name;
    std::function<std::string()> marshal;
    std::string json;
  };
  const Case cases[] = {
      {"records truncated 0 is left out",
       [] { return QueryResultsDefinition{.Records = std::vector<lib::json::Value>{}}.MarshalBinary(); }, R"({"records":[]})"},
      {"records truncated set",
       [] { return QueryResultsDefinition{.Records = std::nullopt, .RecordsTruncated = 3}.MarshalBinary(); },
       R"({"records":null,"recordsTruncated":3})"},
      {"absent always-members are null", [] { return ErrorResponse{}.MarshalBinary(); },
       R"({"code":null,"message":null})"},
      {"plain texts left out when empty", [] { return PingResponse{.Status = "healthy"}.MarshalBinary(); },
       R"({"status":"healthy"})"},
      {"optional members left out when absent", [] { return QueryDefinition{}.MarshalBinary(); }, R"({"sort":null})"},
      {"query definition in table order",
       [] {
         // Limit 0 and Shared false are written because presence decides for optional members, not
         // the value. Query is unset and does not appear.
         return QueryDefinition{.Fields = lib::json::Object{{"a", 1}},
                                .Limit = 0,
                                .Shared = false,
                                .Skip = 5,
                                .Sort = std::vector<lib::json::Value>{}}
             .MarshalBinary();
       },
       R"({"fields":{"a":1},"limit":0,"shared":false,"skip":5,"sort":[]})"},
      {"api mode leaves <>& alone", [] { return ErrorResponse{.Code = "a<b", .Message = "&>"}.MarshalBinary(); },
       R"({"code":"a<b","message":"&>"})"},
      {"debug response",
       [] { return DebugQueryResponse{.ServiceInfo = ServiceVersionInfo{.Branch = "main"}}.MarshalBinary(); },
       R"({"service_info":{"branch":"main"}})"},
      {"aggregations in key order",
       [] {
         // The entries are given as b, a but come out as a, b, since std::map iterates in key
         // order.
         return CollectionFieldStats{
             .Aggregations =
                 std::map<std::string, CollectionFieldStatsAggregation>{{"b", {.Max = 1.5}}, {"a", {.Count = 2}}}}
             .MarshalBinary();
       },
       R"({"aggregations":{"a":{"count":2},"b":{"max":1.5}},"count":null,"executionTimeMs":null,"lastModifiedTime":null})"},
      {"index description", [] { return IndexDescription{.Name = "i"}.MarshalBinary(); },
       R"({"fields":null,"name":"i"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.marshal(), c.json);
  }
}

// Numbers held as JSON values must survive parsing and writing digit for digit, without a detour
// through a C++ number type.
TEST(ModelsTest, RoundTripKeepsNumberText) {
  // The integer has 23 digits, beyond the 19 of the largest int64, and the fraction would round to
  // 1 as a double. The text lists members in table order and without spaces, because it is
  // compared byte for byte with the output.
  const std::string text =
      R"({"caseSensitiveMatch":true,"filter":{"n":1.000000000000000000001},"lookupFields":["a"],)"
      R"("lookupValues":[[12345678901234567890123,"x",null]],"name":"n","outputFields":[],"sid":"s"})";
  LookupRequest req;
  // Must be an ASSERT: the last check dereferences LookupValues, which is empty if parsing failed.
  ASSERT_TRUE(req.UnmarshalBinary(text).ok());
  EXPECT_EQ(req.MarshalBinary(), text);
  EXPECT_EQ(req.LookupValues->Rows[0][0].number_text(), "12345678901234567890123");
}

// The cases fail at different stages: reading the JSON, converting a nested member, and finding an
// array where an object is needed.
TEST(ModelsTest, UnmarshalFailureLeavesTheTargetUnchanged) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"not JSON", "{not json"},
      {"wrong member type", R"({"name":"x","fields":[{"direction":"up"}]})"},
      {"fractional integer", R"({"name":"x","fields":[{"direction":1.5}]})"},
      {"not an object", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that one cannot affect the next. Fields is present but empty,
    // and two of the texts carry a valid new name beside the bad field, so a partial write to
    // either member would show.
    IndexDefinition def{.Fields = std::vector<std::optional<IndexFieldDefinition>>{}, .Name = "keep"};
    const IndexDefinition before = def;
    EXPECT_FALSE(def.UnmarshalBinary(c.text).ok());
    EXPECT_EQ(def, before);
  }
}

// Unmarshalling replaces the model instead of merging into it: the text has no "name", so the old
// one must be gone afterwards.
TEST(ModelsTest, UnmarshalIgnoresUnknownMembersAndReplacesAll) {
  IndexDefinition def{.Fields = std::nullopt, .Name = "old"};
  ASSERT_TRUE(def.UnmarshalBinary(R"({"fields":[null,{"direction":1,"field":"a"}],"other":true})").ok());
  EXPECT_FALSE(def.Name.has_value());
  ASSERT_TRUE(def.Fields.has_value());
  // Stops the test before the elements are indexed below.
  ASSERT_EQ(def.Fields->size(), 2u);
  // A null element stays in the list as an empty optional, so later elements keep their positions.
  EXPECT_FALSE((*def.Fields)[0].has_value());
  EXPECT_EQ((*def.Fields)[1]->Field, "a");
}

TEST(ModelsTest, ContextValidateAlwaysSucceeds) {
  EXPECT_TRUE(IndexDefinition{}.ContextValidate().ok());
  // One empty row is a value that Validate rejects, and the default IndexDefinition above lacks
  // its required members; ContextValidate accepts both.
  EXPECT_TRUE(LookupValues{.Rows = {{}}}.ContextValidate().ok());
}

}  // namespace
}  // namespace models
