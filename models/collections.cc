/*
 * Ties the collection, index and statistics structs to their JSON form through one descriptor
 * table per struct. The macro lines at the end turn each table into that struct's encoding,
 * decoding and checks, so a member left out of its table is neither read, written nor checked.
 * Table order is also the order of the written members and of the collected failures. Decoding
 * does not apply the required flags; that takes a separate call of Validate.
 */
#include "models/collections.h"

#include "models/detail/fields.h"

namespace models {
namespace {
using detail::kAlways;
using detail::kOmit;
using detail::kRequired;
using detail::Member;

using CD = CollectionDefinition;
// An absent collection fails as required; an empty one is present but has 0 characters, below the
// minimum of 1, and fails as too short.
const auto kCollectionDefinition = std::make_tuple(Member("collection", &CD::Collection, kAlways, kRequired, 1));

using IFD = IndexFieldDefinition;
const auto kIndexFieldDefinition = std::make_tuple(Member("direction", &IFD::Direction, kAlways, kRequired),
                                                   Member("field", &IFD::Field, kAlways, kRequired));

using ID = IndexDefinition;
// Required asks only for presence, so an empty fields list passes.
const auto kIndexDefinition = std::make_tuple(Member("fields", &ID::Fields, kAlways, kRequired),
                                              Member("name", &ID::Name, kAlways, kRequired, 1));

using IDesc = IndexDescription;
// The two texts are plain strings, so empty stands for unset and is left out, while absent fields
// are written as null.
const auto kIndexDescription =
    std::make_tuple(Member("collection", &IDesc::Collection, kOmit), Member("fields", &IDesc::Fields, kAlways),
                    Member("name", &IDesc::Name, kOmit));

using CDesc = CollectionDescription;
const auto kCollectionDescription =
    std::make_tuple(Member("indexes", &CDesc::Indexes, kAlways), Member("name", &CDesc::Name, kOmit));

using CFSA = CollectionFieldStatsAggregation;
// These are optionals, so omission depends on presence alone: a count or sum of 0 is still
// written.
const auto kCollectionFieldStatsAggregation =
    std::make_tuple(Member("count", &CFSA::Count, kOmit), Member("max", &CFSA::Max, kOmit),
                    Member("min", &CFSA::Min, kOmit), Member("sum", &CFSA::Sum, kOmit));

using CFS = CollectionFieldStats;
const auto kCollectionFieldStats = std::make_tuple(
    Member("aggregations", &CFS::Aggregations, kAlways, kRequired), Member("count", &CFS::Count, kAlways, kRequired),
    Member("executionTimeMs", &CFS::ExecutionTimeMs, kAlways, kRequired),
    Member("lastModifiedTime", &CFS::LastModifiedTime, kAlways, kRequired));

using CS = CollectionStats;
// indexSizes is a raw JSON value: null counts as absent and fails, and other values pass with
// their type and contents unchecked.
const auto kCollectionStats = std::make_tuple(
    Member("collection", &CS::Collection, kAlways, kRequired), Member("count", &CS::Count, kAlways, kRequired),
    Member("indexSizes", &CS::IndexSizes, kAlways, kRequired),
    Member("lastModifiedTime", &CS::LastModifiedTime, kAlways, kRequired),
    Member("nindexes", &CS::Nindexes, kAlways, kRequired), Member("size", &CS::Size, kAlways, kRequired),
    Member("storageSize", &CS::StorageSize, kAlways, kRequired),
    Member("totalIndexSize", &CS::TotalIndexSize, kAlways, kRequired));

const auto kCreateCollectionResponse =
    std::make_tuple(Member("name", &CreateCollectionResponse::Name, kAlways, kRequired));

const auto kDeleteCollectionsByPrefixResponse =
    std::make_tuple(Member("count", &DeleteCollectionsByPrefixResponse::Count, kAlways, kRequired));

}  // namespace

AMBRY_MODEL_DEFINE(CollectionDefinition, kCollectionDefinition)
AMBRY_MODEL_DEFINE(IndexFieldDefinition, kIndexFieldDefinition)
AMBRY_MODEL_DEFINE(IndexDefinition, kIndexDefinition)
AMBRY_MODEL_DEFINE(IndexDescription, kIndexDescription)
AMBRY_MODEL_DEFINE(CollectionDescription, kCollectionDescription)
AMBRY_MODEL_DEFINE(CollectionFieldStatsAggregation, kCollectionFieldStatsAggregation)
AMBRY_MODEL_DEFINE(CollectionFieldStats, kCollectionFieldStats)
AMBRY_MODEL_DEFINE(CollectionStats, kCollectionStats)
AMBRY_MODEL_DEFINE(CreateCollectionResponse, kCreateCollectionResponse)
AMBRY_MODEL_DEFINE(DeleteCollectionsByPrefixResponse, kDeleteCollectionsByPrefixResponse)

}  // namespace models
