// Translation speed of ParseWhere on a small, a typical and a 1,000-member
// "$in" query, in the plain forms and under multi-value matching with
// JSONPath unfolding. The baseline, measured in the same run, is writing the
// same query document back as JSON text: one pass over the same members.
#include <benchmark/benchmark.h>

#include <string>

#include "ambry/query/statement.h"
#include "lib/json/value.h"

namespace {

namespace json = lib::json;

constexpr const char* kSmall = R"j({"_user": "u1", "status": "active"})j";
constexpr const char* kTypical = R"j({
  "_user": "u1",
  "status": {"$in": ["active", "pending"]},
  "age": {"$gte": 18, "$lt": 65},
  "address.city": "Lisbon",
  "time": {"$gt": 1700000000},
  "$or": [{"name": {"$regex": "^jo", "$options": "i"}}, {"tags": "vip"}, {"score": null}],
  "deleted": {"$ne": true}
})j";

json::Value largeIn() {
  json::Array values;
  values.reserve(1000);
  for (int i = 0; i < 1000; ++i) values.emplace_back("key-" + std::to_string(i));
  return json::Object{{"_user", "u1"}, {"ref", json::Object{{"$in", std::move(values)}}}};
}

json::Value parsed(const char* text) {
  auto v = json::Parse(text);
  if (!v) std::abort();
  return *v;
}

const json::Value& query(int which) {
  static const json::Value small = parsed(kSmall);
  static const json::Value typical = parsed(kTypical);
  static const json::Value large = largeIn();
  return which == 0 ? small : which == 1 ? typical : large;
}

void BM_ParseWhere(benchmark::State& state) {
  const json::Value& q = query(static_cast<int>(state.range(0)));
  const bool multiValue = state.range(1) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    ambry::Statement s("select");
    ambry::TranslationSwitches sw;
    sw.UseJsonpathToUnfoldArrays = multiValue;
    s.setSwitches(sw);
    s.EnableArrayPathFiltering("app", "table", multiValue);
    if (multiValue) s.setJsonContainmentOp();
    s.Cmd = "SELECT _key FROM \"app\".\"table\"";
    if (s.ParseWhere(q)) state.SkipWithError("translation failed");
    bytes = s.Cmd.size();
    benchmark::DoNotOptimize(s.Cmd.data());
    benchmark::DoNotOptimize(s.Args.data());
  }
  state.counters["sql_bytes"] = static_cast<double>(bytes);
}

void BM_SerializeQueryBaseline(benchmark::State& state) {
  const json::Value& q = query(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out = json::Serialize(q);
    benchmark::DoNotOptimize(out.data());
  }
}

// range(0): 0 small, 1 typical, 2 the 1,000-member $in; range(1): multi-value.
BENCHMARK(BM_ParseWhere)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"query", "multiValue"});
BENCHMARK(BM_SerializeQueryBaseline)->DenseRange(0, 2)->ArgName("query");

}  // namespace
