/*
 * Builds JSON bodies for the stream calls, sends them through CallJSON on the client's session and
 * copies the answers into structs. Reading goes in steps: DescribeStream lists the shards,
 * GetShardIterator gives a position in one of them, and GetRecords takes that position and returns
 * records with the next position. PutRecord applies base64 and GetRecords undoes it, so callers
 * handle raw bytes.
 */
#include "lib/aws/kinesis_client.h"

#include "lib/aws/protocols.h"
#include "lib/base64/base64.h"
#include "lib/errors/error.h"

namespace lib::aws {

namespace {

using lib::json::Value;

Value object() { return Value(lib::json::Object{}); }

}  // namespace

Result<StreamDescription> KinesisClient::DescribeStream(const Context& ctx, std::string_view stream,
                                                        std::string_view exclusive_start_shard_id) const {
  Value body = object();
  body.Set("StreamName", std::string(stream));
  // Needed for a later page: while HasMoreShards is true, the caller passes the last shard ID it
  // received.
  if (!exclusive_start_shard_id.empty()) body.Set("ExclusiveStartShardId", std::string(exclusive_start_shard_id));
  Result<Value> got = CallJSON(*session_, kKinesisJSON, "DescribeStream", ctx, body);
  if (!got.ok()) return got.error();
  const Value* d = got->Find("StreamDescription");
  if (d == nullptr || !d->is_object()) return errors::New("DescribeStream: the answer holds no StreamDescription");
  StreamDescription out;
  out.StreamName = StringMember(*d, "StreamName").value_or("");
  out.StreamStatus = StringMember(*d, "StreamStatus").value_or("");
  if (const Value* shards = d->Find("Shards"); shards && shards->is_array()) {
    // A shard without an ID keeps its place as empty text, so ShardIds has as many entries as the
    // answer has shards.
    for (const Value& s : shards->as_array()) out.ShardIds.push_back(StringMember(s, "ShardId").value_or(""));
  }
  const Value* more = d->Find("HasMoreShards");
  // Anything but a JSON true reads as false, which ends a caller's paging.
  out.HasMoreShards = more && more->is_bool() && more->as_bool();
  return out;
}

Result<std::string> KinesisClient::GetShardIterator(const Context& ctx, std::string_view stream,
                                                    std::string_view shard_id, std::string_view type,
                                                    std::string_view sequence_number) const {
  Value body = object();
  body.Set("StreamName", std::string(stream));
  body.Set("ShardId", std::string(shard_id));
  body.Set("ShardIteratorType", std::string(type));
  if (!sequence_number.empty()) body.Set("StartingSequenceNumber", std::string(sequence_number));
  Result<Value> got = CallJSON(*session_, kKinesisJSON, "GetShardIterator", ctx, body);
  if (!got.ok()) return got.error();
  std::optional<std::string> it = StringMember(*got, "ShardIterator");
  // Unlike a missing name in DescribeStream, this is an error: the iterator is the call's whole
  // result, and GetRecords cannot start without one.
  if (!it) return errors::New("GetShardIterator: the answer holds no ShardIterator");
  return *it;
}

Result<GetRecordsOutput> KinesisClient::GetRecords(const Context& ctx, std::string_view iterator, int limit) const {
  Value body = object();
  body.Set("ShardIterator", std::string(iterator));
  // Zero, the default, or a negative limit leaves the page size to the service.
  if (limit > 0) body.Set("Limit", limit);
  Result<Value> got = CallJSON(*session_, kKinesisJSON, "GetRecords", ctx, body);
  if (!got.ok()) return got.error();
  GetRecordsOutput out;
  if (const Value* records = got->Find("Records"); records && records->is_array()) {
    for (const Value& r : records->as_array()) {
      StreamRecord rec;
      Result<std::string> data = lib::base64::DecodeBase64Padded(StringMember(r, "Data").value_or(""));
      // One undecodable record fails the whole call. Records already decoded are dropped and no
      // next iterator is returned, so the caller cannot move past the bad record unnoticed.
      if (!data.ok()) return errors::Wrap(data.error(), "GetRecords: Data");
      rec.Data = std::move(*data);
      rec.SequenceNumber = StringMember(r, "SequenceNumber").value_or("");
      rec.PartitionKey = StringMember(r, "PartitionKey").value_or("");
      // A timestamp that is absent or not a number leaves the field unset, but a number that
      // EpochTime rejects fails the call.
      if (const Value* at = r.Find("ApproximateArrivalTimestamp"); at && at->is_number()) {
        Result<std::chrono::system_clock::time_point> t = EpochTime(*at);
        if (!t.ok()) return errors::Wrap(t.error(), "GetRecords: ApproximateArrivalTimestamp");
        rec.ApproximateArrivalTimestamp = *t;
      }
      out.Records.push_back(std::move(rec));
    }
  }
  // Stays empty when the answer has none, which tells the caller to stop reading this shard.
  out.NextShardIterator = StringMember(*got, "NextShardIterator");
  if (const Value* behind = got->Find("MillisBehindLatest"); behind && behind->is_number()) {
    out.MillisBehindLatest = behind->AsInt64().value_or(0);
  }
  return out;
}

Result<PutRecordOutput> KinesisClient::PutRecord(const Context& ctx, std::string_view stream,
                                                 std::string_view partition_key, std::string_view data) const {
  Value body = object();
  body.Set("StreamName", std::string(stream));
  body.Set("PartitionKey", std::string(partition_key));
  body.Set("Data", lib::base64::EncodeBase64(data));
  Result<Value> got = CallJSON(*session_, kKinesisJSON, "PutRecord", ctx, body);
  if (!got.ok()) return got.error();
  return PutRecordOutput{StringMember(*got, "ShardId").value_or(""), StringMember(*got, "SequenceNumber").value_or("")};
}

}  // namespace lib::aws
