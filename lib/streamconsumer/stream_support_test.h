// Shared set-up of the tests on the stream stand-in: a stream of its own
// per test (waited for until active), records put on a chosen shard, and a
// front handler that answers the stream's description in pages of two
// shards, as the service does for long shard lists.
#pragma once

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/aws/kinesis_client.h"
#include "lib/aws/protocols.h"
#include "lib/aws/standin_support_test.h"
#include "lib/base64/base64.h"
#include "lib/json/value.h"

namespace lib::streamconsumer::testsupport {

struct Shard {
  std::string id;
  std::string startingHashKey;
};

class StreamTest : public lib::aws::testsupport::StandInTest {
 public:
  StreamTest() : StandInTest("KINESIS"), stream_(UniqueName("events-")) { setenv("DELAY_PERIOD_SECONDS", "0", 1); }
  // The stand-in limits the shards of all streams together: each test
  // deletes its stream.
  ~StreamTest() {
    unsetenv("DELAY_PERIOD_SECONDS");
    if (!created_) return;
    PassOn();
    lib::json::Value body(lib::json::Object{});
    body.Set("StreamName", stream_);
    (void)lib::aws::CallJSON(*NewSession(), lib::aws::kKinesisJSON, "DeleteStream", Context(), body);
  }

  // Creates the stream and returns its shards; throws when it fails.
  std::vector<Shard> createStream(int shards) {
    auto session = NewSession();
    lib::json::Value body(lib::json::Object{});
    body.Set("StreamName", stream_);
    body.Set("ShardCount", shards);
    auto made = lib::aws::CallJSON(*session, lib::aws::kKinesisJSON, "CreateStream", Context(), body);
    if (!made.ok()) throw std::runtime_error(made.error().Message());
    created_ = true;
    for (int i = 0; i < 200; ++i) {
      lib::json::Value d(lib::json::Object{});
      d.Set("StreamName", stream_);
      auto got = lib::aws::CallJSON(*session, lib::aws::kKinesisJSON, "DescribeStream", Context(), d);
      if (!got.ok()) throw std::runtime_error(got.error().Message());
      const lib::json::Value& desc = *got->Find("StreamDescription");
      if (std::string(desc.Find("StreamStatus")->as_string()) == "ACTIVE") {
        std::vector<Shard> out;
        for (const auto& s : desc.Find("Shards")->as_array()) {
          out.push_back({std::string(s.Find("ShardId")->as_string()),
                         std::string(s.Find("HashKeyRange")->Find("StartingHashKey")->as_string())});
        }
        fake_.ClearRequests();
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("stream " + stream_ + " did not become active");
  }

  // Puts data on the given shard; its sequence number.
  std::string put(const Shard& shard, const std::string& data) {
    if (!putSession_) putSession_ = NewSession();
    const auto& session = putSession_;
    lib::json::Value body(lib::json::Object{});
    body.Set("StreamName", stream_);
    body.Set("PartitionKey", "k");
    body.Set("ExplicitHashKey", shard.startingHashKey);
    body.Set("Data", lib::base64::EncodeBase64(data));
    auto got = lib::aws::CallJSON(*session, lib::aws::kKinesisJSON, "PutRecord", Context(), body);
    if (!got.ok()) throw std::runtime_error(got.error().Message());
    if (std::string(got->Find("ShardId")->as_string()) != shard.id) throw std::runtime_error("record on another shard");
    return std::string(got->Find("SequenceNumber")->as_string());
  }

  // Passes requests on, and answers DescribeStream in pages of two shards
  // after ExclusiveStartShardId.
  ambry::testing::CloudFake::Handler PagedDescriptions() const {
    auto next = Forward();
    return [next](const ambry::testing::FakeRequest& r) {
      ambry::testing::FakeResponse answer = next(r);
      if (r.Operation() != "DescribeStream" || answer.status != 200) return answer;
      auto req = lib::json::Parse(r.body);
      auto full = lib::json::Parse(answer.body);
      if (!req.ok() || !full.ok()) return answer;
      std::string start;
      if (const auto* s = req->Find("ExclusiveStartShardId")) start = std::string(s->as_string());
      lib::json::Value& desc = *full->Find("StreamDescription");
      lib::json::Array page;
      bool more = false;
      bool after = start.empty();
      for (const auto& s : desc.Find("Shards")->as_array()) {
        if (!after) {
          after = std::string(s.Find("ShardId")->as_string()) == start;
          continue;
        }
        if (page.size() == 2) {
          more = true;
          break;
        }
        page.push_back(s);
      }
      desc.Set("Shards", lib::json::Value(std::move(page)));
      desc.Set("HasMoreShards", more);
      answer.body = lib::json::Serialize(*full);
      return answer;
    };
  }

  std::string stream_;
  bool created_ = false;
  std::shared_ptr<lib::aws::Session> putSession_;
};

}  // namespace lib::streamconsumer::testsupport
