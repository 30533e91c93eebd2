// Parse and write speed of lib::json on a small (~1 KB) and a large (~1 MB)
// document, against two baselines measured in the same run: copying the
// text, and simdjson's own DOM parse (which keeps no exact numbers). Each
// document comes in two kinds: number-heavy records (long decimals and an
// exponent out of double's range, simdjson's slow path) and plain ~1 KB
// records (a key, small numbers and a long text), as most stored documents are.
// Also an answer of 1,000 raw records streamed through the streaming writer,
// against building the same text into one string, and the raw-text checks
// (compacting a document, splitting the records' documents into members),
// and a 10,000-record request body parsed as it arrives against the body
// gathered into one text first, with the heap each holds at its peak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ambry/record.h"
#include "lib/json/raw_json.h"
#include "lib/json/stream_parser.h"
#include "lib/json/stream_writer.h"
#include "lib/json/value.h"

namespace {

using lib::json::Array;
using lib::json::Escape;
using lib::json::Object;
using lib::json::Value;

// Deterministic pseudo-random numbers (xorshift64).
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15u;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// One record of a typical shape: names, numbers of every spelling, nested
// members and text with characters that need escaping.
Value Record(Rng& rng, int i) {
  static const char* kWords[] = {"alpha", "beta", "<gamma>", "delta & co", "caf\xC3\xA9", "line\nbreak",
                                 "quote\"d", "\xE2\x82\xAC" "42", "tab\there", "plain text value"};
  auto word = [&] { return kWords[rng.Next() % 10]; };
  return Object{
      {"_id", "5f1b2c3d4e5f6a7b8c9d" + std::to_string(1000 + i)},
      {"name", std::string(word()) + " " + word()},
      {"count", static_cast<int64_t>(rng.Next() % 100000)},
      {"price", Value::FromNumberText(std::to_string(rng.Next() % 10000) + "." + std::to_string(rng.Next() % 100))},
      {"big", Value::FromNumberText("12345678901234567890.12345678901234567890")},
      {"tiny", Value::FromNumberText("1e-400")},
      {"active", rng.Next() % 2 == 0},
      {"note", nullptr},
      {"tags", Array{word(), word(), word()}},
      {"location", Object{{"lat", Value(static_cast<double>(rng.Next() % 18000) / 100 - 90)},
                          {"lon", Value(static_cast<double>(rng.Next() % 36000) / 100 - 180)}}},
  };
}

// A plain record of about 1 KB: a key, small numbers, a flag and a long
// text of letters and digits.
Value PlainRecord(Rng& rng, int i) {
  std::string text;
  while (text.size() < 900) text += std::to_string(rng.Next()) + "abcdefghij";
  text.resize(900);
  return Object{
      {"_key", "k" + std::to_string(i)},
      {"n", static_cast<int64_t>(i)},
      {"score", Value(static_cast<double>(rng.Next() % 100000) / 100)},
      {"active", rng.Next() % 2 == 0},
      {"owner", "user" + std::to_string(rng.Next() % 1000)},
      {"text", text},
  };
}

// An array of records of one kind, about target bytes long.
std::string Document(size_t target, bool plain) {
  Rng rng;
  std::string text = "[";
  for (int i = 0; text.size() < target; ++i) {
    if (i > 0) text.push_back(',');
    lib::json::Write(text, plain ? PlainRecord(rng, i) : Record(rng, i));
  }
  text.push_back(']');
  return text;
}

// Argument 0: 1 for the ~1 KB document, 2 for the ~1 MB one; argument 1:
// 0 for number-heavy records, 1 for plain ones.
const std::string& Doc(const benchmark::State& state) {
  static const std::string docs[2][2] = {{Document(1 << 10, false), Document(1 << 10, true)},
                                         {Document(1 << 20, false), Document(1 << 20, true)}};
  const bool large = state.range(0) == 2;
  const bool plain = state.range(1) == 1;
  return docs[large][plain];
}

void Label(benchmark::State& state) { state.SetLabel(state.range(1) == 1 ? "plain" : "number-heavy"); }

void BM_Parse(benchmark::State& state) {
  const std::string& text = Doc(state);
  Label(state);
  for (auto _ : state) {
    auto v = lib::json::Parse(text);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_Write(benchmark::State& state, Escape mode) {
  const std::string& text = Doc(state);
  Label(state);
  const Value v = *lib::json::Parse(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    lib::json::Write(out, v, mode);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_WriteApi(benchmark::State& state) { BM_Write(state, Escape::kApi); }
void BM_WriteRecord(benchmark::State& state) { BM_Write(state, Escape::kRecord); }

// Baseline: copying the text into a reused buffer.
void BM_BaselineCopy(benchmark::State& state) {
  const std::string& text = Doc(state);
  Label(state);
  std::string out;
  for (auto _ : state) {
    out.assign(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Baseline: simdjson's DOM parse with a reused parser.
void BM_BaselineSimdjsonDom(benchmark::State& state) {
  const std::string& text = Doc(state);
  Label(state);
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// An insert body of 10,000 plain records (about 1 KB each).
const std::string& InsertBody() {
  static const std::string body = [] {
    Rng rng;
    std::string text = "[";
    for (int i = 0; i < 10000; ++i) {
      if (i > 0) text.push_back(',');
      lib::json::Write(text, PlainRecord(rng, i));
    }
    text.push_back(']');
    return text;
  }();
  return body;
}

// Heap bytes in use in the process (glibc).
int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// The body arriving in 4 KiB pieces, as the request body's buffer hands it
// out: gathered into one text and then parsed (argument 0, as the body
// consumer did), or fed to the stream parser piece by piece (argument 1).
// peak_heap_bytes: the most heap held beyond the body's own bytes, sampled
// after each piece and with the value complete.
void BM_InsertBody(benchmark::State& state) {
  const std::string& body = InsertBody();
  const bool streamed = state.range(0) == 1;
  state.SetLabel(streamed ? "streamed" : "gathered");
  constexpr size_t kPiece = 4096;
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = HeapInUse();
    auto sample = [&] { peak = std::max(peak, HeapInUse() - before); };
    if (streamed) {
      lib::json::StreamParser parser(lib::json::StreamParser::Mode::kFirstValue);
      for (size_t at = 0; at < body.size() && !parser.done(); at += kPiece) {
        parser.Feed(std::string_view(body).substr(at, kPiece));
        sample();
      }
      lib::Result<Value> v = parser.Finish();
      if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
      sample();
      benchmark::DoNotOptimize(v);
    } else {
      std::string text;
      for (size_t at = 0; at < body.size(); at += kPiece) {
        text.append(std::string_view(body).substr(at, kPiece));
        sample();
      }
      lib::Result<Value> v = lib::json::Parse(text);
      if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
      sample();
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

// 1,000 records as a read gives them: stored document text plus owner and key.
const std::vector<ambry::Record>& Records() {
  static const std::vector<ambry::Record> records = [] {
    Rng rng;
    std::vector<ambry::Record> out;
    for (int i = 0; i < 1000; ++i) {
      ambry::Record r = ambry::newRecord(2);
      std::string doc;
      lib::json::Write(doc, Record(rng, i), Escape::kRecord);
      r.SetRawDoc(std::move(doc));
      r.Add("_user", "\"user" + std::to_string(i % 10) + "\"");
      r.Add("_key", "\"key" + std::to_string(i) + "\"");
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

// Stands for the response writer: takes the bytes and keeps none.
class DiscardSink : public lib::json::Sink {
 public:
  lib::Error Write(std::string_view data) override {
    bytes += data.size();
    largest = std::max(largest, data.size());
    benchmark::DoNotOptimize(data.data());
    return lib::Error();
  }
  size_t bytes = 0;
  size_t largest = 0;
};

// The answer streamed: at most one buffer of it is held.
void BM_RecordsStreamed(benchmark::State& state) {
  const std::vector<ambry::Record>& records = Records();
  DiscardSink sink;
  for (auto _ : state) {
    lib::json::StreamWriter w(sink);
    w.BeginArray();
    for (const ambry::Record& r : records) {
      if (r.WriteJSON(w)) state.SkipWithError("record write failed");
    }
    w.EndArray();
    if (w.Flush()) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
  state.counters["answer_bytes"] = static_cast<double>(sink.bytes / state.iterations());
  state.counters["held_bytes"] = static_cast<double>(sink.largest);
}

// Baseline: the whole answer built into one string before it is sent; a new
// string per answer (argument 0), or one reused string, which shows the cost
// of the writer alone (argument 1).
void BM_RecordsIntoString(benchmark::State& state) {
  const std::vector<ambry::Record>& records = Records();
  size_t bytes = 0;
  size_t held = 0;
  std::string reused;
  for (auto _ : state) {
    std::string fresh;
    std::string& out = state.range(0) == 1 ? reused : fresh;
    out.clear();
    lib::json::StreamWriter w(out);
    w.BeginArray();
    for (const ambry::Record& r : records) {
      if (r.WriteJSON(w)) state.SkipWithError("record write failed");
    }
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
    held = out.capacity();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["answer_bytes"] = static_cast<double>(bytes / state.iterations());
  state.counters["held_bytes"] = static_cast<double>(held);
}

// A document checked and compacted in record mode into a reused buffer.
void BM_Compact(benchmark::State& state) {
  const std::string& text = Doc(state);
  Label(state);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (lib::json::Compact(out, text, Escape::kRecord)) state.SkipWithError("compact failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The stored documents of 1,000 records split into their members.
void BM_SplitRecords(benchmark::State& state) {
  const std::vector<ambry::Record>& records = Records();
  std::vector<lib::json::RawMember> members;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const ambry::Record& r : records) {
      if (lib::json::SplitObject(r.RawDoc, members)) state.SkipWithError("split failed");
      benchmark::DoNotOptimize(members.data());
      bytes += r.RawDoc.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_RecordsStreamed);
BENCHMARK(BM_RecordsIntoString)->Arg(0)->Arg(1);

// size: 1 for the ~1 KB document, 2 for the ~1 MB one; plain: 0 for
// number-heavy records, 1 for plain ones.
#define DOCUMENTS ArgsProduct({{1, 2}, {0, 1}})->ArgNames({"size", "plain"})
BENCHMARK(BM_Parse)->DOCUMENTS;
BENCHMARK(BM_InsertBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->DOCUMENTS;
BENCHMARK(BM_SplitRecords);
BENCHMARK(BM_WriteApi)->DOCUMENTS;
BENCHMARK(BM_WriteRecord)->DOCUMENTS;
BENCHMARK(BM_BaselineCopy)->DOCUMENTS;
BENCHMARK(BM_BaselineSimdjsonDom)->DOCUMENTS;

}  // namespace
