// Reads of the tenant migration status table (written outside the service):
// the decoding of its items and the strongly consistent read of one tenant.
// Thread-safe: nothing here holds state.
#pragma once

#include <string>
#include <string_view>

#include "lib/aws/dynamodb_client.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace ambry::awsx {

inline constexpr std::string_view kStatusMigrated = "Migrated";
inline constexpr std::string_view kStatusInProgress = "InProgress";

// One item: "tenant" and "status", both text attributes.
struct TenantMigrationStatus {
  std::string Tenant;
  std::string Status;
};

// An absent attribute decodes as the empty text; one of another type fails.
lib::Result<TenantMigrationStatus> UnmarshalTenantMigrationStatus(const lib::aws::Item& item);

// The status of tenant in the table of MigrationStatus.TableName: "Migrated"
// when the table has no item for it, the empty text when the read or the
// decoding fails (logged through ctx, which does not cancel the read).
std::string GetTenantMigrationStatus(const lib::Context& ctx, const lib::aws::DynamoDBClient& client,
                                     std::string_view tenant);

}  // namespace ambry::awsx
