/*
 * Turns typed table calls into JSON bodies, sends them through CallJSON on the client's session,
 * and reads the answers back into small structs. Items and keys pass through as JSON values, so
 * their attribute types are not checked here. A failed call returns CallJSON's error unwrapped,
 * which lets the wait loop and callers test its code. CreateTable does not wait for the table to
 * be usable; WaitUntilTableExists polls DescribeTable until the status is ACTIVE.
 */
#include "lib/aws/dynamodb_client.h"

#include "lib/aws/protocols.h"
#include "lib/aws/service_error.h"
#include "lib/errors/error.h"

namespace lib::aws {

namespace {

using lib::json::Value;

Value object() { return Value(lib::json::Object{}); }

// Makes one two-member object per pair, in input order: {"namespace", "HASH"} with the keys
// AttributeName and KeyType becomes {"AttributeName": "namespace", "KeyType": "HASH"}.
Value pairs(const std::vector<std::pair<std::string, std::string>>& in, const char* name_key, const char* value_key) {
  lib::json::Array out;
  for (const auto& [name, value] : in) {
    Value v = object();
    v.Set(name_key, name);
    v.Set(value_key, value);
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

}  // namespace

Value StringAttribute(std::string_view text) {
  Value v = object();
  v.Set("S", std::string(text));
  return v;
}

std::optional<std::string> StringAttributeOf(const Item& item, std::string_view name) {
  if (!item.is_object()) return std::nullopt;
  const Value* attr = item.Find(name);
  if (attr == nullptr) return std::nullopt;
  return StringMember(*attr, "S");
}

Result<TableDescription> DynamoDBClient::DescribeTable(const Context& ctx, std::string_view table) const {
  Value body = object();
  body.Set("TableName", std::string(table));
  Result<Value> got = CallJSON(*session_, kDynamoDBJSON, "DescribeTable", ctx, body);
  if (!got.ok()) return got.error();
  const Value* t = got->Find("Table");
  if (t == nullptr || !t->is_object()) return errors::New("DescribeTable: the answer holds no Table");
  // A missing status becomes empty text, not an error, so WaitUntilTableExists takes it as not yet
  // active and polls again.
  return TableDescription{StringMember(*t, "TableName").value_or(""), StringMember(*t, "TableStatus").value_or("")};
}

Error DynamoDBClient::CreateTable(const Context& ctx, const CreateTableInput& in) const {
  Value body = object();
  body.Set("TableName", in.TableName);
  body.Set("AttributeDefinitions", pairs(in.AttributeDefinitions, "AttributeName", "AttributeType"));
  body.Set("KeySchema", pairs(in.KeySchema, "AttributeName", "KeyType"));
  Value throughput = object();
  throughput.Set("ReadCapacityUnits", in.ReadCapacityUnits);
  throughput.Set("WriteCapacityUnits", in.WriteCapacityUnits);
  body.Set("ProvisionedThroughput", std::move(throughput));
  return CallJSON(*session_, kDynamoDBJSON, "CreateTable", ctx, body).error();
}

// The table is described before the first sleep, and the last attempt gives up without one: 3
// attempts at 5 seconds sleep twice, 10 seconds in all. A max_attempts of zero or less still
// describes the table once.
Error DynamoDBClient::WaitUntilTableExists(const Context& ctx, std::string_view table, TableWait wait) const {
  for (int attempt = 1;; ++attempt) {
    Result<TableDescription> t = DescribeTable(ctx, table);
    if (t.ok() && t->TableStatus == "ACTIVE") return Error();
    if (!t.ok() && !HasErrorCode(t.error(), "ResourceNotFoundException")) return t.error();
    if (attempt >= wait.max_attempts) {
      return errors::Errorf("table %q did not become active after %d attempts", table, attempt);
    }
    // An error from the sleep ends the wait and is returned as it is.
    if (Error e = session_->runtime().Sleep(ctx, wait.interval)) return e;
  }
}

Result<std::optional<Item>> DynamoDBClient::GetItem(const Context& ctx, std::string_view table, const Item& key,
                                                    bool consistent_read) const {
  Value body = object();
  body.Set("TableName", std::string(table));
  body.Set("Key", key);
  body.Set("ConsistentRead", consistent_read);
  Result<Value> got = CallJSON(*session_, kDynamoDBJSON, "GetItem", ctx, body);
  if (!got.ok()) return got.error();
  const Value* item = got->Find("Item");
  // A successful answer without an Item is a success holding an empty optional, not an error.
  if (item == nullptr || !item->is_object()) return std::optional<Item>();
  return std::optional<Item>(*item);
}

Error DynamoDBClient::PutItem(const Context& ctx, std::string_view table, const Item& item) const {
  Value body = object();
  body.Set("TableName", std::string(table));
  body.Set("Item", item);
  return CallJSON(*session_, kDynamoDBJSON, "PutItem", ctx, body).error();
}

Result<ScanPage> DynamoDBClient::Scan(const Context& ctx, std::string_view table,
                                      const std::optional<Item>& exclusive_start_key) const {
  Value body = object();
  body.Set("TableName", std::string(table));
  if (exclusive_start_key) body.Set("ExclusiveStartKey", *exclusive_start_key);
  Result<Value> got = CallJSON(*session_, kDynamoDBJSON, "Scan", ctx, body);
  if (!got.ok()) return got.error();
  ScanPage page;
  if (const Value* items = got->Find("Items"); items && items->is_array()) {
    for (const Value& i : items->as_array()) page.Items.push_back(i);
  }
  // An empty object counts as the last page too. Callers must loop on this key and not on Items,
  // since a page without items can still carry one.
  if (const Value* last = got->Find("LastEvaluatedKey"); last && last->is_object() && !last->as_object().empty()) {
    page.LastEvaluatedKey = *last;
  }
  return page;
}

}  // namespace lib::aws
