/*
 * Builds and runs a Kinesis stream consumer that keeps its progress in a DynamoDB table. Set-up
 * checks the stream first, then describes or creates the table, both under a bounded retry loop,
 * and only afterwards assembles the checkpoint store and the stream consumer. While a scan runs,
 * the stream consumer calls back into processRecord, where one answer from the processor decides
 * both whether the shard goes on and whether its position is checkpointed. The same checkpoint
 * store is given to the stream consumer and kept for Stop, so Stop must follow the end of the
 * scan.
 */
#include "ambry/awsx/kinesis_consumer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ambry/awsx/session.h"
#include "lib/aws/service_error.h"
#include "lib/errors/error.h"

namespace ambry::awsx {

namespace {

// The lists are kept apart because a code can be passing for one service and final for the other:
// "ResourceInUseException" is retried for the stream but not for the table, "TableInUseException"
// the other way round.
constexpr std::array<std::string_view, 4> kStreamRetryCodes = {
    "KMSThrottlingException", "LimitExceededException", "ResourceInUseException",
    "ProvisionedThroughputExceededException"};
constexpr std::array<std::string_view, 4> kTableRetryCodes = {
    "InternalServerError", "TableInUseException", "LimitExceededException", "ProvisionedThroughputExceededException"};

// Runs attempt until it succeeds, fails with a code outside codes (or none),
// or has failed kEnsureAttempts times; every retried failure, the last one
// included, is followed by a pause.
template <class F>
lib::Error retryCodes(const lib::Context& ctx, const lib::runtime::Runtime& rt,
                      const std::array<std::string_view, 4>& codes, F attempt) {
  lib::Error err;
  // Ten refusals in a row cost ten pauses of 500 ms, so the caller gets the last failure after 5 s
  // of waiting.
  for (int i = 0; i < kEnsureAttempts; ++i) {
    err = attempt();
    if (!err) return err;
    std::string_view code = lib::aws::ErrorCode(err);
    if (code.empty() || std::find(codes.begin(), codes.end(), code) == codes.end()) return err;
    // When the pause itself reports a failure, the loop ends early and the caller gets the
    // service's failure, not the pause's.
    if (rt.Sleep(ctx, kEnsurePause)) return err;
  }
  return err;
}

}  // namespace

KinesisConsumer::KinesisConsumer(std::shared_ptr<MessageProcessor> processor,
                                 std::shared_ptr<lib::streamconsumer::ddb::Checkpoint> checkpoint,
                                 std::shared_ptr<lib::streamconsumer::Consumer> consumer,
                                 std::shared_ptr<lib::aws::KinesisClient> kinesisSession)
    : Processor(std::move(processor)),
      checkpoint_(std::move(checkpoint)),
      consumer_(std::move(consumer)),
      kinesisSession_(std::move(kinesisSession)) {}

lib::Error KinesisConsumer::Run(const lib::Context& ctx) const {
  // The callback holds a bare this, so the object must stay alive until Scan has returned.
  return consumer_->Scan(ctx, [this](const lib::streamconsumer::Record& r) { return processRecord(r); });
}

lib::Error KinesisConsumer::Stop() const { return checkpoint_->Shutdown(); }

lib::streamconsumer::ScanResult KinesisConsumer::processRecord(const lib::streamconsumer::Record& record) const {
  const bool done = Processor->Process(record.Data, record.ApproximateArrivalTimestamp, kinesisSession_);
  // The checkpoint is asked for only after Process has returned, so a crash in between makes the
  // record come again and processors must bear repeats.
  return {.cont = done, .checkpoint = done};
}

lib::Result<std::shared_ptr<KinesisConsumer>> EnsureKinesisConsumer(
    const lib::Context& ctx, std::shared_ptr<lib::aws::Session> session, std::shared_ptr<MessageProcessor> processor,
    std::string_view appName, std::string_view tableName, std::string_view streamName, int64_t readCapacity,
    int64_t writeCapacity) {
  // Must stay ahead of session->runtime(), which dereferences the pointer.
  if (!session) return lib::errors::New("AWS session not created");
  const lib::runtime::Runtime& rt = session->runtime();
  auto kinesis = std::make_shared<lib::aws::KinesisClient>(session);
  // Only the error of the description matters here. Checking the stream first means that a missing
  // stream ends the set-up before a table is created for it.
  if (lib::Error e = retryCodes(ctx, rt, kStreamRetryCodes,
                                [&] { return kinesis->DescribeStream(ctx, streamName).error(); })) {
    return e;
  }
  std::shared_ptr<lib::aws::DynamoDBClient> tables = NewDynamoDB(session);
  // The whole of ensureTable is the attempt, so a refused creation is followed by a fresh
  // description, which notices a table that has appeared in the meantime.
  if (lib::Error e = retryCodes(ctx, rt, kTableRetryCodes,
                                [&] { return ensureTable(ctx, *tables, tableName, readCapacity, writeCapacity); })) {
    return e;
  }
  return NewKinesisConsumer(ctx, std::move(session), std::move(processor), appName, tableName, streamName,
                            std::move(kinesis));
}

lib::Result<std::shared_ptr<KinesisConsumer>> NewKinesisConsumer(const lib::Context& ctx,
                                                                 std::shared_ptr<lib::aws::Session> session,
                                                                 std::shared_ptr<MessageProcessor> processor,
                                                                 std::string_view appName, std::string_view tableName,
                                                                 std::string_view streamName,
                                                                 std::shared_ptr<lib::aws::KinesisClient> kinesis) {
  // This one store goes both into the stream consumer and into the KinesisConsumer; with two
  // stores, Stop would not flush the positions the scan recorded.
  auto store = lib::streamconsumer::ddb::New(ctx, NewDynamoDB(session), std::string(appName), std::string(tableName));
  if (!store.ok()) return store.error();
  // Reading gets its own client on the shared session; the kinesis argument is kept for the
  // processor's use.
  auto consumer = lib::streamconsumer::New(std::make_shared<lib::aws::KinesisClient>(session), std::string(streamName),
                                           {lib::streamconsumer::WithCheckpoint(*store)});
  if (!consumer.ok()) return consumer.error();
  return std::make_shared<KinesisConsumer>(std::move(processor), *store, *consumer, std::move(kinesis));
}

lib::Error ensureTable(const lib::Context& ctx, const lib::aws::DynamoDBClient& client, std::string_view tableName,
                       int64_t readCapacity, int64_t writeCapacity) {
  lib::Result<lib::aws::TableDescription> d = client.DescribeTable(ctx, tableName);
  // The capacities are not compared: a table made with 7 and 9 units stays so when 1 and 1 are
  // asked for.
  if (d.ok()) return lib::Error();
  std::string_view code = lib::aws::ErrorCode(d.error());
  // A coded failure such as a denied access ends here without a creation attempt. A missing table,
  // and also a failure that carries no code, goes on to the creation.
  if (!code.empty() && code != "ResourceNotFoundException") return d.error();
  if (lib::Error e = createTable(ctx, client, tableName, readCapacity, writeCapacity)) return e;
  // Creation in DynamoDB is asynchronous, so the winner and the loser of a creation race both wait
  // here before the table is used.
  return client.WaitUntilTableExists(ctx, tableName, kTableExistsWait);
}

lib::Error createTable(const lib::Context& ctx, const lib::aws::DynamoDBClient& client, std::string_view tableName,
                       int64_t readCapacity, int64_t writeCapacity) {
  lib::aws::CreateTableInput in;
  in.TableName = std::string(tableName);
  in.AttributeDefinitions = {{"namespace", "S"}, {"shard_id", "S"}};
  // Both lists must name the same attributes, since DynamoDB rejects a declared attribute that no
  // key uses. With the namespace as partition key, the shards of one consumer lie together, one
  // item per shard.
  in.KeySchema = {{"namespace", "HASH"}, {"shard_id", "RANGE"}};
  in.ReadCapacityUnits = readCapacity;
  in.WriteCapacityUnits = writeCapacity;
  lib::Error err = client.CreateTable(ctx, in);
  if (lib::aws::HasErrorCode(err, "ResourceInUseException")) return lib::Error();
  return err;
}

}  // namespace ambry::awsx
