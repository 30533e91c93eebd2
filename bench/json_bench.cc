// Parse and write speed of lib::json on a small (~1 KB) and a large (~1 MB)
// document, against two baselines measured in the same run: copying the
// text, and simdjson's own DOM parse (which keeps no exact numbers).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <string>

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

// An array of records, about target bytes long.
std::string Document(size_t target) {
  Rng rng;
  std::string text = "[";
  for (int i = 0; text.size() < target; ++i) {
    if (i > 0) text.push_back(',');
    lib::json::Write(text, Record(rng, i));
  }
  text.push_back(']');
  return text;
}

const std::string& Doc(int64_t size) {
  static const std::string small = Document(1 << 10);
  static const std::string large = Document(1 << 20);
  return size == 1 ? small : large;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Doc(state.range(0));
  for (auto _ : state) {
    auto v = lib::json::Parse(text);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_Write(benchmark::State& state, Escape mode) {
  const std::string& text = Doc(state.range(0));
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
  const std::string& text = Doc(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.assign(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Baseline: simdjson's DOM parse with a reused parser.
void BM_BaselineSimdjsonDom(benchmark::State& state) {
  const std::string& text = Doc(state.range(0));
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Argument 1 is the ~1 KB document, 2 the ~1 MB one.
BENCHMARK(BM_Parse)->Arg(1)->Arg(2);
BENCHMARK(BM_WriteApi)->Arg(1)->Arg(2);
BENCHMARK(BM_WriteRecord)->Arg(1)->Arg(2);
BENCHMARK(BM_BaselineCopy)->Arg(1)->Arg(2);
BENCHMARK(BM_BaselineSimdjsonDom)->Arg(1)->Arg(2);

}  // namespace
