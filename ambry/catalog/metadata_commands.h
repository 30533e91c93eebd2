// Statements that measure collections and read or change a collection's
// metadata in its "collections" row (last write time, export configuration
// and snapshots), the index and database size listings and the listing of
// collections by name prefix.
// Used by the statistics, export and prefix-deletion operations.
// Thread-safe: builders keep no state; the SQL texts are constants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/sqlx/command.h"

namespace ambry {

// SQL texts, one line each.
extern const std::string selectIndexes;
extern const std::string selectDatabaseSizes;

// Sizes and row counts of a collection table. The table is addressed inside
// a string literal as well as by name: both forms quote it.
lib::sql::sqlx::Command NewSelectTableStats(std::string_view ns, std::string_view table);
// The row count from the planner's estimate when there is one. The text is
// laid out over ten lines.
lib::sql::sqlx::Command NewSelectEstimatedTableStats(std::string_view ns, std::string_view table);
lib::sql::sqlx::Command NewSelectCommitTime(std::string_view ns, std::string_view table);
lib::sql::sqlx::Command NewTableSizeCheck(std::string_view ns, std::string_view table);

// The collection's row: name $1, object_name $2.
lib::sql::sqlx::Command NewSelectLastModifiedTime(std::string_view collection, std::string_view table);
// commitTime: "YYYY/MM/DD HH24:MI:SS.US".
lib::sql::sqlx::Command NewUpdateLastModifiedTimeWithCommitTime(std::string_view collection, std::string_view table,
                                                                std::string_view commitTime);
lib::sql::sqlx::Command NewSelectExportConfigurationFields(std::string_view collection, std::string_view table);
lib::sql::sqlx::Command NewSelectSnapshots(std::string_view collection, std::string_view table);
lib::sql::sqlx::Command NewSelectJsonbFieldExists(std::string_view collection, std::string_view table,
                                                  std::string_view field);
// Sets the export fields, keeping every other member (an export member
// without a configuration gains one); without an existing export member it
// is made afresh with no snapshots. Returns the name of each row changed.
lib::sql::sqlx::Command NewConfigureExportFields(std::string_view collection, std::string_view table,
                                                 const std::vector<std::string>& fields,
                                                 bool exportConfigurationExists);

// The names (clones too, in no order) that begin with prefix.
lib::sql::sqlx::Command NewListCollectionsByNamePrefix(std::string_view prefix);

}  // namespace ambry
