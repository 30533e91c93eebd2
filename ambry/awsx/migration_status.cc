/*
 * Finds out a tenant's migration status by one DynamoDB read on its key, followed by decoding the
 * item's text attributes. The outcomes are folded into one string: the stored status, "Migrated"
 * for a tenant without an item, or the empty text after a logged failure.
 */
#include "ambry/awsx/migration_status.h"

#include "ambry/cfg/config.h"
#include "lib/observability/logging/context.h"

namespace ambry::awsx {

namespace {

namespace logging = lib::observability::logging;

// Leaves out untouched when the attribute is absent, so the caller's default stays.
lib::Error textOf(const lib::aws::Item& item, std::string_view name, std::string& out) {
  const lib::json::Value* attr = item.is_object() ? item.Find(name) : nullptr;
  if (attr == nullptr) return lib::Error();
  // DynamoDB wraps a value in its type: {"S":"Migrated"} is accepted, while {"N":"1"} has no "S"
  // member and fails.
  const lib::json::Value* text = attr->is_object() ? attr->Find("S") : nullptr;
  if (text == nullptr || !text->is_string()) {
    return lib::errors::New("cannot unmarshal attribute \"" + std::string(name) + "\" of type " +
                      lib::json::Serialize(*attr) + " into a text");
  }
  out = text->as_string();
  return lib::Error();
}

}  // namespace

lib::Result<TenantMigrationStatus> UnmarshalTenantMigrationStatus(const lib::aws::Item& item) {
  TenantMigrationStatus s;
  if (lib::Error e = textOf(item, "tenant", s.Tenant)) return e;
  if (lib::Error e = textOf(item, "status", s.Status)) return e;
  return s;
}

std::string GetTenantMigrationStatus(const lib::Context& ctx, const lib::aws::DynamoDBClient& client,
                                     std::string_view tenant) {
  const logging::Logger log = logging::From(ctx);
  lib::json::Value key(lib::json::Object{});
  key.Set("tenant", lib::aws::StringAttribute(tenant));
  // Only the log comes from ctx: a write request that ends does not cut the read.
  auto got = client.GetItem(lib::Context(), cfg::MigrationStatus.TableName, key, /*consistent_read=*/true);
  if (!got.ok()) {
    log.Error(got.error(), "Failed to get tenant migration status", "tenant", tenant);
    return "";
  }
  if (!got->has_value()) {
    log.Warn("Failed to find tenant entry, assuming it's migrated", "tenant", tenant);
    return std::string(kStatusMigrated);
  }
  auto status = UnmarshalTenantMigrationStatus(**got);
  if (!status.ok()) {
    log.Error(status.error(), "Failed to unmarshal tenant migration info", "tenant", tenant);
    return "";
  }
  // An item without a "status" attribute also gives the empty text here, but without a log line,
  // since its decoding succeeded.
  return std::move(status->Status);
}

}  // namespace ambry::awsx
