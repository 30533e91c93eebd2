// Exports and lookups of a million records over TLS through the server
// core: each large answer runs in a process of its own with a bounded peak
// resident set; a page export whose client leaves stops its query, a cursor
// export whose client leaves keeps its cursor for the marker resume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "ambry/handlers/export_handlers.h"
#include "ambry/handlers/handler_fixture_test.h"
#include "ambry/handlers/lookup_handlers.h"
#include "lib/http/server/server.h"
#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace ambry::handlers {
namespace {

using namespace std::chrono_literals;

// Row i gets the key 'k' plus i padded to seven digits, so the keys run from k0000001 to k1000000,
// all eight characters long and in the same order as text and as numbers. The cursor modes rely on
// that width when they cut a marker out of an answer.
constexpr int64_t kRows = 1000000;
constexpr size_t kMiB = 1024 * 1024;

// VmHWM is the kernel's high-water mark for the whole life of the process, given in kB, hence the
// factor 1024. It never falls again, so one mode's peak would hide the next one's if they shared a
// process. The result is 0 when the line is absent.
size_t PeakResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Counts "_key" members across the pieces of an answer.
struct KeyCounter {
  int64_t keys = 0;
  size_t bytes = 0;
  // Holds the last five bytes seen. The pattern with its quotes is six bytes long, so a match
  // split between pieces, say "_k then ey", is completed by the next call, while five bytes can
  // never hold a full match and count it twice.
  std::string tail;
  std::string last;  // the last 200 bytes
  bool operator()(std::string_view piece) {
    bytes += piece.size();
    std::string text = tail + std::string(piece);
    for (size_t at = text.find("\"_key\""); at != std::string::npos; at = text.find("\"_key\"", at + 1)) ++keys;
    tail = text.size() > 5 ? text.substr(text.size() - 5) : text;
    last = (last + std::string(piece));
    // Trimmed on each call so that the counter stays small however long the answer is; the test
    // measures its own process, client side included.
    if (last.size() > 200) last = last.substr(last.size() - 200);
    return true;
  }
};

class MillionExportTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    // Assigned ahead of the base SetUp, so whatever that reads from the configuration already
    // finds 4.
    cfg::Db.MaxOpenConns = 4;
    HandlerTest::SetUp();
    // The tests reach the same registries through these members to check Size() and to call
    // CloseAll() while requests run.
    exports_.cursors = std::make_shared<ExportCursorRegistry>();
    lookups_.cursors = std::make_shared<InputLookupCursorRegistry>();
    namespace o = restapi::operations;
    // The installed handlers capture this and use the fixture's members, so the server has to be
    // shut down before those members go.
    driver_->Install<o::ExportCollection>(
        [this](o::ExportCollectionParams p) { return ExportCollectionHandler(services_, std::move(p)); });
    driver_->Install<o::ExportCollectionCursor>([this](o::ExportCollectionCursorParams p) {
      return ExportCollectionCursorHandler(services_, exports_, std::move(p));
    });
    driver_->Install<o::InputLookup>(
        [this](o::InputLookupParams p) { return InputLookupHandler(services_, std::move(p)); });
    driver_->Install<o::Lookup>([this](o::LookupParams p) { return LookupHandler(services_, std::move(p)); });
    driver_->Install<o::InputLookupCursor>([this](o::InputLookupCursorParams p) {
      return InputLookupCursorHandler(services_, lookups_, std::move(p));
    });
    tenant_ = newTenant("m");
    createCollection(tenant_, "c1");
    // Row 3, for example, becomes _key k0000003 with g = 3 and f = 100 times x. The modulus
    // spreads g evenly over 0 to 4, which gives 200000 rows per value.
    const std::string sql = "INSERT INTO tenant." + QuoteIdentifier(HashedCollectionName("c1")) +
                            " (_user, _key, _doc) SELECT 'nobody', 'k' || lpad(i::text, 7, '0'), "
                            "jsonb_build_object('g', i % 5, 'f', repeat('x', 100)) FROM generate_series(1, " +
                            std::to_string(kRows) + ") AS i";
    lib::Error err = exec(tenant_, lib::sql::sqlx::NewCommand("seed", sql));
    // A failure here leaves SetUp before server_ is set; gtest still calls TearDown, which is why
    // that tests the pointer.
    ASSERT_TRUE(err.ok()) << err.Message();
    lib::http::server::Settings s;
    s.certificate_file = certs_.server_cert();
    s.key_file = certs_.server_key();
    s.ca_file = certs_.ca_file();
    s.io_threads = 2;
    s.workers = 2;
    server_ = std::make_unique<lib::http::server::Server>(s, driver_->Handler());
    ASSERT_FALSE(server_->Start());
  }
  // The server stops first so that no request is using a cursor when the registries close, and the
  // cursors close before the base class tears down the databases under them.
  void TearDown() override {
    if (server_) (void)server_->Shutdown();
    server_.reset();
    exports_.cursors->CloseAll();
    lookups_.cursors->CloseAll();
    HandlerTest::TearDown();
  }
  std::string internal(std::string_view rest) const {
    return "/" + tenant_ + "/ambry/v1beta1/internal/collections/c1" + std::string(rest);
  }
  // Counts the other backends that are executing a statement naming the collection's table. The
  // count starts at -1 so that a failed SELECT is not taken for "nothing runs", and the session
  // asking is left out because it is active itself.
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

  // The LIKE pattern also takes in aborted transactions. For an idle backend pg_stat_activity
  // shows its last statement, so a connection that stopped right after a FETCH counts too, until
  // another statement has followed it.
  int64_t openTransactions() {
    int64_t n = -1;
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                            "(state LIKE 'idle in transaction%' OR query LIKE '%FETCH%') AND pid <> pg_backend_pid()";
    lib::Error err =
        DB(tenant_, Write)->SelectOne(lib::Context(), lib::sql::sqlx::NewCommand("open", sql, tenant_), n);
    EXPECT_TRUE(err.ok()) << err.Message();
    return n;
  }

  ambry::testing::TlsCerts certs_;
  std::unique_ptr<lib::http::server::Server> server_;
  ExportServices exports_;
  LookupServices lookups_;
  std::string tenant_;
};

// Started by the test below, once per mode.
TEST_F(MillionExportTest, DISABLED_StreamsInBoundedMemory) {
  // The DISABLED_ prefix keeps this out of a plain run. Without the variable the mode is empty and
  // ends in the FAIL branch.
  const std::string mode = std::getenv("AMBRY_EXPORT_MODE") ? std::getenv("AMBRY_EXPORT_MODE") : "";
  ambry::testing::Curl curl(certs_, server_->Port());
  int64_t want = kRows;
  KeyCounter total;
  // Each piece goes to two counters, total for the whole run and page for this answer, and is then
  // dropped. Keeping the body would charge the client's copy to the measured peak.
  auto fetch = [&](ambry::testing::CurlRequest req) {
    req.timeout = 600s;
    KeyCounter page;
    req.on_data = [&](std::string_view piece) {
      total(piece);
      return page(piece);
    };
    const ambry::testing::CurlResponse r = curl.Do(req);
    EXPECT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 200) << page.last;
    return page;
  };
  ambry::testing::CurlRequest req;
  if (mode == "page") {
    // The store caps the byte budget at 64 MB: the page ends there.
    req.path = internal("/export?count=1000000&batchsize=1024");
    fetch(req);
    EXPECT_GT(total.bytes, 60 * kMiB);
    EXPECT_GT(total.keys, kRows / 3);
    // The byte budget ends the page, so the number of records is not known beforehand. The two
    // bounds above carry the check in this mode.
    want = total.keys;
  } else if (mode == "cursor" || mode == "cursor_large_pages") {
    // Large pages: 64 MB, the store's cap, of up to a million records.
    const std::string size = mode == "cursor" ? "" : "&batchSize=64&count=1000000";
    std::string marker;
    // The first request has no marker; each later one resumes after the last key of the page
    // before. A page without keys ends the loop, and so does a failed check, which could otherwise
    // repeat forever.
    for (;;) {
      req.path = internal("/cursor_export?cursorId=m" + size + marker);
      KeyCounter page = fetch(req);
      if (page.keys == 0 || ::testing::Test::HasFailure()) break;
      const size_t at = page.last.rfind("\"_key\":\"");
      ASSERT_NE(at, std::string::npos);
      // The searched text "_key":" is eight characters and the key another eight, so from
      // "_key":"k0000003" this takes k0000003.
      const std::string key = page.last.substr(at + 8, 8);
      marker = "&lastUser=nobody&lastKey=" + key;
    }
  } else if (mode == "inputlookup") {
    req.path = "/" + tenant_ + "/ambry/v1beta1/inputlookups/c1/records?lookup=l";
    fetch(req);
  } else if (mode == "lookup") {
    // Only rows with g = 3 match: 3, 8, 13 and so on, one in five, or 200000.
    want = kRows / 5;
    req.method = "POST";
    req.path = "/" + tenant_ + "/ambry/v1beta1/lookups/c1/lookup";
    req.headers.push_back("Content-Type: application/json");
    req.body = R"({"name":"n","sid":"s","lookupFields":["g"],"lookupValues":[[3]],"outputFields":["_key","f"]})";
    fetch(req);
  } else {
    FAIL() << "unknown mode " << mode;
  }
  // Over the cursor pages a skipped record makes the sum too small and a repeated one too large.
  EXPECT_EQ(total.keys, want);
  const size_t peak = PeakResidentBytes();
  // The parent test searches the output for "streamed " and prints this line, so the two must
  // change together.
  std::printf("streamed %zu bytes (%s), peak resident set %zu KiB\n", total.bytes, mode.c_str(), peak / 1024);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory and quarantine inflate the resident set, so the bound is
  // checked only without it.
  EXPECT_LT(peak, 128 * kMiB);
#endif
}

TEST(ExportMemoryTest, LargeExportsAndLookupsStayUnder128MiB) {
  char self[4096];
  // readlink writes no terminator; one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const char* mode : {"page", "cursor", "cursor_large_pages", "inputlookup", "lookup"}) {
    const std::string cmd = std::string("AMBRY_EXPORT_MODE=") + mode + " '" + self +
                            "' --gtest_also_run_disabled_tests "
                            "--gtest_filter=MillionExportTest.DISABLED_StreamsInBoundedMemory 2>&1";
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[4096];
    while (size_t k = fread(buf, 1, sizeof buf, child)) out.append(buf, k);
    // The loop above reads to end of file first, so the child cannot block on a full pipe. The
    // status is 0 only if the child exited with 0, which gtest does when no test failed.
    const int status = pclose(child);
    EXPECT_EQ(status, 0) << mode << "\n" << out;
    const size_t line = out.find("streamed ");
    ASSERT_NE(line, std::string::npos) << out;
    std::printf("%s", out.substr(line, out.find('\n', line) - line + 1).c_str());
  }
}

TEST_F(MillionExportTest, APageExportWhoseClientLeavesStopsItsQuery) {
  ambry::testing::Curl curl(certs_, server_->Port());
  ambry::testing::CurlRequest req;
  req.path = internal("/export?count=1000000&batchsize=1024");
  size_t bytes = 0;
  req.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    // Returning false once 1 MiB has arrived aborts the transfer, which plays the client that
    // leaves; Do() then reports a nonzero code.
    return bytes < kMiB;
  };
  const ambry::testing::CurlResponse r = curl.Do(req);
  EXPECT_NE(r.code, 0);
  const auto left = std::chrono::steady_clock::now();
  int64_t running = runningQueries();
  // The server learns of the closed connection on its own time, so the query gets up to 2 s to
  // disappear.
  while (running != 0 && std::chrono::steady_clock::now() - left < 2s) {
    std::this_thread::sleep_for(20ms);
    running = runningQueries();
  }
  EXPECT_EQ(running, 0) << "the export still runs 2 s after the client left";
}

TEST_F(MillionExportTest, ACursorExportWhoseClientLeavesKeepsItsCursorForTheMarker) {
  ambry::testing::Curl curl(certs_, server_->Port());
  ambry::testing::CurlRequest req;
  // 100000 records of over 100 bytes each exceed 10 MB, so the 1 MiB cut falls well inside the
  // page.
  req.path = internal("/cursor_export?cursorId=gone&count=100000");
  size_t bytes = 0;
  req.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    return bytes < kMiB;
  };
  EXPECT_NE(curl.Do(req).code, 0);
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  // The client stored up to k0000003 before it left, and resumes after it.
  ambry::testing::Curl next(certs_, server_->Port());
  // The marker lies behind what was already sent. With count=2 the answer must hold k0000004 and
  // k0000005 and stop before k0000006.
  ambry::testing::CurlResponse r =
      next.Get(internal("/cursor_export?cursorId=gone&count=2&lastUser=nobody&lastKey=k0000003"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("\"_key\":\"k0000004\""), std::string::npos) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("\"_key\":\"k0000005\""), std::string::npos);
  EXPECT_EQ(r.body.find("\"_key\":\"k0000006\""), std::string::npos);
}

TEST_F(MillionExportTest, ClosingDuringARunningFetchWaitsForItAndLeavesNothingOpen) {
  // A 64 MB page takes a while to fetch: shut the registry down once its
  // records flow. Closed before the fetch starts, the request would resume
  // on a new cursor, as it must when a concurrent request closes its entry.
  std::atomic<size_t> received{0};
  std::thread client([&] {
    ambry::testing::Curl curl(certs_, server_->Port());
    ambry::testing::CurlRequest req;
    req.path = internal("/cursor_export?cursorId=busy&count=1000000&batchSize=64");
    req.timeout = 120s;
    req.on_data = [&](std::string_view piece) {
      received += piece.size();
      return true;
    };
    (void)curl.Do(req);
  });
  const auto started = std::chrono::steady_clock::now();
  // 64 KiB received shows that the fetch is under way. The 60 s limit keeps a request that never
  // delivers from hanging the test.
  while (received < 64 * 1024 && std::chrono::steady_clock::now() - started < 60s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  exports_.cursors->CloseAll();
  // The thread writes to received by reference and its request may still be ending, so it is
  // joined before the final counts are taken.
  client.join();
  EXPECT_EQ(exports_.cursors->Size(), 0u);
  EXPECT_EQ(openTransactions(), 0);
}

TEST_F(MillionExportTest, ClosingAnInputLookupCursorJoinsItsRunningPrefetch) {
  ambry::testing::Curl curl(certs_, server_->Port());
  ambry::testing::CurlRequest req;
  req.path = "/" + tenant_ + "/ambry/v1beta1/inputlookups/c1/cursor?lookup=l&cursorId=pf&batchNumber=0&count=300000";
  req.timeout = 120s;
  size_t bytes = 0;
  req.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  // This client reads its answer to the end, so what CloseAll() meets below is the prefetch and
  // not a response in flight.
  EXPECT_EQ(curl.Do(req).status, 200);
  EXPECT_GT(bytes, 0u);
  // The prefetch of batch 1 runs now; closing ends it and waits for it.
  EXPECT_EQ(lookups_.cursors->Size(), 1u);
  lookups_.cursors->CloseAll();
  EXPECT_EQ(lookups_.cursors->Size(), 0u);
  EXPECT_EQ(openTransactions(), 0);
}

}  // namespace
}  // namespace ambry::handlers
