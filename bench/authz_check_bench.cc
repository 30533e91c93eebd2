// Check on a principal's 20 permissions with the expression cache warm: the
// granting permission last (every rule parsed and tried), and none
// granting. The baseline, measured in the same run, matches the same 20
// rules' expressions compiled once beforehand: the cost Check adds is
// parsing the permission strings and the cache lookups on every call.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/tavrin/identity/authz/authz.h"

namespace {

namespace authz = lib::tavrin::identity::authz;

std::vector<std::string> permissions() {
  std::vector<std::string> out;
  for (int i = 0; i < 19; ++i) out.push_back("acme:ambry.collection" + std::to_string(i) + "*:ambry.records.*");
  out.push_back("acme:ambry.orders.*:ambry.records.read");
  return out;
}

void BM_CheckLastGrants(benchmark::State& state) {
  const auto perms = permissions();
  lib::Context ctx;
  (void)authz::Check(ctx, "ambry.records.read", "acme:ambry.orders.eu", perms);
  for (auto _ : state) {
    lib::Error e = authz::Check(ctx, "ambry.records.read", "acme:ambry.orders.eu", perms);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CheckLastGrants);

void BM_CheckNoneGrants(benchmark::State& state) {
  const auto perms = permissions();
  lib::Context ctx;
  (void)authz::Check(ctx, "ambry.records.read", "acme:ambry.invoices", perms);
  for (auto _ : state) {
    lib::Error e = authz::Check(ctx, "ambry.records.read", "acme:ambry.invoices", perms);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CheckNoneGrants);

void BM_BaselinePrecompiledMatch(benchmark::State& state) {
  struct Rule {
    std::unique_ptr<RE2> path, scope;
  };
  std::vector<Rule> rules;
  for (int i = 0; i < 19; ++i) {
    rules.push_back({std::make_unique<RE2>("^ambry\\.collection" + std::to_string(i) + ".*$"),
                     std::make_unique<RE2>("^ambry\\.records\\..*$")});
  }
  rules.push_back({std::make_unique<RE2>("^ambry\\.orders\\..*$"), std::make_unique<RE2>("^ambry\\.records\\.read$")});
  RE2 scope_grammar(std::string(authz::kScopePattern));
  RE2 path_grammar(std::string(authz::kResourcePathPattern));
  for (auto _ : state) {
    bool granted = RE2::PartialMatch("ambry.records.read", scope_grammar) &&
                   RE2::PartialMatch("ambry.orders.eu", path_grammar);
    for (const Rule& r : rules) {
      if (RE2::PartialMatch("ambry.orders.eu", *r.path) && RE2::PartialMatch("ambry.records.read", *r.scope)) {
        granted = true;
        break;
      }
    }
    benchmark::DoNotOptimize(granted);
  }
}
BENCHMARK(BM_BaselinePrecompiledMatch);

}  // namespace
