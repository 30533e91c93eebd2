/*
 * Checks the lookup and snapshot responders against an in-memory response recorder, comparing
 * exact bodies, statuses, log lines and abort flags. Failures come from two fakes: a writer that
 * refuses data beyond a limit and a body reader that serves small pieces and can fail at its end.
 * The lookup fixture sends log output to a string stream, where the profile lines are searched.
 */
#include "ambry/handlers/streaming_responders.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ambry/lookup_profile.h"
#include "lib/observability/logging/context.h"
#include <openssl/evp.h>

namespace ambry::handlers {
namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;

RecordPtr record(std::string doc) {
  auto r = std::make_shared<Record>();
  r->SetRawDoc(std::move(doc));
  return r;
}

// Without err, a failure fails the test; with it, the caller judges the error and still gets
// whatever body was written.
std::string streamed(const LookupPayload& p, lib::Error* err = nullptr) {
  lib::http::ResponseRecorder w;
  lib::Error e = streamLookupJSON(w, p);
  if (err != nullptr) *err = e;
  else EXPECT_FALSE(e) << e.Message();
  return w.body();
}

TEST(StreamLookupJSON, WritesRecordsRawAndOtherValuesEscaped) {
  // The raw document is copied as the database gave it, "<" included.
  LookupRows rows{record(R"({"_key":"a","t":"<b>"})"), json::Value("x<y&z>"), json::Value(int64_t(3))};
  EXPECT_EQ(streamed(rows), "[{\"_key\":\"a\",\"t\":\"<b>\"},\"x\\u003cy\\u0026z\\u003e\",3]\n");
  EXPECT_EQ(streamed(LookupRows{}), "[]\n");
  // A plain JSON list takes the other branch of the payload variant and must be escaped the same
  // way.
  EXPECT_EQ(streamed(json::Value(json::Array{json::Value("<")})), "[\"\\u003c\"]\n");
}

TEST(StreamLookupJSON, RefusesAPayloadThatIsNotAList) {
  lib::Error err;
  // The empty body shows that the type is checked before the opening bracket is written.
  EXPECT_EQ(streamed(json::Value(json::Object{}), &err), "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("object"), std::string::npos) << err.Message();
}

// Fails every write after the first n bytes.
class FailingWriter : public lib::http::ResponseRecorder {
 public:
  explicit FailingWriter(size_t n) : n_(n) {}
  lib::Error Write(std::string_view data) override {
    // A write that would cross the limit is refused whole, so the body never holds part of one.
    if (body().size() + data.size() > n_) return lib::errors::New("broken pipe");
    return ResponseRecorder::Write(data);
  }

 private:
  size_t n_;
};

TEST(StreamLookupJSON, LargeAnswersGoOutInBufferSizedWritesAndStopAtTheFirstFailure) {
  LookupRows rows;
  // Each record is 208 bytes, so the list is 418002 bytes with commas, brackets and line feed,
  // well over the 262144 the writer accepts.
  for (int i = 0; i < 2000; ++i) rows.emplace_back(record(R"({"f":")" + std::string(200, 'x') + "\"}"));
  FailingWriter w(kLookupStreamBufferSize * 2);
  lib::Error err = streamLookupJSON(w, rows);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "broken pipe");
  EXPECT_LE(w.body().size(), kLookupStreamBufferSize * 2);
  EXPECT_GT(w.body().size(), kLookupStreamBufferSize / 2);  // written in full buffers, not one at the end
}

class InstrumentedLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = logging::NewContext(lib::Context(), logging::NewWithOutput("t", out_)); }

  std::string run(bool streaming, bool profiling, lib::http::ResponseRecorder& w) {
    // Profiling has to be switched on in the context as well as in the responder's flag.
    lib::Context ctx = profiling ? WithInputLookupProfiling(ctx_) : ctx_;
    LookupRows rows{record(R"({"_key":"a"})"), record(R"({"_key":"b"})")};
    auto r = newInstrumentedLookupResponder(ctx, std::move(rows), "inputlookup", streaming, profiling, "cursor", 4);
    restapi::operations::JSONProducer producer;
    r->WriteResponse(w, producer);
    return w.body();
  }
  static int count(const std::string& s, std::string_view what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }

  // Declared before ctx_, so it is destroyed after the context whose logger writes to it.
  std::ostringstream out_;
  lib::Context ctx_;
};

TEST_F(InstrumentedLookupTest, BothModesWriteTheSameListAndProfileOnlyWhenAsked) {
  struct Case {
    bool streaming, profiling;
    std::string_view serialization;
  };
  for (const Case& c : {Case{true, false, ""}, Case{false, false, ""}, Case{true, true, "streaming"},
                        Case{false, true, "standard"}}) {
    SCOPED_TRACE(std::string(c.serialization) + (c.streaming ? " streaming" : " standard"));
    // Drops the lines of the previous case, since the counts below expect exactly one of each.
    out_.str("");
    lib::http::ResponseRecorder w;
    EXPECT_EQ(run(c.streaming, c.profiling, w), "[{\"_key\":\"a\"},{\"_key\":\"b\"}]\n");
    EXPECT_EQ(w.status(), 200);
    const std::string log = out_.str();
    if (!c.profiling) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(count(log, "\"response_produce\""), 1) << log;
    EXPECT_EQ(count(log, "\"response_write\""), 1) << log;
    EXPECT_NE(log.find(std::string("\"serialization_mode\":\"") + std::string(c.serialization) + "\""),
              std::string::npos)
        << log;
    // The count must match the whole body, line feed included: two 12-byte records, a comma, two
    // brackets and the line feed make 28.
    EXPECT_NE(log.find("\"bytes\":" + std::to_string(w.body().size())), std::string::npos) << log;
    EXPECT_NE(log.find("\"batch\":4"), std::string::npos) << log;
    EXPECT_NE(log.find("\"rows\":2"), std::string::npos) << log;
    EXPECT_NE(log.find("\"mode\":\"cursor\""), std::string::npos) << log;
  }
}

TEST_F(InstrumentedLookupTest, AFailedWriteAbortsTheAnswer) {
  // Three bytes are less than the 28-byte answer, so its write fails after the status was sent and
  // must surface as ProducerAbort.
  FailingWriter w(3);
  EXPECT_THROW(run(true, false, w), restapi::operations::ProducerAbort);
}

// A chunk stream that hands out at most step bytes per read, then fails
// when asked to.
class ChunkBody : public lib::http::BodyReader {
 public:
  ChunkBody(std::string data, size_t step, bool failAtEnd, int* closes)
      : data_(std::move(data)), step_(step), fail_(failAtEnd), closes_(closes) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    // The end is reported only once all data was handed out, either as a zero-length read or as
    // the error, so a failing body still delivers its bytes first.
    if (pos_ == data_.size()) {
      if (fail_) return lib::errors::New("connection reset by peer");
      return size_t(0);
    }
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  lib::Error Close() override {
    // Counts into the test's own variable, which stays readable after the responder that owns this
    // body is gone.
    ++*closes_;
    return lib::Error();
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  bool fail_;
  int* closes_;
};

// Checks the fixed JSON around the payload and returns what lies between; the last three bytes are
// the quote, the brace and the line feed.
std::string payloadOf(const std::string& body) {
  const std::string head = "{\"payloadBase64\":\"";
  EXPECT_EQ(body.rfind(head, 0), 0u) << body.substr(0, 40);
  EXPECT_EQ(body.substr(body.size() - 3), "\"}\n");
  return body.substr(head.size(), body.size() - head.size() - 3);
}

TEST(StreamingExportSnapshot, EncodesTheChunkWhileCopying) {
  struct Case {
    std::string data;
    size_t step;
    std::string want;  // empty: compare with the decoder
  };
  std::string big;
  // 7919 is odd, so the bytes run through all 256 values before repeating.
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i * 7919 % 256));
  // The read sizes split groups in different places. "abc" in reads of two leaves "ab" waiting for
  // "c"; "abcd" in reads of three leaves "d" for the padded end; 1001 is 333 groups and two bytes,
  // so the leftover changes from read to read.
  const std::vector<Case> cases = {
      {"", 1, ""}, {"a", 1, "YQ=="}, {"ab", 1, "YWI="}, {"abc", 2, "YWJj"}, {"abcd", 3, "YWJjZA=="},
      {big, 32768, ""}, {big, 1001, ""}, {big, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.data.size()) + " bytes in reads of " + std::to_string(c.step));
    int closes = 0;
    lib::http::ResponseRecorder w;
    ChunkBody body(c.data, c.step, false, &closes);
    ASSERT_FALSE(writeStreamingExportSnapshot(w, body));
    const std::string text = payloadOf(w.body());
    // An empty want is a real expectation only for empty data; for the big inputs it means OpenSSL
    // supplies the answer.
    if (!c.want.empty() || c.data.empty()) {
      EXPECT_EQ(text, c.want);
    } else {
      // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 100000 input bytes
      // need 133336 characters plus one. Its return value leaves the NUL out, so the resize
      // removes it.
      std::string want(4 * ((c.data.size() + 2) / 3) + 1, '\0');
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                    reinterpret_cast<const unsigned char*>(c.data.data()), int(c.data.size()));
      want.resize(size_t(n));
      EXPECT_TRUE(text == want);
    }
  }
}

TEST(StreamingExportSnapshot, AnswersJsonAndClosesTheBodyOnEveryWayOut) {
  std::ostringstream out;
  lib::Context ctx = logging::NewContext(lib::Context(), logging::NewWithOutput("t", out));
  restapi::operations::JSONProducer producer;
  {
    int closes = 0;
    lib::http::ResponseRecorder w;
    auto r = newStreamingExportSnapshotOK(ctx, std::make_unique<ChunkBody>("hi", 1, false, &closes));
    r->WriteResponse(w, producer);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"payloadBase64\":\"aGk=\"}\n");
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(w.aborted());
  }
  {
    // A read failing after the status: logged, the padding still written,
    // the connection cut rather than ended cleanly.
    int closes = 0;
    lib::http::ResponseRecorder w;
    auto r = newStreamingExportSnapshotOK(ctx, std::make_unique<ChunkBody>("hi", 1, true, &closes));
    r->WriteResponse(w, producer);
    EXPECT_EQ(w.status(), 200);
    // Both bytes arrive before the read fails, so the encoded text is complete, but the closing
    // quote and brace must be absent.
    EXPECT_EQ(w.body(), "{\"payloadBase64\":\"aGk=");
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(w.aborted());
    EXPECT_NE(out.str().find("Failed to stream S3 bucket object"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("connection reset by peer"), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace ambry::handlers
