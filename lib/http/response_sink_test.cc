/*
 * Drives a StreamWriter with a buffer size of 16 through the sink into a recorder: once to see
 * output leave before the final Flush, once to see a failed write come back from Flush.
 */
#include "lib/http/response_sink.h"

#include <string>

#include <gtest/gtest.h>

namespace lib::http {
namespace {

TEST(ResponseSinkTest, StreamsIntoTheResponse) {
  ResponseRecorder rec;
  rec.Header().Set("Content-Type", "application/json");
  ResponseSink sink(rec);
  lib::json::StreamWriter w(sink, lib::json::Escape::kApi, 16);
  w.BeginArray();
  for (int i = 0; i < 20; ++i) w.String("<" + std::to_string(i) + ">");
  EXPECT_TRUE(rec.Started());  // the first full buffer went out already
  w.EndArray();
  ASSERT_TRUE(w.Flush().ok());
  // The test sets no status; the recorder's first Write made it 200.
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body().substr(0, 12), R"(["<0>","<1>")");
  EXPECT_EQ(rec.body().back(), ']');
}

// A client that went away after the first write.
class ClosedAfterFirstWrite : public ResponseRecorder {
 public:
  Error Write(std::string_view data) override {
    if (++writes_ > 1) return errors::New("client closed the connection");
    return ResponseRecorder::Write(data);
  }

 private:
  int writes_ = 0;
};

TEST(ResponseSinkTest, ReturnsTheResponseWritersFailure) {
  ClosedAfterFirstWrite rec;
  ResponseSink sink(rec);
  lib::json::StreamWriter w(sink, lib::json::Escape::kApi, 16);
  w.BeginArray();
  for (int i = 0; i < 100; ++i) w.Number(std::to_string(i));
  w.EndArray();
  EXPECT_EQ(w.Flush().Message(), "client closed the connection");
  // The whole array would take 291 bytes (190 digits, 99 commas, 2 brackets); a body under 32
  // shows that only the first write was recorded.
  EXPECT_LT(rec.body().size(), 32u);
}

}  // namespace
}  // namespace lib::http
