// Test fixture of the sqlx tests: a pool on the suite's database, a DB over
// it, and a context whose logger writes into memory.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/tracing/recording_tracer.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/sqlx/db.h"
#include "testing/log_lines.h"
#include "testing/postgres.h"

namespace lib::sql::sqlx::testing {

namespace logging = lib::observability::logging;
namespace tracing = lib::observability::tracing;

using CaptureWriter = ambry::testing::LogLines;

// Installs a recording tracer for one test and puts the no-op tracer back.
class TracerScope {
 public:
  // The constant sampler records every span. The reporter is shared with the tracer, so Spans()
  // can read what the tracer has finished so far.
  TracerScope() : reporter_(std::make_shared<tracing::InMemoryReporter>()) {
    tracing::SetGlobalTracer(
        tracing::RecordingTracer::New({.sampler = tracing::NewConstSampler(true), .reporter = reporter_}));
  }
  // Installs a no-op tracer and not the previous one, so scopes must not be nested: the end of the
  // inner one would switch off the outer.
  ~TracerScope() { tracing::SetGlobalTracer(std::make_shared<tracing::NoopTracer>()); }
  std::vector<tracing::FinishedSpan> Spans() const { return reporter_->Spans(); }

 private:
  std::shared_ptr<tracing::InMemoryReporter> reporter_;
};

// Returns the first tag with the key, or nullptr. The pointer leads into span.tags and is valid
// only while the span lives unchanged; binding k and v by reference is what keeps it from pointing
// at a loop copy.
inline const tracing::TagValue* FindTag(const tracing::FinishedSpan& span, std::string_view key) {
  for (const auto& [k, v] : span.tags) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A loopback port on which nothing listens.
inline std::string ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads it back. The socket never listens, and once it is closed a connection to the port is
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

class SqlxTest : public ambry::testing::PostgresTest {
 protected:
  static pg::Settings Local() {
    const auto& s = Server();
    return {{"host", s.host},         {"port", s.port},
            {"user", s.user},         {"password", s.password},
            {"dbname", DatabaseName()}, {"connect_timeout", "10"}};
  }
  // The order matters: the logger writes into capture_ and ctx_ carries the logger, so only work
  // run with ctx_ shows up in the captured lines. The pool uses plain settings, without a Server
  // or a cluster connector.
  void SetUp() override {
    PostgresTest::SetUp();
    capture_ = std::make_shared<CaptureWriter>();
    logger_ = logging::NewWithOutput("ambry", capture_);
    ctx_ = logging::NewContext(Context(), logger_);
    pool_ = pg::Pool::Open(std::make_shared<pg::SettingsConnector>(Local()));
    db_ = std::make_unique<DB>(pool_);
  }
  void TearDown() override { (void)pool_->Close(); }

  // Runs SQL that must succeed, outside the observed layer.
  void MustExec(const std::string& sql) {
    auto r = pool_->Exec(Context(), sql);
    // A fatal check returns from this helper only; the calling test carries on after the failure.
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  int64_t Count(const std::string& table) {
    auto r = pool_->QueryRow(Context(), "SELECT count(*) FROM " + table);
    EXPECT_TRUE(r) << r.error().Message();
    // No real count is negative, so -1 cannot match an expected number by chance.
    return r ? std::stoll(std::string(r->Text(0))) : -1;
  }
  std::vector<lib::json::Value> Ops() const { return capture_->WithMessage("Database operation"); }
  lib::json::Value LastOp() const {
    auto ops = Ops();
    EXPECT_FALSE(ops.empty());
    // EXPECT does not stop the function, and back() on an empty vector is undefined, so a default
    // value is returned instead.
    return ops.empty() ? lib::json::Value() : ops.back();
  }

  std::shared_ptr<CaptureWriter> capture_;
  logging::Logger logger_;
  Context ctx_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<DB> db_;
};

// The keys of a JSON object in order.
inline std::vector<std::string> Keys(const lib::json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

}  // namespace lib::sql::sqlx::testing
