// The internal operations that give export tools one collection of a tenant:
// configureExport and getExportConfiguration (the exported field list),
// exportCollection (a page by offset), exportCollectionCursor (the next page
// of a cursor kept across requests), getSnapshotInfo and exportSnapshot (one
// chunk of the latest snapshot). Thread-safe: as operation.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "models/exports.h"
#include "models/model.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// The body of configureExport; "exportFields" must hold a list (it may be
// empty), else "exportConfiguration.exportFields" is required.
struct ConfigureExportBody {
  // Unset and empty differ: [] decodes to a present list of size 0, while a missing key and null
  // both leave the field unset. Code that reads the list without checking relies on Validate
  // having passed first.
  std::optional<std::vector<std::string>> ExportFields{};  // "exportFields"

  // Declares the conversion and validation methods that exports.cc defines for this body.
  AMBRY_MODEL_OPERATIONS(ConfigureExportBody);
};

// P is applied to each parameter with its C++ field name, its value type and its place in the
// request. The quoted string is the name clients send, so the field can be renamed without
// changing the API but the string cannot. A request with no body at all fails on Required() here,
// with a different message from a body that lacks the field list.
#define AMBRY_CONFIGURE_EXPORT_PARAMETERS(P)                                                         \
  AMBRY_AUTHORIZATION_HEADER(P)                                                                      \
  P(Collection, Text, Path("collection"))                                                            \
  P(ExportConfiguration, ModelBody<ConfigureExportBody>, Body("exportConfiguration").Required())     \
  P(Tenant, Text, Path("tenant"))
// Yields ConfigureExportParams, the bound request that a handler receives.
AMBRY_PARAMETERS(ConfigureExport, AMBRY_CONFIGURE_EXPORT_PARAMETERS)
struct ConfigureExportOK : NoPayloadResponse<ConfigureExportOK, 200> {};
// Success carries no payload, so a 200 has neither a body nor a Content-Type; failures go through
// this default type.
struct ConfigureExportDefault : DefaultResponse<ConfigureExportDefault> {};
// Ties the operation to its media types and to its two answer types, which therefore have to be
// declared above it.
AMBRY_API_OPERATION(ConfigureExport, MediaTypes("application/json"), MediaTypes("application/json"), ConfigureExportOK,
                    ConfigureExportDefault)

#define AMBRY_EXPORT_COLLECTION_PATH_PARAMETERS(P)                                \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Collection, Text, Path("collection"))                                         \
  P(Tenant, Text, Path("tenant"))

AMBRY_PARAMETERS(GetExportConfiguration, AMBRY_EXPORT_COLLECTION_PATH_PARAMETERS)
struct GetExportConfigurationOK : ModelResponse<GetExportConfigurationOK, 200, models::ExportConfiguration> {};
// The parameter list above is shared with GetSnapshotInfo, so a parameter added to it shows up in
// both operations.
struct GetExportConfigurationDefault : DefaultResponse<GetExportConfigurationDefault> {};
// A success answer left without a payload is still a 200, with an empty body; the handler has to
// set the payload for the client to receive a configuration.
AMBRY_API_OPERATION(GetExportConfiguration, MediaTypes("application/json"), MediaTypes("application/json"),
                    GetExportConfigurationOK, GetExportConfigurationDefault)

// The page size is "batchsize" here and "batchSize" for the cursor form.
#define AMBRY_EXPORT_COLLECTION_PARAMETERS(P)                                     \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Batchsize, OptionalInt64, Query("batchsize"))                                 \
  P(Collection, Text, Path("collection"))                                         \
  P(Count, OptionalInt64, Query("count"))                                         \
  AMBRY_ENABLE_MVL_QUERY(P)                                                       \
  P(Offset, OptionalInt64, Query("offset"))                                       \
  P(Query, OptionalText, Query("query"))                                          \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(ExportCollection, AMBRY_EXPORT_COLLECTION_PARAMETERS)
struct ExportCollectionOK : ListResponse<ExportCollectionOK, 200, lib::json::Value, kContentEncoding> {};
// The list answer differs from the model answers when the payload is absent: it writes [] and a
// newline instead of an empty body, so clients can still parse the page. Its items are raw JSON
// values and not a model type.
struct ExportCollectionDefault : DefaultResponse<ExportCollectionDefault> {};
// Batchsize, Count and Offset stay unset when the query omits them or leaves them empty, so the
// handler has to choose what that means. EnableMvl differs: it arrives as false when omitted.
AMBRY_API_OPERATION(ExportCollection, MediaTypes("application/json"), MediaTypes("application/json"),
                    ExportCollectionOK, ExportCollectionDefault)

#define AMBRY_EXPORT_COLLECTION_CURSOR_PARAMETERS(P)                              \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(BatchSize, OptionalInt64, Query("batchSize"))                                 \
  P(Close, OptionalBool, Query("close").DefaultBool(false))                       \
  P(Collection, Text, Path("collection"))                                         \
  P(Count, OptionalInt64, Query("count"))                                         \
  P(CursorID, Text, Query("cursorId"))                                            \
  P(LastKey, OptionalText, Query("lastKey"))                                      \
  P(LastUser, OptionalText, Query("lastUser"))                                    \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(ExportCollectionCursor, AMBRY_EXPORT_COLLECTION_CURSOR_PARAMETERS)
struct ExportCollectionCursorOK : ListResponse<ExportCollectionCursorOK, 200, lib::json::Value, kContentEncoding> {};
// CursorID is a plain Text, so a missing or empty cursorId is refused before the handler runs.
// Close has a default and reads as false when the client leaves it out.
struct ExportCollectionCursorDefault : DefaultResponse<ExportCollectionCursorDefault> {};
// Query names are matched by case: a lowercase batchsize is ignored here, even with a value that
// is not a number, and BatchSize stays unset.
AMBRY_API_OPERATION(ExportCollectionCursor, MediaTypes("application/json"), MediaTypes("application/json"),
                    ExportCollectionCursorOK, ExportCollectionCursorDefault)

#define AMBRY_EXPORT_SNAPSHOT_PARAMETERS(P)                                       \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(ChunkIndex, Int64, Query("chunkIndex"))                                       \
  P(Collection, Text, Path("collection"))                                         \
  P(LatestSnapshotTime, Text, Query("latestSnapshotTime"))                        \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(ExportSnapshot, AMBRY_EXPORT_SNAPSHOT_PARAMETERS)
struct ExportSnapshotOK : ModelResponse<ExportSnapshotOK, 200, models::ExportSnapshotResponse, kContentEncoding> {};
// Binding checks only that chunkIndex is an int64 and that latestSnapshotTime is not empty. A
// chunk of -1 or a time of "whenever" still reaches the handler, which has to deal with both.
struct ExportSnapshotDefault : DefaultResponse<ExportSnapshotDefault> {};
// Both query parameters are required; an empty chunkIndex counts as missing, not as a malformed
// number.
AMBRY_API_OPERATION(ExportSnapshot, MediaTypes("application/json"), MediaTypes("application/json"), ExportSnapshotOK,
                    ExportSnapshotDefault)

AMBRY_PARAMETERS(GetSnapshotInfo, AMBRY_EXPORT_COLLECTION_PATH_PARAMETERS)
struct GetSnapshotInfoOK : ModelResponse<GetSnapshotInfoOK, 200, models::SnapshotInfo, kContentEncoding> {};
// The handler picks the status of a default answer, as in
// GetSnapshotInfoDefault{}.WithStatusCode(404).
struct GetSnapshotInfoDefault : DefaultResponse<GetSnapshotInfoDefault> {};
// Takes no query parameters: the tenant and collection in the path are enough to select the
// snapshot.
AMBRY_API_OPERATION(GetSnapshotInfo, MediaTypes("application/json"), MediaTypes("application/json"), GetSnapshotInfoOK,
                    GetSnapshotInfoDefault)

}  // namespace restapi::operations
