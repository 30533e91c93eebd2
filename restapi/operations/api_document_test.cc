/*
 * Checks the embedded API documents against the code that has to agree with them: the route table,
 * the parameter bindings and the models. The fixture loads the written and the flattened text
 * once, and its tests read that one immutable object, some walking the raw trees and some the
 * operation list that Load builds. Comparisons mostly run both ways, by matching each entry and
 * then the totals, so an addition on one side alone fails. A separate test at the end feeds Load
 * small broken texts and looks for the reason it gives.
 */
#include "restapi/operations/api_document.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "models/models.h"
#include "models/validation.h"
#include "restapi/api/documents.h"
#include "restapi/operations/batch_queries.h"
#include "restapi/operations/collections.h"
#include "restapi/operations/collections_and_indexes.h"
#include "restapi/operations/exports.h"
#include "restapi/operations/input_lookups.h"
#include "restapi/operations/lookups.h"
#include "restapi/operations/record_by_key_and_health.h"
#include "restapi/operations/record_changes.h"
#include "restapi/operations/record_deletes.h"
#include "restapi/operations/record_queries.h"
#include "restapi/operations/record_writes.h"
#include "restapi/operations/route_table.h"
#include "restapi/operations/tenants.h"
#include "restapi/operations/tenants_and_entitlements.h"

namespace restapi::operations {
namespace {

using lib::json::Value;

// Has to hold the same keys as the list Load uses, because Counts compares a walk over this list
// with the number of operations Load produced.
constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch"};

bool isMethod(std::string_view key) {
  for (std::string_view m : kMethods) {
    if (m == key) return true;
  }
  return false;
}

// Calls f(path, method, operation) for every operation of a parsed document.
template <class F>
void forEachOperation(const Value& doc, F f) {
  // Works on either tree, written or flattened, and needs "paths" to be present. The method passed
  // to f is the lower-case key of the document, unlike DocumentOperation::method, which is upper
  // case.
  for (const auto& [path, item] : doc.Find("paths")->as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      if (isMethod(method)) f(path, method, op);
    }
  }
}

// Counts occurrences of "$ref" values that start with prefix.
int countRefs(const Value& v, std::string_view prefix) {
  // The whole tree below v is searched, to any depth. A "$ref" member counts once here, and the
  // recursion into its text value adds nothing, as a text is neither object nor array.
  int n = 0;
  if (v.is_object()) {
    for (const auto& [name, member] : v.as_object()) {
      if (name == "$ref" && member.is_string() && member.as_string().starts_with(prefix)) ++n;
      n += countRefs(member, prefix);
    }
  } else if (v.is_array()) {
    for (const Value& e : v.as_array()) n += countRefs(e, prefix);
  }
  return n;
}

// Looks only at the operation's own list, not at path-level parameters. Entries without a "name"
// are skipped because the written document still holds bare "$ref" entries there, which have no
// "in" to read either; a parameter that is shared by reference is therefore not found in the
// written text.
const Value* param(const Value& op, std::string_view name, std::string_view in) {
  for (const Value& p : op.Find("parameters")->as_array()) {
    if (p.Find("name") != nullptr && p.Find("name")->as_string() == name && p.Find("in")->as_string() == in) return &p;
  }
  return nullptr;
}

// Loads both texts once for the whole suite, so the tests share one object and must not depend on
// each other's order; the object is const, which keeps that sharing harmless.
class ApiDocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = AnalyzedDocument::Load(std::string(api::SwaggerJSON()), std::string(api::FlatSwaggerJSON()));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    doc_ = new std::shared_ptr<const AnalyzedDocument>(*d);
  }
  static void TearDownTestSuite() { delete doc_; }
  static const AnalyzedDocument& doc() { return **doc_; }

  // The written document's operation by id.
  static const Value& written(std::string_view id) {
    // Searches the parsed tree because Operations() covers only the flattened text. The id must be
    // one the document has.
    const Value* found = nullptr;
    forEachOperation(doc().Document(), [&](const std::string&, const std::string&, const Value& op) {
      if (op.Find("operationId")->as_string() == id) found = &op;
    });
    return *found;
  }
  // Returns the operation object as the flattened text writes it, so path-level parameters are not
  // in its "parameters". An unknown id records a failure and yields the first operation, since a
  // reference has to be returned.
  static const Value& flat(std::string_view id) {
    for (const DocumentOperation& o : doc().Operations()) {
      if (o.operation_id == id) return *o.operation;
    }
    ADD_FAILURE() << "no operation " << id;
    return *doc().Operations().front().operation;
  }

  // Owns a heap-allocated shared_ptr from SetUpTestSuite until TearDownTestSuite.
  static std::shared_ptr<const AnalyzedDocument>* doc_;
};
std::shared_ptr<const AnalyzedDocument>* ApiDocumentTest::doc_ = nullptr;

TEST_F(ApiDocumentTest, ServedTextIsTheEmbeddedDocumentByteForByte) {
  EXPECT_EQ(doc().Raw(), api::SwaggerJSON());
  // Shows that the comparison above can tell the two texts apart: with equal texts, serving the
  // flattened one would go unnoticed.
  EXPECT_NE(api::SwaggerJSON(), api::FlatSwaggerJSON());
}

TEST_F(ApiDocumentTest, GlobalItems) {
  const Value& d = doc().Document();
  EXPECT_EQ(d.Find("swagger")->as_string(), "2.0");
  EXPECT_EQ(d.Find("info")->Find("title")->as_string(), "Ambry API");
  EXPECT_EQ(d.Find("info")->Find("version")->as_string(), "v1beta1.2");
  EXPECT_EQ(doc().BasePath(), "/");
  // Comparing serialized text checks the order of a list as well as its values.
  EXPECT_EQ(lib::json::Serialize(*d.Find("schemes")), R"(["http","https"])");
  EXPECT_EQ(lib::json::Serialize(*d.Find("consumes")), R"(["application/json"])");
  EXPECT_EQ(lib::json::Serialize(*d.Find("produces")), R"(["application/json"])");
  EXPECT_EQ(d.Find("securityDefinitions"), nullptr);
  EXPECT_EQ(d.Find("security"), nullptr);
}

TEST_F(ApiDocumentTest, Counts) {
  // Flattening must not add or drop anything, so both trees are held to the same numbers. There
  // are more operations than paths, 50 to 38, because a path can carry several methods.
  for (const Value* d : {&doc().Document(), &doc().Flat()}) {
    int operations = 0;
    forEachOperation(*d, [&](const std::string&, const std::string&, const Value&) { ++operations; });
    EXPECT_EQ(d->Find("paths")->as_object().size(), 38u);
    EXPECT_EQ(operations, 50);
    EXPECT_EQ(d->Find("definitions")->as_object().size(), 28u);
    EXPECT_EQ(d->Find("parameters")->as_object().size(), 44u);
    EXPECT_EQ(d->Find("responses")->as_object().size(), 12u);
  }
  // The loop above counts in the trees; this counts what Load made of them, so an operation that
  // Load skipped would show here.
  EXPECT_EQ(doc().Operations().size(), 50u);
}

TEST_F(ApiDocumentTest, EveryRouteOfTheTableIsDocumentedAndNothingElse) {
  // Maps an operation id to its method and path. The insert fails on a repeated id, which would
  // make the lookups below ambiguous.
  std::map<std::string, std::pair<std::string, std::string>> documented;
  for (const DocumentOperation& o : doc().Operations()) {
    EXPECT_TRUE(documented.emplace(o.operation_id, std::make_pair(o.method, o.path)).second) << o.operation_id;
  }
  std::set<std::pair<std::string, std::string>> routes;
  // Empty text sorts before any type name, so the first route passes the order check.
  std::string previous;
  for (const RouteSpec& r : RouteTable()) {
    auto it = documented.find(std::string(r.operation_id));
    ASSERT_NE(it, documented.end()) << r.operation_id;
    EXPECT_EQ(it->second.first, r.method) << r.operation_id;
    EXPECT_EQ(it->second.second, r.path) << r.operation_id;
    std::string type(r.operation_id);
    // The expected type name is the id with its first letter raised: "queryRecords" gives
    // "QueryRecords".
    type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
    EXPECT_EQ(r.type_name, type);
    // Registration order is the byte order of the type names.
    EXPECT_LT(previous, type);
    previous = type;
    // Two routes with the same method and path would compete for the same request.
    EXPECT_TRUE(routes.emplace(std::string(r.method), std::string(r.path)).second) << r.operation_id;
  }
  // Closes the other direction. Type names rise strictly, so no id occurs twice in the table;
  // every route was found among the documented ids, and equal sizes then leave no documented
  // operation without a route.
  EXPECT_EQ(RouteTable().size(), documented.size());
}

TEST_F(ApiDocumentTest, VendorExtensions) {
  std::map<std::string, int> counts;
  std::map<std::string, std::string> scopes;
  std::set<std::string> internal;
  std::string debug;
  forEachOperation(doc().Document(), [&](const std::string&, const std::string&, const Value& op) {
    const std::string& id = op.Find("operationId")->as_string();
    for (const auto& [name, v] : op.as_object()) {
      if (!name.starts_with("x-")) continue;
      ++counts[name];
      // The scope is the one extension with a text value; it leaves the loop early because the
      // check below expects a boolean true for every other "x-" member.
      if (name == "x-authz-scope") {
        scopes[id] = v.as_string();
        continue;
      }
      EXPECT_TRUE(v.is_bool() && v.as_bool()) << id << " " << name;
      if (name == "x-internal") internal.insert(id);
      if (name == "x-debug") debug = id;
    }
  });
  EXPECT_EQ(counts, (std::map<std::string, int>{{"x-authz-scope", 34}, {"x-debug", 1}, {"x-hidden", 25}, {"x-internal", 8}}));
  EXPECT_EQ(debug, "debugQuery");
  EXPECT_EQ(internal, (std::set<std::string>{"createTenant", "deleteTenant", "getEntitlements", "getLiveness",
                                             "getReadiness", "getTenant", "listTenants", "setEntitlements"}));
  // Several scopes are written as one text joined by a comma and a space, not as a list.
  EXPECT_EQ(scopes["syncIndexes"], "ambry.indexes.create, ambry.indexes.delete");
  EXPECT_EQ(scopes["createCollection"], "catalog.datasets.create");

  // The models carry one extension: the nullable aggregates.
  int nullable = 0;
  // Definitions without "properties", such as an array model, have no fields to look at and are
  // skipped.
  for (const auto& [model, schema] : doc().Document().Find("definitions")->as_object()) {
    const Value* props = schema.Find("properties");
    if (props == nullptr) continue;
    for (const auto& [field, p] : props->as_object()) {
      if (const Value* x = p.Find("x-nullable")) {
        EXPECT_EQ(model, "CollectionFieldStatsAggregation") << field;
        EXPECT_TRUE(x->as_bool());
        ++nullable;
      }
    }
  }
  EXPECT_EQ(nullable, 4);
}

TEST_F(ApiDocumentTest, FlattenedTextWritesSharedItemsOutAndDiffersInTwoPlaces) {
  EXPECT_GT(countRefs(doc().Document(), "#/parameters/"), 0);
  EXPECT_GT(countRefs(doc().Document(), "#/responses/"), 0);
  // Limited to "paths" because that is where operations use shared items; the shared sections
  // themselves are still present in the flattened text, as Counts shows.
  EXPECT_EQ(countRefs(*doc().Flat().Find("paths"), "#/parameters/"), 0);
  EXPECT_EQ(countRefs(*doc().Flat().Find("paths"), "#/responses/"), 0);
  // References to models survive flattening, so whoever reads a body schema still has to resolve
  // "#/definitions/" names.
  EXPECT_GT(countRefs(*doc().Flat().Find("paths"), "#/definitions/"), 0);
  EXPECT_EQ(*doc().Flat().Find("definitions"), *doc().Document().Find("definitions"));

  // A shared parameter is written out whole where an operation uses it.
  const Value* auth = param(flat("ping"), "Authorization", "header");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(*auth, *doc().Document().Find("parameters")->Find("AuthorizationHeaderParam"));
  // A path-level parameter stays at the path level.
  ASSERT_NE(doc().Flat().Find("paths")->Find("/{tenant}/ambry/v2beta1/collections/{collection}/query")->Find("parameters"),
            nullptr);

  // First of the differences: the same two media types in another order. This is why
  // EveryParameterTableMatchesTheDocument compares consumed types as sets.
  EXPECT_EQ(lib::json::Serialize(*written("importCollection").Find("consumes")), R"(["text/csv","application/json"])");
  EXPECT_EQ(lib::json::Serialize(*flat("importCollection").Find("consumes")), R"(["application/json","text/csv"])");

  const Value* batch = param(flat("inputLookupCursor"), "batchNumber", "query");
  ASSERT_NE(batch, nullptr);
  // param finds the written entry only if it stands inline with its own name, so this also shows
  // that the parameter is not a shared reference there.
  EXPECT_EQ(*batch, *param(written("inputLookupCursor"), "batchNumber", "query")) << "the served document has it too";

  const Value* shared_mvl = doc().Document().Find("parameters")->Find("MVLEnableParam");
  const Value* lookup_mvl = param(flat("lookup"), "enable_mvl", "query");
  ASSERT_NE(lookup_mvl, nullptr);
  // For lookup the flattened text carries a description of its own, while the default stays that
  // of the shared parameter. The last check shows that another user of the same parameter,
  // queryRecordsV1, has the shared text unchanged.
  EXPECT_NE(*lookup_mvl->Find("description"), *shared_mvl->Find("description"));
  EXPECT_EQ(*lookup_mvl->Find("default"), *shared_mvl->Find("default"));
  EXPECT_EQ(*param(flat("queryRecordsV1"), "enable_mvl", "query"), *shared_mvl);
}

// One operation's binding as the code declares it.
struct DeclaredOperation {
  // Both pointers are the addresses of what Info() and Table() return, so those must return
  // references to objects that outlive the list.
  const OperationInfo* info;
  const ParamTable* table;
};

// Expands the route macro once per route, so a route added there is covered without an edit here.
// A Type of QueryRecords becomes {&QueryRecords::Info(), &QueryRecordsParams::Table()}; the id,
// method and path arguments are ignored.
std::vector<DeclaredOperation> declaredOperations() {
  return {
#define AMBRY_DECLARED_OPERATION(Type, id, method, path) {&Type::Info(), &Type##Params::Table()},
      AMBRY_API_ROUTES(AMBRY_DECLARED_OPERATION)
#undef AMBRY_DECLARED_OPERATION
  };
}

std::string_view typeOf(Shape shape) {
  switch (shape) {
    case Shape::kText:
      return "string";
    case Shape::kInt:
      return "integer";
    case Shape::kBool:
      return "boolean";
    case Shape::kList:
      return "array";
    case Shape::kBody:
    case Shape::kStream:
      break;
  }
  return "";
}

// The marker for an absent rule has no quotes, so it cannot equal a serialized text, which always
// has them.
std::string text(const Value* v) { return v == nullptr ? "<none>" : lib::json::Serialize(*v); }

// What binding enforces for one parameter, in the document's words.
std::map<std::string, std::string> declaredRules(const ParamEntry& e) {
  // Fills the same thirteen keys as documentedRules, with values spelled the same way, because the
  // two maps are compared whole. Texts go through Serialize so that quotes and escapes match, as
  // in a pattern with a backslash; a key added to one function has to be added to the other.
  std::map<std::string, std::string> r;
  const ParamSpec& s = e.spec;
  const std::string_view type = typeOf(e.shape);
  r["in"] = lib::json::Serialize(Value(std::string(InName(s.in))));
  r["type"] = type.empty() ? "<none>" : lib::json::Serialize(Value(std::string(type)));
  r["required"] = e.required ? "true" : "false";
  r["pattern"] = s.pattern.empty() ? "<none>" : lib::json::Serialize(Value(std::string(s.pattern)));
  r["default"] = "<none>";
  if (s.has_default) {
    if (e.shape == Shape::kInt) r["default"] = std::to_string(s.default_int);
    if (e.shape == Shape::kBool) r["default"] = s.default_bool ? "true" : "false";
    if (e.shape == Shape::kText) r["default"] = lib::json::Serialize(Value(std::string(s.default_text)));
  }
  r["minimum"] = s.minimum ? std::to_string(*s.minimum) : "<none>";
  // Fixed, as is "enum" below, because nothing is read from the binding for them. A parameter
  // documented with a maximum or an enumeration therefore fails the comparison until this function
  // can express it.
  r["maximum"] = "<none>";
  r["enum"] = "<none>";
  r["minLength"] = s.min_length ? std::to_string(*s.min_length) : "<none>";
  r["maxLength"] = s.max_length ? std::to_string(*s.max_length) : "<none>";
  // Lists are taken to hold plain texts; items documented with any further rule would differ.
  r["items"] = e.shape == Shape::kList ? R"({"type":"string"})" : "<none>";
  r["minItems"] = s.min_items ? std::to_string(*s.min_items) : "<none>";
  r["maxItems"] = s.max_items ? std::to_string(*s.max_items) : "<none>";
  return r;
}

std::map<std::string, std::string> documentedRules(const Value& p) {
  std::map<std::string, std::string> r;
  for (const char* rule : {"in", "type", "pattern", "default", "minimum", "maximum", "enum", "items"}) {
    r[rule] = text(p.Find(rule));
  }
  // An absent "required" means false in OpenAPI 2.0, so it is written out as "false" to meet the
  // declared side, which always gives one of the two words.
  r["required"] = p.Find("required") != nullptr && p.Find("required")->as_bool() ? "true" : "false";
  // A body's length and item limits sit in its schema.
  const Value* schema = p.Find("schema");
  // For a parameter without a schema the limits are read from the parameter itself. A body with
  // "minItems" 1 in its schema thus gives "1", the same as a list parameter with that limit.
  const Value& limits = schema != nullptr ? *schema : p;
  for (const char* rule : {"minLength", "maxLength", "minItems", "maxItems"}) r[rule] = text(limits.Find(rule));
  return r;
}

// Drift between a parameter's binding and the served document fails here:
// the same parameters, each with the same rules, and the same body media
// types.
TEST_F(ApiDocumentTest, EveryParameterTableMatchesTheDocument) {
  std::map<std::string, const DocumentOperation*> documented;
  for (const DocumentOperation& o : doc().Operations()) documented[o.operation_id] = &o;
  const std::vector<DeclaredOperation> declared = declaredOperations();
  // With equal sizes, and every declared id looked up below, an operation missing on either side
  // is noticed.
  EXPECT_EQ(declared.size(), documented.size());
  for (const DeclaredOperation& d : declared) {
    SCOPED_TRACE(d.info->id);
    auto it = documented.find(d.info->id);
    ASSERT_NE(it, documented.end());
    const DocumentOperation& op = *it->second;
    EXPECT_EQ(d.info->method, op.method);
    EXPECT_EQ(d.info->path, op.path);
    // The same body media types; the flattened text orders importCollection's
    // its own way.
    EXPECT_EQ(std::set<std::string>(d.info->consumes.begin(), d.info->consumes.end()),
              std::set<std::string>(op.consumes.begin(), op.consumes.end()));
    // Produced types are compared in order, unlike the consumed ones.
    EXPECT_EQ(d.info->produces, op.produces);
    std::map<std::string, const Value*> params;
    for (const Value* p : op.parameters) {
      // Location and name together identify a parameter, as in "query enable_mvl"; the same name
      // may occur in two locations.
      const std::string key = std::string(p->Find("in")->as_string()) + " " + std::string(p->Find("name")->as_string());
      EXPECT_TRUE(params.emplace(key, p).second) << key;
    }
    // Collects every key seen in the table, including undocumented ones, for the reverse check
    // after the loop.
    std::set<std::string> bound;
    for (const ParamEntry& e : d.table->entries()) {
      const std::string key = std::string(InName(e.spec.in)) + " " + std::string(e.spec.name);
      bound.insert(key);
      auto p = params.find(key);
      if (p == params.end()) {
        ADD_FAILURE() << key << " is bound but not documented";
        // There are no documented rules to compare with, but the remaining parameters are still
        // checked, so one run reports all the differences.
        continue;
      }
      EXPECT_EQ(declaredRules(e), documentedRules(*p->second)) << key;
    }
    for (const auto& [key, p] : params) EXPECT_TRUE(bound.count(key) != 0) << key << " is documented but not bound";
  }
}

TEST_F(ApiDocumentTest, OperationsCarryPathLevelParameters) {
  for (const char* id : {"queryRecords", "queryRecordsV1", "queryRecordsV1Consistent"}) {
    const DocumentOperation* op = nullptr;
    for (const DocumentOperation& o : doc().Operations()) {
      if (o.operation_id == id) op = &o;
    }
    ASSERT_NE(op, nullptr);
    // Exactly one is expected: 0 would mean that the path-level parameter was lost on the way into
    // the operation, 2 that an operation-level one was added beside it instead of replacing it.
    int large = 0;
    for (const Value* p : op->parameters) large += p->Find("name")->as_string() == "large_batch_opt";
    EXPECT_EQ(large, 1) << id;
  }
}

// The document's model definitions and the models' own rules agree: an
// empty model fails as required on exactly the members the definition
// requires, and writes only members the definition names.
template <class M>
void expectModelMatchesDefinition(const Value& definitions, const std::string& name) {
  // Adds the model's name to each failure below, which otherwise would not tell which
  // instantiation it came from.
  SCOPED_TRACE(name);
  const Value* schema = definitions.Find(name);
  ASSERT_NE(schema, nullptr);
  std::set<std::string> required;
  if (const Value* r = schema->Find("required")) {
    for (const Value& n : r->as_array()) required.insert(n.as_string());
  }
  std::set<std::string> failed;
  lib::Error err = M{}.Validate();
  // If validation passes, or fails with some other kind of error, failed stays empty and the
  // comparison holds only for a definition that requires nothing.
  if (const auto* list = err.As<models::CompositeFailure>()) {
    for (const lib::Error& m : list->Members()) {
      const auto* v = m.As<models::ValidationFailure>();
      ASSERT_NE(v, nullptr);
      // Other failures of an empty model, such as a broken length rule, are left out because
      // "required" in the definition says nothing about them.
      if (v->Code() == models::kCodeRequired) failed.insert(v->Name());
    }
  }
  EXPECT_EQ(failed, required);
  const Value* props = schema->Find("properties");
  ASSERT_NE(props, nullptr);
  // Sees only the members an empty model writes; one that is omitted while unset is not compared
  // with the definition.
  const Value written = M{}.ToJSON();
  for (const auto& [member, v] : written.as_object()) EXPECT_NE(props->Find(member), nullptr) << member;
}

TEST_F(ApiDocumentTest, DefinitionsAgreeWithTheModels) {
  const Value& defs = *doc().Document().Find("definitions");
  int checked = 0;
  // The type_identity argument carries only a type, from which M is deduced, so a call needs no
  // model object. Counting the calls is what makes the total below meaningful.
  auto check = [&]<class M>(std::type_identity<M>, const char* name) {
    expectModelMatchesDefinition<M>(defs, name);
    ++checked;
  };
  using std::type_identity;
  check(type_identity<models::CollectionDefinition>(), "CollectionDefinition");
  check(type_identity<models::CollectionDescription>(), "CollectionDescription");
  check(type_identity<models::CollectionFieldStats>(), "CollectionFieldStats");
  check(type_identity<models::CollectionFieldStatsAggregation>(), "CollectionFieldStatsAggregation");
  check(type_identity<models::CollectionStats>(), "CollectionStats");
  check(type_identity<models::ConditionalUpdateDefinition>(), "ConditionalUpdateDefinition");
  check(type_identity<models::CreateCollectionResponse>(), "CreateCollectionResponse");
  check(type_identity<models::CreateTenantResponse>(), "CreateTenantResponse");
  check(type_identity<models::DebugQueryResponse>(), "DebugQueryResponse");
  check(type_identity<models::DeleteCollectionsByPrefixResponse>(), "DeleteCollectionsByPrefixResponse");
  check(type_identity<models::EntitlementRequest>(), "EntitlementRequest");
  check(type_identity<models::EntitlementResponse>(), "EntitlementResponse");
  check(type_identity<models::ErrorResponse>(), "ErrorResponse");
  check(type_identity<models::ExportConfiguration>(), "ExportConfiguration");
  check(type_identity<models::ExportSnapshotResponse>(), "ExportSnapshotResponse");
  check(type_identity<models::IndexDefinition>(), "IndexDefinition");
  check(type_identity<models::IndexDescription>(), "IndexDescription");
  check(type_identity<models::IndexFieldDefinition>(), "IndexFieldDefinition");
  check(type_identity<models::LookupRequest>(), "LookupRequest");
  check(type_identity<models::OutputLookupsResponse>(), "OutputLookupsResponse");
  check(type_identity<models::PingResponse>(), "PingResponse");
  check(type_identity<models::QueryDefinition>(), "QueryDefinition");
  check(type_identity<models::QueryResultsDefinition>(), "QueryResultsDefinition");
  check(type_identity<models::Record>(), "Record");
  check(type_identity<models::ServiceVersionInfo>(), "ServiceVersionInfo");
  check(type_identity<models::SnapshotInfo>(), "SnapshotInfo");
  check(type_identity<models::TenantDescription>(), "TenantDescription");
  // The list model: rows of at least one value.
  const Value* rows = defs.Find("LookupValues");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->Find("type")->as_string(), "array");
  EXPECT_EQ(rows->Find("items")->Find("minItems")->number_text(), "1");
  // Validate returns an error that tests true on failure, so a row with one value passes and an
  // empty row is refused.
  EXPECT_FALSE(models::LookupValues{.Rows = {{Value(1)}}}.Validate());
  EXPECT_TRUE(models::LookupValues{.Rows = {{}}}.Validate());
  // The added one is LookupValues, checked by hand above: 27 calls and that one make the 28
  // definitions. A definition added to the document fails here until it gets a check.
  EXPECT_EQ(checked + 1, static_cast<int>(defs.as_object().size()));

  // The enumerations and minimum lengths the models check.
  EXPECT_EQ(lib::json::Serialize(*defs.Find("PingResponse")->Find("properties")->Find("status")->Find("enum")),
            R"(["healthy","unhealthy","unknown"])");
  EXPECT_EQ(lib::json::Serialize(*defs.Find("EntitlementResponse")->Find("properties")->Find("status")->Find("enum")),
            R"(["provisioning","provisioned","deleting","failed"])");
  EXPECT_TRUE(models::CollectionDefinition{.Collection = ""}.Validate());
  EXPECT_EQ(defs.Find("CollectionDefinition")->Find("properties")->Find("collection")->Find("minLength")->number_text(), "1");
  EXPECT_EQ(defs.Find("IndexDefinition")->Find("properties")->Find("name")->Find("minLength")->number_text(), "1");
}

// Each text is meant to get past the checks that come before the one it targets: "no paths" has
// the right version, and "unflattened" has an operation id, which its message then names. In the
// "no id" case the message says "GET" though the text says "get", because Load has raised the
// method by then.
TEST(AnalyzedDocumentLoadTest, RefusesWhatItCannotRouteBy) {
  struct Case {
    const char* name;
    const char* flat;
    const char* want;
  } cases[] = {
      {"not JSON", "{", "analysing the flattened API document"},
      {"not 2.0", R"({"swagger":"3.0","paths":{}})", "not an OpenAPI 2.0 document"},
      {"no paths", R"({"swagger":"2.0"})", "has no paths"},
      {"no id", R"({"swagger":"2.0","paths":{"/a":{"get":{}}}})", "GET /a has no operation id"},
      {"unflattened", R"({"swagger":"2.0","paths":{"/a":{"get":{"operationId":"a","parameters":[{"$ref":"#/parameters/P"}]}}}})",
       "a parameter of a is not flattened"},
  };
  for (const Case& c : cases) {
    // The written text is a plain "{}", which parses and is not checked further, so a failure can
    // only come from the flattened one.
    auto d = AnalyzedDocument::Load("{}", c.flat);
    ASSERT_FALSE(d.ok()) << c.name;
    // Looks for a part of the message, as a parse error is wrapped and carries the parser's own
    // words too.
    EXPECT_NE(d.error().Message().find(c.want), std::string::npos) << c.name << ": " << d.error().Message();
  }
}

}  // namespace
}  // namespace restapi::operations
