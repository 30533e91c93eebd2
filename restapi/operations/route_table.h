// The 50 routes of the REST API, in the order the router registers them
// (byte order of the operation type names): operation type, operation id,
// method and path template as the API document writes them.
// Thread-safe: constant data.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace restapi::operations {

// X(Type, "operationId", "METHOD", "/path/template")
#define AMBRY_API_ROUTES(X) \
  X(BatchQueryRecords, "batchQueryRecords", "POST", "/{tenant}/ambry/v2beta1/collections/{collection}/batch-find") \
  X(BatchQueryRecordsV1, "batchQueryRecordsV1", "POST", "/{tenant}/ambry/v1beta1/collections/{collection}/batch-find") \
  X(ConditionalDeleteRecords, "conditionalDeleteRecords", "DELETE", "/{tenant}/ambry/v1beta1/collections/{collection}/conditional-update") \
  X(ConditionalUpdateRecords, "conditionalUpdateRecords", "POST", "/{tenant}/ambry/v1beta1/collections/{collection}/conditional-update") \
  X(ConfigureExport, "configureExport", "PUT", "/{tenant}/ambry/v1beta1/internal/collections/{collection}/configure/export") \
  X(CreateCollection, "createCollection", "POST", "/{tenant}/ambry/v1beta1/collections") \
  X(CreateIndex, "createIndex", "POST", "/{tenant}/ambry/v1beta1/collections/{collection}/indexes") \
  X(CreateTenant, "createTenant", "POST", "/system/ambry/v1beta1/tenants") \
  X(DebugQuery, "debugQuery", "GET", "/{tenant}/ambry/v2beta1/collections/{collection}/debug_query") \
  X(DeleteCollection, "deleteCollection", "DELETE", "/{tenant}/ambry/v1beta1/collections/{collection}") \
  X(DeleteCollectionsByPrefix, "deleteCollectionsByPrefix", "DELETE", "/{tenant}/ambry/v1beta1/collections") \
  X(DeleteIndex, "deleteIndex", "DELETE", "/{tenant}/ambry/v1beta1/collections/{collection}/indexes/{index}") \
  X(DeleteRecordByKey, "deleteRecordByKey", "DELETE", "/{tenant}/ambry/v1beta1/collections/{collection}/records/{key}") \
  X(DeleteRecords, "deleteRecords", "DELETE", "/{tenant}/ambry/v1beta1/collections/{collection}/query") \
  X(DeleteTenant, "deleteTenant", "DELETE", "/system/ambry/v1beta1/tenants/{tenant}") \
  X(ExportCollection, "exportCollection", "GET", "/{tenant}/ambry/v1beta1/internal/collections/{collection}/export") \
  X(ExportCollectionCursor, "exportCollectionCursor", "GET", "/{tenant}/ambry/v1beta1/internal/collections/{collection}/cursor_export") \
  X(ExportSnapshot, "exportSnapshot", "GET", "/{tenant}/ambry/v1beta1/internal/collections/{collection}/snapshot/export") \
  X(GetColMetaData, "getColMetaData", "POST", "/{tenant}/ambry/v1beta1/collections/lookup-meta") \
  X(GetCollectionFieldStats, "getCollectionFieldStats", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}/stats/fields") \
  X(GetCollectionStats, "getCollectionStats", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}/stats") \
  X(GetEntitlements, "getEntitlements", "GET", "/{tenant}/ambry/v1alpha1/commerce/subscribed-apps/{appClientId}/entitlements") \
  X(GetExportConfiguration, "getExportConfiguration", "GET", "/{tenant}/ambry/v1beta1/internal/collections/{collection}/configure/export") \
  X(GetLiveness, "getLiveness", "GET", "/service/liveness") \
  X(GetReadiness, "getReadiness", "GET", "/service/readiness") \
  X(GetRecordByKey, "getRecordByKey", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}/records/{key}") \
  X(GetRecordByKeyConsistent, "getRecordByKeyConsistent", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}/records/{key}/consistent") \
  X(GetSnapshotInfo, "getSnapshotInfo", "GET", "/{tenant}/ambry/v1beta1/internal/collections/{collection}/snapshot/info") \
  X(GetTenant, "getTenant", "GET", "/{tenant}/ambry/v1beta1") \
  X(ImportCollection, "importCollection", "POST", "/{tenant}/ambry/v1beta1/internal/collections/{collection}/import") \
  X(InputLookup, "inputLookup", "GET", "/{tenant}/ambry/v1beta1/inputlookups/{collection}/records") \
  X(InputLookupCursor, "inputLookupCursor", "GET", "/{tenant}/ambry/v1beta1/inputlookups/{collection}/cursor") \
  X(InsertRecord, "insertRecord", "POST", "/{tenant}/ambry/v1beta1/collections/{collection}") \
  X(InsertRecords, "insertRecords", "POST", "/{tenant}/ambry/v1beta1/collections/{collection}/batch") \
  X(ListCollections, "listCollections", "GET", "/{tenant}/ambry/v1beta1/collections") \
  X(ListIndexes, "listIndexes", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}/indexes") \
  X(ListRecords, "listRecords", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}") \
  X(ListTenants, "listTenants", "GET", "/system/ambry/v1beta1/tenants") \
  X(Lookup, "lookup", "POST", "/{tenant}/ambry/v1beta1/lookups/{collection}/lookup") \
  X(OutputLookupCommitJob, "outputLookupCommitJob", "POST", "/{tenant}/ambry/v1beta1/outputlookups/{outputLookupJobId}/commit") \
  X(OutputLookupCreateJob, "outputLookupCreateJob", "POST", "/{tenant}/ambry/v1beta1/outputlookups") \
  X(OutputLookupInsertRecords, "outputLookupInsertRecords", "POST", "/{tenant}/ambry/v1beta1/outputlookups/{outputLookupJobId}/records") \
  X(Ping, "ping", "GET", "/{tenant}/ambry/v1beta1/ping") \
  X(PutRecord, "putRecord", "PUT", "/{tenant}/ambry/v1beta1/collections/{collection}/records/{key}") \
  X(QueryRecords, "queryRecords", "GET", "/{tenant}/ambry/v2beta1/collections/{collection}/query") \
  X(QueryRecordsV1, "queryRecordsV1", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}/query") \
  X(QueryRecordsV1Consistent, "queryRecordsV1Consistent", "GET", "/{tenant}/ambry/v1beta1/collections/{collection}/query/consistent") \
  X(SetEntitlements, "setEntitlements", "PUT", "/{tenant}/ambry/v1alpha1/commerce/subscribed-apps/{appClientId}/entitlements") \
  X(SyncIndexes, "syncIndexes", "PUT", "/{tenant}/ambry/v1beta1/collections/{collection}/indexes/sync") \
  X(TruncateRecords, "truncateRecords", "DELETE", "/{tenant}/ambry/v1beta1/collections/{collection}/truncate")

// One row of the table. The views point at string literals from the macro list, so a RouteSpec can
// be copied freely and its text lives as long as the program. The constants are filled by
// position, as type, id, method, path, and the four fields share one type: swapping two of them
// here would still compile and would silently put, say, the method where the path belongs. Change
// the order only together with the macro that fills it.
struct RouteSpec {
  // Made from the row's first argument by the preprocessor, so it is exactly the C++ type's
  // spelling. RouteIndex compares it with case, and NotImplementedMessage is given names of this
  // form. Rows are sorted by it in byte order, where capitals come before small letters:
  // GetColMetaData precedes GetCollectionFieldStats because "M" sorts before "l".
  std::string_view type_name;     // "QueryRecordsV1"
  // In the present rows this is the type name with a small first letter. The preprocessor cannot
  // change case, so it is written out by hand and nothing here checks that the two agree.
  std::string_view operation_id;  // "queryRecordsV1"
  // Part of what tells routes apart, since a path may occur in several rows. The template ending
  // in "collections/{collection}" appears three times: DELETE for DeleteCollection, POST for
  // InsertRecord and GET for ListRecords.
  std::string_view method;        // "GET"
  // Names in braces are path variables. Templates can overlap: a POST to
  // "/t1/ambry/v1beta1/collections/lookup-meta" fits both GetColMetaData, which has that last
  // segment as fixed text, and InsertRecord, with "lookup-meta" as the collection. Keep this in
  // mind when adding a fixed segment beside a variable one. Some rows differ in the version
  // segment alone, such as QueryRecords (v2beta1) and QueryRecordsV1 (v1beta1).
  std::string_view path;          // "/{tenant}/ambry/v1beta1/collections/{collection}/query"
};

// k<Type>Route for each row: what the operation declarations take their id,
// method and path from, so each is written once, above.
#define AMBRY_DETAIL_ROUTE_CONSTANT(Type, id, method, path) \
  inline constexpr RouteSpec k##Type##Route{#Type, id, method, path};
// Defines one constant per row; the InsertRecord row becomes kInsertRecordRoute, holding
// "InsertRecord", "insertRecord", "POST" and its path. They are inline, so each source file that
// includes this header shares the same definitions. Two rows with one type name would define the
// same constant twice and fail to compile, which keeps type names unique and lets RouteIndex stop
// at its first match. The list macro stays defined afterwards because the table itself expands it
// again, so a new row reaches both the constants and the table, and moves the index of the rows
// after it.
AMBRY_API_ROUTES(AMBRY_DETAIL_ROUTE_CONSTANT)
#undef AMBRY_DETAIL_ROUTE_CONSTANT

std::span<const RouteSpec> RouteTable();

// The position of an operation type in RouteTable(), or RouteTable().size().
size_t RouteIndex(std::string_view type_name);

// "operation Ping has not yet been implemented"
std::string NotImplementedMessage(std::string_view type_name);

}  // namespace restapi::operations
