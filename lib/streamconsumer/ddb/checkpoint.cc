/*
 * Keeps the latest sequence number per stream and shard in a map and copies that map to a DynamoDB
 * table. New checks the table, applies the options and then starts a periodic task, which reaches
 * save through loop. Set touches the map alone, so Get, which asks the table, does not see a new
 * value until a save has written it. Get and save start over for as long as the table reports
 * exceeded throughput; another error ends them.
 */
#include "lib/streamconsumer/ddb/checkpoint.h"

#include "lib/aws/service_error.h"
#include "lib/errors/error.h"

namespace lib::streamconsumer::ddb {

namespace {

constexpr std::string_view kThroughputExceeded = "ProvisionedThroughputExceededException";

lib::aws::Item itemOf(std::string_view ns, std::string_view shardID, std::string_view sequenceNumber) {
  lib::aws::Item item(lib::json::Object{});
  item.Set("namespace", lib::aws::StringAttribute(ns));
  item.Set("shard_id", lib::aws::StringAttribute(shardID));
  // Get passes an empty number to build its lookup key, which must hold the two key attributes and
  // nothing else.
  if (!sequenceNumber.empty()) item.Set("sequence_number", lib::aws::StringAttribute(sequenceNumber));
  return item;
}

}  // namespace

Option WithMaxInterval(std::chrono::nanoseconds interval) {
  return [interval](Checkpoint& c) {
    if (interval <= std::chrono::nanoseconds::zero()) return errors::New("flush interval must be positive");
    c.maxInterval_ = interval;
    return Error();
  };
}

Checkpoint::Checkpoint(std::shared_ptr<lib::aws::DynamoDBClient> client, std::string appName, std::string tableName)
    : tableName_(std::move(tableName)), appName_(std::move(appName)), client_(std::move(client)) {}

Checkpoint::~Checkpoint() { flush_.Stop(); }

Result<std::shared_ptr<Checkpoint>> New(const Context& ctx, std::shared_ptr<lib::aws::DynamoDBClient> client,
                                        std::string appName, std::string tableName, std::vector<Option> options) {
  if (Result<lib::aws::TableDescription> t = client->DescribeTable(ctx, tableName); !t.ok()) return t.error();
  std::shared_ptr<Checkpoint> c(new Checkpoint(std::move(client), std::move(appName), std::move(tableName)));
  for (const Option& o : options) {
    if (Error e = o(*c)) return e;
  }
  // The task holds the store by address: the destructor joins it first.
  c->flush_ =
      c->client_->session()->runtime().StartPeriodic("checkpoint flush " + c->tableName_, c->maxInterval_,
                                                     [store = c.get()](const Context& ctx) { store->loop(ctx); });
  return c;
}

Result<std::string> Checkpoint::Get(const Context& ctx, const std::string& streamName, const std::string& shardID) {
  const lib::aws::Item k = itemOf(namespaceOf(streamName), shardID, "");
  for (;;) {
    // Each attempt is one client call with its own retries and back-off.
    Result<std::optional<lib::aws::Item>> got = client_->GetItem(ctx, tableName_, k, /*consistent_read=*/true);
    if (!got.ok()) {
      if (lib::aws::HasErrorCode(got.error(), kThroughputExceeded)) continue;
      return got.error();
    }
    if (!got->has_value()) return std::string();
    return lib::aws::StringAttributeOf(**got, "sequence_number").value_or("");
  }
}

Error Checkpoint::Set(const std::string& streamName, const std::string& shardID, const std::string& sequenceNumber) {
  if (sequenceNumber.empty()) return errors::New("sequence number should not be empty");
  std::lock_guard lock(mu_);
  // The last call wins: numbers are not compared, so a lower one replaces a higher one.
  checkpoints_[key{streamName, shardID}] = sequenceNumber;
  return {};
}

void Checkpoint::loop(const Context&) {
  // The flush runs on the runtime's context, not the task's: Shutdown's stop
  // of the task waits for a flush in progress instead of cutting it short.
  (void)save(client_->session()->runtime().context());
}

Error Checkpoint::save(const Context& ctx) {
  for (;;) {
    std::map<key, std::string> snapshot;
    {
      std::lock_guard lock(mu_);
      // The copy lets Set go on while the puts below wait on the network.
      snapshot = checkpoints_;
    }
    Error err;
    for (const auto& [k, seq] : snapshot) {
      err = client_->PutItem(ctx, tableName_, itemOf(namespaceOf(k.streamName), k.shardID, seq));
      // The first failure ends the pass, leaving the entries after it in key order unwritten for
      // now.
      if (err) break;
    }
    // Starting over takes a new snapshot, so the retry also carries what Set recorded in the
    // meantime.
    if (err && lib::aws::HasErrorCode(err, kThroughputExceeded)) continue;
    return err;
  }
}

Error Checkpoint::Shutdown() {
  // The task must have ended before the last save: a flush still running with an older snapshot
  // could otherwise overwrite the newer numbers.
  flush_.Stop();
  return save(client_->session()->runtime().context());
}

}  // namespace lib::streamconsumer::ddb
