// The lookup operations: lookup (rows of key values matched in one
// collection) and the output-lookup job, created, filled in several requests
// of records and committed in one step.
// Thread-safe: as operation.h; a create body is one per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "models/lookups.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// Bounds the records of one insert request, not of the whole job, which may be filled by several
// requests.
inline constexpr int64_t kMaxOutputLookupRecords = 10000;

// A parameter list is a macro over P, so the macro that expands it decides what each entry of
// name, type and source becomes. Shared groups such as the caller headers are spliced in by
// passing P on.
#define AMBRY_LOOKUP_PARAMETERS(P)                                       \
  AMBRY_CALLER_HEADERS(P)                                                \
  P(Collection, Text, Path("collection"))                                \
  AMBRY_ENABLE_MVL_QUERY(P)                                              \
  P(LargeBatchOpt, OptionalText, Query("large_batch_opt"))               \
  P(Lookup, ModelBody<models::LookupRequest>, Body("lookup").Required()) \
  P(Tenant, Text, Path("tenant"))
// Defines LookupParams, the struct in which the handler receives the bound values, with one member
// per entry of the list.
AMBRY_PARAMETERS(Lookup, AMBRY_LOOKUP_PARAMETERS)
struct LookupOK : ListResponse<LookupOK, 200, lib::json::Value> {};
struct LookupDefault : DefaultResponse<LookupDefault> {};
// The types after the media types are the answers this operation can give. Unlike the three job
// operations, lookup lists no service-unavailable answer.
AMBRY_API_OPERATION(Lookup, MediaTypes("application/json"), MediaTypes("application/json"), LookupOK, LookupDefault)

// The body of outputLookupCreateJob: the collection whose structure the job
// copies, the lookup's name and the search id, all three required (an empty
// text counts as given).
struct OutputLookupCreateJobBody {
  // The three members are optional so that a missing or null one stays distinct from an empty
  // text: Validate refuses the first two and accepts the last.
  std::optional<std::string> Collection;  // "collection"
  std::optional<std::string> Lookup;      // "lookup"
  std::optional<std::string> Sid;         // "sid"

  // Reports all missing members together, each named with the prefix "query." after the body
  // parameter, as in "query.sid".
  lib::Error Validate() const;
  // Always succeeds, since no member has a rule that depends on the context.
  lib::Error ContextValidate() const { return {}; }
  // Always writes all three members, with null for those not set.
  lib::json::Value ToJSON() const;
  // Other members are ignored; null reads as the empty body.
  static lib::Result<OutputLookupCreateJobBody> FromJSON(const lib::json::Value& v);
  // The compact text of ToJSON; UnmarshalBinary turns it back into an equal body, absent members
  // included.
  std::string MarshalBinary() const;
  // Leaves the body unchanged on failure.
  lib::Error UnmarshalBinary(std::string_view text);
  // Compares member by member, so an absent text and an empty one are unequal.
  bool operator==(const OutputLookupCreateJobBody&) const = default;
};

// The body parameter is called "query", which is where the prefix in the failures of Validate
// comes from. Only the authorization header is taken here, not the caller headers that lookup and
// the insert operation list.
#define AMBRY_OUTPUT_LOOKUP_CREATE_JOB_PARAMETERS(P)                              \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Query, ModelBody<OutputLookupCreateJobBody>, Body("query").Required())        \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(OutputLookupCreateJob, AMBRY_OUTPUT_LOOKUP_CREATE_JOB_PARAMETERS)
struct OutputLookupCreateJobOK : ModelResponse<OutputLookupCreateJobOK, 200, models::OutputLookupsResponse> {};
struct OutputLookupCreateJobServiceUnavailable : ServiceUnavailableResponse<OutputLookupCreateJobServiceUnavailable> {};
struct OutputLookupCreateJobDefault : DefaultResponse<OutputLookupCreateJobDefault> {};
// The job's success answer carries a model, whereas inserting answers with a list and committing
// with no payload.
AMBRY_API_OPERATION(OutputLookupCreateJob, MediaTypes("application/json"), MediaTypes("application/json"),
                    OutputLookupCreateJobOK, OutputLookupCreateJobServiceUnavailable, OutputLookupCreateJobDefault)

#define AMBRY_OUTPUT_LOOKUP_INSERT_RECORDS_PARAMETERS(P)                                              \
  AMBRY_CALLER_HEADERS(P)                                                                             \
  P(AllowUpdates, OptionalBool, Query("allow_updates").DefaultBool(true))                             \
  P(OutputLookupJobID, Text, Path("outputLookupJobId"))                                               \
  P(Records, ValueListBody, Body("records").Required().MinItems(1).MaxItems(kMaxOutputLookupRecords)) \
  P(Tenant, Text, Path("tenant"))                                                                     \
  AMBRY_UPDATE_LAST_MODIFIED_TIME_QUERY(P)
AMBRY_PARAMETERS(OutputLookupInsertRecords, AMBRY_OUTPUT_LOOKUP_INSERT_RECORDS_PARAMETERS)
struct OutputLookupInsertRecordsCreated : ListResponse<OutputLookupInsertRecordsCreated, 201, std::string> {};
struct OutputLookupInsertRecordsServiceUnavailable
    : ServiceUnavailableResponse<OutputLookupInsertRecordsServiceUnavailable> {};
struct OutputLookupInsertRecordsDefault : DefaultResponse<OutputLookupInsertRecordsDefault> {};
// Success is 201 with a list of strings. The bounds on the records body admit 1 to 10000 items, so
// an empty list and one of 10001 are both refused. When allow_updates is left out it is bound as
// true.
AMBRY_API_OPERATION(OutputLookupInsertRecords, MediaTypes("application/json"), MediaTypes("application/json"),
                    OutputLookupInsertRecordsCreated, OutputLookupInsertRecordsServiceUnavailable,
                    OutputLookupInsertRecordsDefault)

// No body is read, whatever the request carries.
#define AMBRY_OUTPUT_LOOKUP_COMMIT_JOB_PARAMETERS(P)                              \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(OutputLookupJobID, Text, Path("outputLookupJobId"))                           \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(OutputLookupCommitJob, AMBRY_OUTPUT_LOOKUP_COMMIT_JOB_PARAMETERS)
struct OutputLookupCommitJobOK : NoPayloadResponse<OutputLookupCommitJobOK, 200> {};
struct OutputLookupCommitJobServiceUnavailable : ServiceUnavailableResponse<OutputLookupCommitJobServiceUnavailable> {};
struct OutputLookupCommitJobDefault : DefaultResponse<OutputLookupCommitJobDefault> {};
// The job is identified by the id in the path alone, and success has no payload, so the client
// learns of the commit from the status 200.
AMBRY_API_OPERATION(OutputLookupCommitJob, MediaTypes("application/json"), MediaTypes("application/json"),
                    OutputLookupCommitJobOK, OutputLookupCommitJobServiceUnavailable, OutputLookupCommitJobDefault)

}  // namespace restapi::operations
