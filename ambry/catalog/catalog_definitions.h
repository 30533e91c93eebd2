// The tenant catalog's descriptions of collections and logical indexes, and
// the JSON form in which an index definition is kept in the "indexes"
// catalog table (column metadata). Not the API models.
// Used by the catalog statements and operations and the record store.
// Not thread-safe: values belong to their caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/errors/result.h"

namespace ambry {

inline constexpr std::string_view kTenantNamespace = "tenant";

enum IndexType : int { BtreeIndex = 0, GinIndex = 1 };

struct IndexFieldDefinition {
  std::string Field;      // field name or dotted path
  std::string Direction;  // "ASC" or "DESC"
  bool operator==(const IndexFieldDefinition&) const = default;
};

// One logical index: three physical indexes h, h + ":s", h + ":gin".
struct IndexDefinition {
  std::string Name;
  std::string Collection;
  std::string Namespace;
  std::vector<std::string> PhysicalIndexes;
  std::vector<IndexFieldDefinition> Fields;
  bool operator==(const IndexDefinition&) const = default;

  // Same Name, Collection and Namespace and the same fields with the same
  // directions, in any order (each field counted as often as it appears).
  // PhysicalIndexes are not compared.
  bool Equals(const IndexDefinition& other) const;
};

// {"Name","Collection","Namespace","PhysicalIndexes","Fields":[{"Field","Direction"}]}.
std::string MarshalIndexDefinition(const IndexDefinition& defn);
// Reads the members above (names matched without regard to case, others
// ignored, null leaves a member empty); a member of the wrong type fails.
lib::Result<IndexDefinition> UnmarshalIndexDefinition(std::string_view json);
// A catalog row of table "indexes": the stored definition with Name and
// PhysicalIndexes from the columns and Collection the one asked for.
lib::Result<IndexDefinition> indexFromCatalogRow(std::string name, const std::optional<std::string>& objectNames,
                                                 const std::optional<std::string>& metadata,
                                                 std::string_view collection);
// A one-dimensional text[] in PostgreSQL's output form: {a,"b c"}.
lib::Result<std::vector<std::string>> ParseTextArray(std::string_view text);

struct CollectionDefinition {
  std::string Namespace;
  std::string Collection;
  // The clone time; the zero time point for a collection that is no clone.
  std::chrono::system_clock::time_point ClonedAt{};
};

// One tenant's collections and their indexes, by namespace ("tenant" only).
struct CollectionDescription {
  std::string Name;
  std::string Namespace;
  std::string PhysicalTable;
  std::unordered_map<std::string, IndexDefinition> Indexes;  // by logical name
};

struct NamespaceDescription {
  std::string Name;
  std::unordered_map<std::string, CollectionDescription> Collections;  // by name
};

struct TenantDescription {
  std::string Name;
  std::unordered_map<std::string, NamespaceDescription> Namespaces;  // by name
};

}  // namespace ambry
