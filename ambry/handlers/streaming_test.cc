// Large answers over TLS through the server core: memory stays flat while a
// million records stream, plain and compressed, and a client that leaves
// early stops the query on the database.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "ambry/handlers/handler_fixture_test.h"
#include "lib/http/server/server.h"
#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace ambry::handlers {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kRows = 1000000;
// The sanitizer's allocator keeps freed blocks and its own bookkeeping, so
// the bound speaks of the plain build only; the stream is checked in both.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresOwnMemory = false;
#else
constexpr bool kMeasuresOwnMemory = true;
#endif
constexpr size_t kMiB = 1024 * 1024;

// The peak resident set of this process, from the kernel.
size_t PeakResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class MillionRowsTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    cfg::Db.MaxOpenConns = 1;  // a connection not given back would stall the next query
    HandlerTest::SetUp();
    tenant_ = newTenant("s");
    createCollection(tenant_, "c1");
    const std::string sql = "INSERT INTO tenant." + QuoteIdentifier(HashedCollectionName("c1")) +
                            " (_user, _key, _doc) SELECT 'nobody', 'k' || lpad(i::text, 7, '0'), "
                            "jsonb_build_object('v', i, 'f', repeat('x', 100)) FROM generate_series(1, " +
                            std::to_string(kRows) + ") AS i";
    lib::Error err = exec(tenant_, lib::sql::sqlx::NewCommand("seed", sql));
    ASSERT_TRUE(err.ok()) << err.Message();
    lib::http::server::Settings s;
    s.certificate_file = certs_.server_cert();
    s.key_file = certs_.server_key();
    s.ca_file = certs_.ca_file();
    s.io_threads = 2;
    s.workers = 1;  // a worker not freed would stall the next request
    server_ = std::make_unique<lib::http::server::Server>(s, driver_->Handler());
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown();
    server_.reset();
    HandlerTest::TearDown();
  }
  std::string queryPath() const {
    return "/" + tenant_ + "/ambry/v1beta1/collections/c1/query?maxRowsPerQuery=0&maxSizePerResultMb=0";
  }
  // Active statements of the tenant's database reading the collection.
  int64_t runningQueries() {
    int64_t n = -1;
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND state = 'active' AND "
                            "query LIKE '%' || $2 || '%' AND pid <> pg_backend_pid()";
    lib::Error err = DB(tenant_, Write)
                         ->SelectOne(lib::Context(),
                                     lib::sql::sqlx::NewCommand("active", sql, tenant_, HashedCollectionName("c1")), n);
    EXPECT_TRUE(err.ok()) << err.Message();
    return n;
  }

  ambry::testing::TlsCerts certs_;
  std::unique_ptr<lib::http::server::Server> server_;
  std::string tenant_;
};

// Runs in a process of its own (started by the test below), so that its peak
// resident set is the streaming's alone.
TEST_F(MillionRowsTest, DISABLED_StreamsInFlatMemory) {
  const char* mode = std::getenv("AMBRY_STREAM_MODE");
  const bool gzip = mode != nullptr && std::string(mode) == "gzip";
  ambry::testing::Curl curl(certs_, server_->Port());
  ambry::testing::CurlRequest req;
  req.path = queryPath();
  req.timeout = 600s;
  if (gzip) req.headers.push_back("Accept-Encoding: gzip");
  size_t bytes = 0;
  int64_t keys = 0;
  std::string tail;  // a "_key" may be cut between two pieces
  req.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    std::string text = tail + std::string(piece);
    for (size_t at = text.find("\"_key\""); at != std::string::npos; at = text.find("\"_key\"", at + 1)) ++keys;
    tail = text.size() > 5 ? text.substr(text.size() - 5) : text;
    return true;
  };
  const ambry::testing::CurlResponse r = curl.Do(req);
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  if (gzip) {
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  } else {
    EXPECT_EQ(keys, kRows);
  }
  const size_t peak = PeakResidentBytes();
  std::printf("streamed %zu bytes (%s), peak resident set %zu KiB\n", bytes, gzip ? "gzip" : "plain", peak / 1024);
  if (kMeasuresOwnMemory) {
    EXPECT_LT(peak, 96 * kMiB);
  }
}

TEST(StreamingMemoryTest, MillionRowsStayUnder96MiBPlainAndGzip) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const char* mode : {"plain", "gzip"}) {
    const std::string cmd = std::string("AMBRY_STREAM_MODE=") + mode + " '" + self +
                            "' --gtest_also_run_disabled_tests "
                            "--gtest_filter=MillionRowsTest.DISABLED_StreamsInFlatMemory 2>&1";
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, child)) out.append(buf, n);
    const int status = pclose(child);
    EXPECT_EQ(status, 0) << mode << "\n" << out;
    const size_t line = out.find("streamed ");
    ASSERT_NE(line, std::string::npos) << out;
    std::printf("%s", out.substr(line, out.find('\n', line) - line + 1).c_str());
  }
}

TEST_F(MillionRowsTest, ClientLeavingAfterOneMiBStopsTheQuery) {
  ambry::testing::Curl curl(certs_, server_->Port());
  ambry::testing::CurlRequest req;
  req.path = queryPath();
  size_t bytes = 0;
  req.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    return bytes < kMiB;
  };
  const ambry::testing::CurlResponse r = curl.Do(req);
  EXPECT_NE(r.code, 0);  // the client ended the transfer
  const auto left = std::chrono::steady_clock::now();
  int64_t running = runningQueries();
  while (running != 0 && std::chrono::steady_clock::now() - left < 2s) {
    std::this_thread::sleep_for(20ms);
    running = runningQueries();
  }
  EXPECT_EQ(running, 0) << "the query still runs 2 s after the client left";
  // The worker and the pool's one connection serve the next request.
  ambry::testing::Curl next(certs_, server_->Port());
  const ambry::testing::CurlResponse again =
      next.Get("/" + tenant_ + "/ambry/v1beta1/collections/c1/records/k0000001");
  EXPECT_EQ(again.status, 200) << again.error;
}

}  // namespace
}  // namespace ambry::handlers
