/*
 * Holds the member tables of the record, query and debug models and has the macro define their
 * operations from them. A table fixes the JSON names, the output order, whether an unset member is
 * omitted or written, and whether its absence is a failure.
 */
#include "models/records.h"

#include "models/detail/fields.h"

namespace models {
namespace {
using detail::kAlways;
using detail::kOmit;
using detail::kRequired;
using detail::Member;

using CUD = ConditionalUpdateDefinition;
// Both members are plain JSON values, for which null counts as missing:
// {"condition":null,"update":{"a":1}} fails on "condition".
const auto kConditionalUpdateDefinition = std::make_tuple(Member("condition", &CUD::Condition, kAlways, kRequired),
                                                          Member("update", &CUD::Update, kAlways, kRequired));

using QD = QueryDefinition;
// "sort" differs from the rest: when absent it is written as null, so an empty query gives
// {"sort":null}.
const auto kQueryDefinition = std::make_tuple(Member("fields", &QD::Fields, kOmit), Member("limit", &QD::Limit, kOmit),
                                              Member("query", &QD::Query, kOmit), Member("shared", &QD::Shared, kOmit),
                                              Member("skip", &QD::Skip, kOmit), Member("sort", &QD::Sort, kAlways));

using QRD = QueryResultsDefinition;
// "recordsTruncated" is a plain integer, so 0 and absent look the same in the output. "records" is
// written as null when absent, though Validate then reports it.
const auto kQueryResultsDefinition = std::make_tuple(Member("records", &QRD::Records, kAlways, kRequired),
                                                     Member("recordsTruncated", &QRD::RecordsTruncated, kOmit));

const auto kRecord = std::make_tuple(Member("_key", &Record::Key, kAlways, kRequired),
                                     Member("_user", &Record::User, kAlways, kRequired));

using SVI = ServiceVersionInfo;
const auto kServiceVersionInfo =
    std::make_tuple(Member("branch", &SVI::Branch, kOmit), Member("build_time", &SVI::BuildTime, kOmit),
                    Member("commit_hash", &SVI::CommitHash, kOmit));

using DQR = DebugQueryResponse;
// "service_info" is a nested model written by its own table, so its empty texts are left out too.
const auto kDebugQueryResponse = std::make_tuple(
    Member("features_config", &DQR::FeaturesConfig, kOmit), Member("query_params", &DQR::QueryParams, kOmit),
    Member("service_info", &DQR::ServiceInfo, kOmit), Member("sql_statement", &DQR::SQLStatement, kOmit));

}  // namespace

AMBRY_MODEL_DEFINE(ConditionalUpdateDefinition, kConditionalUpdateDefinition)
AMBRY_MODEL_DEFINE(QueryDefinition, kQueryDefinition)
AMBRY_MODEL_DEFINE(QueryResultsDefinition, kQueryResultsDefinition)
AMBRY_MODEL_DEFINE(Record, kRecord)
AMBRY_MODEL_DEFINE(ServiceVersionInfo, kServiceVersionInfo)
AMBRY_MODEL_DEFINE(DebugQueryResponse, kDebugQueryResponse)

}  // namespace models
