// API models of collections, indexes and their statistics.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "models/model.h"

namespace models {

struct CollectionDefinition {
  std::optional<std::string> Collection{};  // "collection", required, at least 1 character

  AMBRY_MODEL_OPERATIONS(CollectionDefinition);
};

struct IndexFieldDefinition {
  std::optional<int64_t> Direction{};  // "direction", required (sort direction)
  std::optional<std::string> Field{};  // "field", required

  AMBRY_MODEL_OPERATIONS(IndexFieldDefinition);
};

struct IndexDefinition {
  std::optional<std::vector<std::optional<IndexFieldDefinition>>> Fields{};  // "fields", required
  std::optional<std::string> Name{};                                         // "name", required, at least 1 character

  AMBRY_MODEL_OPERATIONS(IndexDefinition);
};

struct IndexDescription {
  std::string Collection{};                                                  // "collection", omitted when empty
  std::optional<std::vector<std::optional<IndexFieldDefinition>>> Fields{};  // "fields"
  std::string Name{};                                                        // "name", omitted when empty

  AMBRY_MODEL_OPERATIONS(IndexDescription);
};

struct CollectionDescription {
  std::optional<std::vector<std::optional<IndexDescription>>> Indexes{};  // "indexes"
  std::string Name{};                                                     // "name", omitted when empty

  AMBRY_MODEL_OPERATIONS(CollectionDescription);
};

// The aggregates of one field; each omitted when absent.
struct CollectionFieldStatsAggregation {
  std::optional<int64_t> Count{};  // "count"
  std::optional<double> Max{};     // "max"
  std::optional<double> Min{};     // "min"
  std::optional<double> Sum{};     // "sum"

  AMBRY_MODEL_OPERATIONS(CollectionFieldStatsAggregation);
};

struct CollectionFieldStats {
  // "aggregations", required: field name to its aggregates; an entry with
  // nothing set fails as required.
  std::optional<std::map<std::string, CollectionFieldStatsAggregation>> Aggregations{};
  std::optional<int64_t> Count{};                 // "count", required
  std::optional<int64_t> ExecutionTimeMs{};       // "executionTimeMs", required
  std::optional<std::string> LastModifiedTime{};  // "lastModifiedTime", required

  AMBRY_MODEL_OPERATIONS(CollectionFieldStats);
};

struct CollectionStats {
  std::optional<std::string> Collection{};        // "collection", required
  std::optional<int64_t> Count{};                 // "count", required
  lib::json::Value IndexSizes{};                  // "indexSizes", required: index name to bytes
  std::optional<std::string> LastModifiedTime{};  // "lastModifiedTime", required
  std::optional<int64_t> Nindexes{};              // "nindexes", required
  std::optional<int64_t> Size{};                  // "size", required
  std::optional<int64_t> StorageSize{};           // "storageSize", required
  std::optional<int64_t> TotalIndexSize{};        // "totalIndexSize", required

  AMBRY_MODEL_OPERATIONS(CollectionStats);
};

struct CreateCollectionResponse {
  std::optional<std::string> Name{};  // "name", required

  AMBRY_MODEL_OPERATIONS(CreateCollectionResponse);
};

struct DeleteCollectionsByPrefixResponse {
  std::optional<int64_t> Count{};  // "count", required

  AMBRY_MODEL_OPERATIONS(DeleteCollectionsByPrefixResponse);
};

}  // namespace models
