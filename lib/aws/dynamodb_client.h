// The key-value table client (JSON 1.0): DescribeTable, CreateTable with
// provisioned throughput, a wait for a table to exist (active), GetItem with
// a consistent-read switch, PutItem and paged Scan. Items and keys are JSON
// objects in the service's typed form: {"name": {"S": "text"}}.
// Thread-safe: calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/aws/session.h"
#include "lib/json/value.h"

namespace lib::aws {

using Item = lib::json::Value;

// {"S": text}
lib::json::Value StringAttribute(std::string_view text);
// The text of item[name] when it is a string attribute.
std::optional<std::string> StringAttributeOf(const Item& item, std::string_view name);

struct TableDescription {
  std::string TableName;
  std::string TableStatus;  // "CREATING", "ACTIVE", ...
};

struct CreateTableInput {
  std::string TableName;
  std::vector<std::pair<std::string, std::string>> AttributeDefinitions;  // name, type ("S")
  std::vector<std::pair<std::string, std::string>> KeySchema;             // name, "HASH" or "RANGE"
  int64_t ReadCapacityUnits = 1;
  int64_t WriteCapacityUnits = 1;
};

struct TableWait {
  std::chrono::nanoseconds interval = std::chrono::seconds(20);
  int max_attempts = 25;
};

struct ScanPage {
  std::vector<Item> Items;
  std::optional<Item> LastEvaluatedKey;  // absent on the last page
};

class DynamoDBClient {
 public:
  explicit DynamoDBClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  const std::shared_ptr<Session>& session() const { return session_; }

  Result<TableDescription> DescribeTable(const Context& ctx, std::string_view table) const;
  Error CreateTable(const Context& ctx, const CreateTableInput& in) const;
  // Describes the table every interval (slept on the session's runtime)
  // until it is ACTIVE; a missing table is waited for, any other failure is
  // returned.
  Error WaitUntilTableExists(const Context& ctx, std::string_view table, TableWait wait = {}) const;
  // The item, or none.
  Result<std::optional<Item>> GetItem(const Context& ctx, std::string_view table, const Item& key,
                                      bool consistent_read) const;
  Error PutItem(const Context& ctx, std::string_view table, const Item& item) const;
  Result<ScanPage> Scan(const Context& ctx, std::string_view table,
                        const std::optional<Item>& exclusive_start_key = std::nullopt) const;

 private:
  const std::shared_ptr<Session> session_;
};

}  // namespace lib::aws
