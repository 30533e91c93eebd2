// A cache hit of the Trova member-permissions read, which runs on every
// request of a Pellix user token: the request key, the cache look-up and
// the copy of 20 permission strings into the caller's list. The baseline,
// measured in the same run, is the bare response-cache look-up of the same
// key (hashing and the locked map find). Each runs with the logger at
// warning level (the cache's hit entry filtered out) and at info level
// into a discarding stream (the entry written).
#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/runtime.h"
#include "lib/tavrin/identity/trova/api_client.h"

namespace {

namespace trova = lib::tavrin::identity::trova;
namespace logging = lib::observability::logging;
using namespace std::chrono_literals;

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Fixture {
  NullBuffer buffer;
  std::ostream sink{&buffer};
  lib::runtime::Runtime rt;
  trova::RequestCache requests{rt};
  trova::apiClient api;
  std::string key;

  Fixture() {
    trova::clientConfig c;
    c.Scheme = "https";
    c.Host = "trova.example";
    c.Port = "443";
    c.Token = std::string(900, 't');  // about the size of a signed user token
    c.Tenant = "acme";
    c.Requests = &requests;
    c.HttpClient = nullptr;
    api = trova::newAPIClient(std::move(c));
    std::vector<std::string> perms;
    for (int i = 0; i < 20; ++i) perms.push_back("acme:ambry.collection" + std::to_string(i) + ".*:ambry.records.*");
    key = trova::trovaRequestKey(api.Token, *api.RequestURL("/identity/v2beta1/members/%s/permissions", {"alice"}),
                                 nullptr);
    requests.Answers().Set(lib::Context(), key, trova::MarshalJSON(perms), 24h);
  }

  lib::Context context(logging::Level level) {
    logging::Logger log = logging::NewWithOutput("bench", sink);
    log.SetLevel(level);
    return logging::NewContext(lib::Context(), log);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ListMemberPermissionsHit(benchmark::State& state) {
  Fixture& f = fixture();
  lib::Context ctx = f.context(state.range(0) ? logging::InfoLevel : logging::WarnLevel);
  for (auto _ : state) {
    auto got = f.api.ListMemberPermissions(ctx, "alice");
    if (!got.ok() || got->Items.size() != 20) state.SkipWithError("not a hit");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ListMemberPermissionsHit)->Arg(0)->Arg(1)->ThreadRange(1, 4);

void BM_ResponseCacheGetBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  lib::Context ctx = f.context(state.range(0) ? logging::InfoLevel : logging::WarnLevel);
  for (auto _ : state) {
    auto hit = f.requests.Answers().Get(ctx, f.key);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_ResponseCacheGetBaseline)->Arg(0)->Arg(1)->ThreadRange(1, 4);

}  // namespace
