/*
 * Checks connection strings, mode names, the key hash, pool limits, and how the cluster connector
 * dials, discovers endpoints and retries. The connector tests dial the suite's PostgreSQL server
 * or a closed port, while FakeRds answers for the cloud through a factory installed in SetUp and a
 * fake clock lets retry waits pass at once. Results are read from captured log lines, the clock's
 * recorded sleeps and the fake's counters. Concurrency tests park a call in a Gate, wait until it
 * is held, act while it is stuck, then open the gate.
 */
#include "lib/sql/sqlx/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "lib/runtime/fake_clock.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/sqlx/cluster_connector.h"
#include "lib/sql/sqlx/conn_string.h"
#include "lib/sql/sqlx/sqlx_fixture_test.h"

namespace lib::sql::sqlx {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;

TEST(ConnStringTest, KeysOrderQuotingAndTimeouts) {
  struct Case {
    std::string name;
    std::function<void(Server&)> setup;
    std::string user, password;
    std::string want;
  };
  // The C++ literals add escapes of their own. In the last case the quote and the backslash of the
  // password each gain one backslash in the result, while the tab and the newline stay as they are
  // and only force the surrounding quotes.
  const Case cases[] = {
      {"password with a space is quoted, no lock or statement timeout",
       [](Server& s) {
         s.Port = "5432";
         s.SSLMode = "require";
         s.ConnectTimeout = 30s;
       },
       "u", "a b", "dbname=d user=u password='a b' host=h port=5432 sslmode=require connect_timeout=30"},
      {"timeouts are whole seconds and milliseconds",
       [](Server& s) {
         s.ConnectTimeout = 2500ms;
         s.LockTimeout = 1500ms;
         s.StatementTimeout = 250ms;
       },
       "u", "", "dbname=d user=u host=h connect_timeout=2 lock_timeout=1500 statement_timeout=250"},
      {"root certificate is passed on",
       [](Server& s) {
         s.SSLMode = "verify-full";
         s.SSLRootCert = "/etc/ca dir/root.pem";
       },
       "u", "p", "dbname=d user=u password=p host=h sslmode=verify-full sslrootcert='/etc/ca dir/root.pem'"},
      {"quotes, backslashes and any white space are quoted", [](Server&) {}, "t\tenant", "it's\\\nx",
       "dbname=d user='t\tenant' password='it\\'s\\\\\nx' host=h"},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<Server>();
    c.setup(*s);
    EXPECT_EQ(PostgresConnString("h", *s, "d", c.user, c.password), c.want) << c.name;
  }
}

TEST(ConnStringTest, LibpqReadsQuotedValuesBack) {
  const std::string values[] = {"", "plain", "a b", "x\tsslmode=disable", "x\nhost=evil", "o'hara", "back\\slash",
                                "'", "\\"};
  for (const std::string& v : values) {
    pg::Settings in = {{"user", v}, {"password", v}, {"host", "h"}};
    Result<pg::Settings> out = pg::ParseConnString(FormatConnString(in));
    ASSERT_TRUE(out) << v << ": " << out.error().Message();
    // Without quoting, the tab in "x\tsslmode=disable" would end the value and start another
    // setting, so the count shows a split. It must also hold before the loop indexes three
    // elements. The empty value has to come back as a setting too, not vanish.
    ASSERT_EQ(out->size(), 3u) << v;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*out)[i].key, in[i].key) << v;
      EXPECT_EQ((*out)[i].value, in[i].value) << v;
    }
  }
}

TEST(ClusterModeTest, Text) {
  EXPECT_EQ(String(modeNoCluster), "NoCluster");
  EXPECT_EQ(String(modePrimary), "Primary");
  EXPECT_EQ(String(modeReplica), "Replica");
  EXPECT_EQ(String(modeReplicaByKey), "ReplicaByKey");
  // The enum has int as its fixed underlying type, so casting 7 to it is well defined.
  EXPECT_EQ(String(static_cast<clusterMode>(7)), "");
}

// An in-memory stand-in for the managed database service.
class FakeRds : public RdsClient {
 public:
  Result<std::vector<RdsCluster>> DescribeDBClusters(const Context& ctx, std::string_view clusterID) override {
    // The gate runs before mu is taken, so a held call does not block DescribeDBInstances. A call
    // that the gate ends with an error returns here and is not counted.
    if (gate) {
      if (Error err = gate(ctx)) return err;
    }
    std::lock_guard lock(mu);
    ++clusterCalls;
    lastCluster = std::string(clusterID);
    // The counter has already gone up, so failed answers count as calls too; the test of four
    // discovery attempts relies on that.
    if (clusterErr) return clusterErr;
    return clusters;
  }
  Result<std::vector<RdsInstance>> DescribeDBInstances(const Context&, std::string_view clusterID) override {
    std::lock_guard lock(mu);
    ++instanceCalls;
    lastCluster = std::string(clusterID);
    if (instanceErr) return instanceErr;
    return instances;
  }

  // Runs first in DescribeDBClusters (set before use); its error is the answer.
  std::function<Error(const Context&)> gate;
  // Guards the counters and lastCluster against concurrent dials. The tests fill in the answers
  // before dialing and read the counters once their dials have returned, so they do not take it.
  std::mutex mu;
  std::vector<RdsCluster> clusters;
  std::vector<RdsInstance> instances;
  Error clusterErr, instanceErr;
  int clusterCalls = 0;
  int instanceCalls = 0;
  std::string lastCluster;
};

// Holds the cloud calls that pass it until opened; a call whose context
// ends first returns the context's error.
class Gate {
 public:
  Error Pass(const Context& ctx) {
    // Registered before mu_ is taken, because the callback locks mu_ as well and would deadlock if
    // it ran on this thread with the lock held. Being declared before lock, it is also destroyed
    // after mu_ has been released.
    DoneCallback wake = ctx.OnDone([this] {
      // Taking the lock keeps the wake-up from falling between the waiter's check of ctx.Done()
      // and its going to sleep, where it would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    // Wakes WaitFor, which shares this condition variable; that is why notify_all is used
    // throughout.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    --waiting_;
    // An open gate wins over an ended context: if both hold, the call passes.
    return open_ ? Error() : ctx.Err();
  }
  void Open() {
    std::lock_guard lock(mu_);
    // There is no way to close the gate again, so calls that arrive later pass without waiting.
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until n calls are held.
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    // Counts the calls held right now, not those seen so far: once a held call has left,
    // WaitFor(1) waits for the next one.
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
  int waiting_ = 0;    // guarded by mu_
};

class ClusterConnectorTest : public testing::SqlxTest {
 protected:
  void SetUp() override {
    SqlxTest::SetUp();
    clock_->SetAutoAdvance(true);
    rds_ = std::make_shared<FakeRds>();
    // The lambda holds its own shared_ptr to the fake. A region other than the one LocalServer
    // sets gets an error, so a connector that passed the wrong region would fail the test.
    SetRdsClientFactory([rds = rds_](std::string_view region) -> Result<std::shared_ptr<RdsClient>> {
      if (region != "us-test-1") return errors::New("wrong region");
      return std::shared_ptr<RdsClient>(rds);
    });
  }
  void TearDown() override {
    // The factory is set through a free function and not kept in the fixture, so it would
    // otherwise carry this test's fake into later tests.
    SetRdsClientFactory(nullptr);
    SqlxTest::TearDown();
  }

  // Inside the fixture, Server() is the inherited function that describes the test PostgreSQL
  // server, hence sqlx::Server for the type. Three retries after the first attempt make at most
  // four attempts per dial, 1 ms apart on the fake clock.
  std::shared_ptr<sqlx::Server> LocalServer() {
    auto s = std::make_shared<sqlx::Server>();
    s->Region = "us-test-1";
    s->Primary = Server().host;
    s->Port = Server().port;
    s->SSLMode = "disable";
    s->ConnectTimeout = 10s;
    s->ConnectRetries = 3;
    s->ConnectRetrySleep = 1ms;
    // The server keeps only a pointer. rt_ is a fixture member and so outlives the pools, which
    // are local to the test bodies.
    s->runtime = &rt_;
    return s;
  }
  struct Database Superuser() const {
    return {DatabaseName(), nullptr, PostgresTest::Server().user, PostgresTest::Server().password};
  }

  // The retry waits pass at once on this clock; Sleeps() records them.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  // Initialised from clock_, which must therefore stay declared above it.
  runtime::Runtime rt_{clock_};
  std::shared_ptr<FakeRds> rds_;
};

TEST_F(ClusterConnectorTest, ConnectsAndSetsSessionTimeouts) {
  testing::TracerScope tracer;
  auto s = LocalServer();
  s->LockTimeout = 1500ms;
  s->StatementTimeout = 20s;
  DB db = s->Open(Superuser());
  auto row = db.SQLDB()->QueryRow(ctx_, "SELECT current_database(), current_setting('lock_timeout'), "
                                        "current_setting('statement_timeout')");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), DatabaseName());
  // PostgreSQL shows a time in the largest unit that divides it evenly: 1500 ms stays in
  // milliseconds, while the 20000 ms sent for the other setting reads back as 20s. Asking the
  // session proves that the settings arrived there.
  EXPECT_EQ(row->Text(1), "1500ms");
  EXPECT_EQ(row->Text(2), "20s");

  auto lines = capture_->WithMessage("Database connect");
  ASSERT_EQ(lines.size(), 1u);
  const lib::json::Value& l = lines[0];
  EXPECT_EQ(l.Find("endpoint")->as_string(), Server().host);
  EXPECT_EQ(l.Find("mode")->as_string(), "NoCluster");
  EXPECT_EQ(lib::json::Serialize(*l.Find("database")),
            "{\"database\":\"" + DatabaseName() + "\",\"user\":\"" + Server().user + "\"}");
  // Compares the order as well as the names, so moving a Set call in serverJSONLocked fails here.
  EXPECT_EQ(testing::Keys(*l.Find("server")),
            (std::vector<std::string>{"region", "primary", "replica", "clusterID", "port", "sslMode", "sslRootCert",
                                      "connectTimeout", "lockTimeout", "statementTimeout", "connectRetries",
                                      "connectRetrySleep", "maxConnLifetime", "maxIdleConns", "maxOpenConns"}));
  EXPECT_EQ(lib::json::Serialize(*l.Find("server")->Find("lockTimeout")), "1500000000");
  // Searches the whole serialized line, so the password may not turn up under any key.
  EXPECT_EQ(lib::json::Serialize(l).find(Server().password), std::string::npos);

  // The "connect" operation is observed and its span tagged.
  bool tagged = false;
  for (const auto& span : tracer.Spans()) {
    if (const auto* t = testing::FindTag(span, "db.endpoint")) {
      tagged = std::get<std::string>(*t) == Server().host;
      EXPECT_EQ(std::get<std::string>(*testing::FindTag(span, "db.user")), Server().user);
    }
  }
  EXPECT_TRUE(tagged);
  EXPECT_FALSE(Ops().empty());
}

TEST_F(ClusterConnectorTest, RefusedPortIsRetriedConnectRetriesTimes) {
  auto s = LocalServer();
  s->Port = ClosedPort();
  DB db = s->Open(Superuser());
  Error err = db.Ping(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<pg::NetError>(), nullptr) << err.Message();
  // One first attempt and three retries log four connects, but there are only three sleeps, since
  // nothing is waited for after the last failure. The retry number counts from 0, so the final
  // attempt reports 3.
  EXPECT_EQ(capture_->WithMessage("Database connect").size(), 4u);
  EXPECT_EQ(capture_->WithMessage("Database connect syscall error").size(), 4u);
  EXPECT_EQ(clock_->Sleeps(), std::vector<std::chrono::nanoseconds>(3, 1ms));
  auto giving = capture_->WithMessage("Database connect giving up");
  ASSERT_EQ(giving.size(), 1u);
  EXPECT_EQ(lib::json::Serialize(*giving[0].Find("retry")), "3");
  EXPECT_EQ(lib::json::Serialize(*giving[0].Find("retriable")), "true");
}

TEST_F(ClusterConnectorTest, WrongPasswordIsTriedOnce) {
  auto s = LocalServer();
  struct Database d = Superuser();
  d.Password = "not the password";
  DB db = s->Open(d);
  Error err = db.Ping(ctx_);
  ASSERT_TRUE(err);
  const pg::PgError* pgErr = err.As<pg::PgError>();
  ASSERT_NE(pgErr, nullptr) << err.Message();
  // The SQLSTATE for an invalid password. The server was reached and refused the login, so this is
  // no network failure, and the three configured retries are not used.
  EXPECT_EQ(pgErr->Code(), "28P01");
  EXPECT_EQ(capture_->WithMessage("Database connect").size(), 1u);
  EXPECT_EQ(capture_->WithMessage("Database connect error").size(), 1u);
  EXPECT_TRUE(clock_->Sleeps().empty());
  auto giving = capture_->WithMessage("Database connect giving up");
  ASSERT_EQ(giving.size(), 1u);
  EXPECT_EQ(lib::json::Serialize(*giving[0].Find("retriable")), "false");
}

TEST_F(ClusterConnectorTest, BadSslModeIsTriedOnce) {
  auto s = LocalServer();
  // A misspelt mode fails without a pg::NetError, so repeating the dial could not help and no
  // sleep is recorded.
  s->SSLMode = "requir";
  DB db = s->Open(Superuser());
  Error err = db.Ping(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<pg::NetError>(), nullptr) << err.Message();
  EXPECT_EQ(capture_->WithMessage("Database connect").size(), 1u);
  EXPECT_EQ(capture_->WithMessage("Database connect error").size(), 1u);
  EXPECT_TRUE(clock_->Sleeps().empty());
}

class FailingFetcher : public secrets::Fetcher {
 public:
  Result<secrets::Secret> Fetch(const Context&) override {
    ++calls;
    return errors::New("no credentials");
  }
  int calls = 0;
};

TEST_F(ClusterConnectorTest, FetcherFailureEndsTheAttemptAtOnce) {
  auto s = LocalServer();
  auto f = std::make_shared<FailingFetcher>();
  struct Database d = Superuser();
  d.CredsFetcher = f;
  // The temporary DB lives to the end of the full expression, so its pool is still there while
  // Ping runs.
  Error err = s->Open(d).Ping(ctx_);
  EXPECT_EQ(err.Message(), "no credentials");
  // LocalServer allows three retries, so a single call shows that a failed fetch is not repeated,
  // and its error comes back with the message unchanged.
  EXPECT_EQ(f->calls, 1);
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(ClusterConnectorTest, PrimaryWithoutEndpointOrClusterID) {
  auto s = LocalServer();
  // LocalServer sets no ClusterID either, so discovery has nothing to ask for and the dial ends
  // before a connect line is logged.
  s->Primary.clear();
  Error err = s->OpenPrimary(Superuser()).Ping(ctx_);
  EXPECT_EQ(err.Message(), "empty ClusterID field");
  EXPECT_TRUE(capture_->WithMessage("Database connect").empty());
}

TEST_F(ClusterConnectorTest, DiscoversEndpointsOnce) {
  auto s = LocalServer();
  s->Primary.clear();
  s->ClusterID = "c1";
  rds_->clusters = {{Server().host, "reader.example", {{"w", true}}}};
  DB db = s->OpenPrimary(Superuser());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on Ping means that the ping
  // succeeded.
  ASSERT_FALSE(db.Ping(ctx_)) << "first";
  auto lease1 = db.SQLDB()->Acquire(ctx_);
  // Both leases are held at once, so one connection cannot serve the two. The further dial finds
  // the endpoints already stored on the server, and the cloud call count stays at 1.
  auto lease2 = db.SQLDB()->Acquire(ctx_);  // a second dial
  ASSERT_TRUE(lease1 && lease2);
  EXPECT_EQ(rds_->clusterCalls, 1);
  EXPECT_EQ(rds_->lastCluster, "c1");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->Primary, Server().host);
    // The dial needed only the writer, but one discovery fills in both endpoints.
    EXPECT_EQ(s->Replica, "reader.example");
  }
  EXPECT_EQ(capture_->WithMessage("Updated cluster endpoints").size(), 1u);
}

// While a dial waits on the cloud for the endpoints, the server's lock is
// free: a dial on the known reader endpoint connects, a dial that needs the
// same discovery waits for it without calling the cloud again and leaves
// when its own context ends.
TEST_F(ClusterConnectorTest, DiscoveryHoldsNoLockAcrossTheCloudCall) {
  auto s = LocalServer();
  s->Primary.clear();
  s->Replica = Server().host;
  s->ClusterID = "c1";
  rds_->clusters = {{Server().host, Server().host, {{"w", true}}}};
  Gate gate;
  rds_->gate = [&gate](const Context& ctx) { return gate.Pass(ctx); };
  DB primary = s->OpenPrimary(Superuser());
  auto first = std::async(std::launch::async, [&] { return primary.Ping(ctx_); });
  gate.WaitFor(1);

  // Would hang if the blocked discovery held mu. This is an EXPECT because a fatal check would
  // leave the test with the gate shut, and the destructor of the std::async future would then wait
  // for the stuck ping.
  EXPECT_FALSE(s->OpenReplica(Superuser()).Ping(ctx_));
  std::string logged;
  // Locks mu as well, so logging the server is shown to work during a discovery.
  AppendLogValue(logged, *s);
  EXPECT_NE(logged.find("\"clusterID\":\"c1\""), std::string::npos);

  auto [soon, stop] = WithTimeout(ctx_, 50ms);
  // Opens a pool of its own, so what it waits on is shared through the Server and not through a
  // pool.
  Error follower = s->OpenPrimary(Superuser()).Ping(soon);
  stop();
  EXPECT_TRUE(follower.Is(DeadlineExceeded())) << follower.Message();

  gate.Open();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(rds_->clusterCalls, 1);
  EXPECT_EQ(capture_->WithMessage("Updated cluster endpoints").size(), 1u);
}

// A discovery cut short by its caller's context does not fail the dials
// that were waiting for it: the next one runs it again.
TEST_F(ClusterConnectorTest, DiscoveryEndedByItsCallerIsRunAgainByAWaiter) {
  auto s = LocalServer();
  s->Primary.clear();
  s->ClusterID = "c1";
  rds_->clusters = {{Server().host, "reader.example", {{"w", true}}}};
  Gate gate;
  rds_->gate = [&gate](const Context& ctx) { return gate.Pass(ctx); };
  auto [leaderCtx, cancelLeader] = WithCancel(ctx_);
  DB db = s->OpenPrimary(Superuser());
  // The context is a structured binding and is copied into the lambda by an init capture, as C++17
  // does not let a lambda capture such a binding directly.
  auto leader = std::async(std::launch::async, [&db, c = leaderCtx] { return db.Ping(c); });
  gate.WaitFor(1);
  auto waiter = std::async(std::launch::async, [&] { return db.Ping(ctx_); });
  // The waiter must be waiting on the discovery before the leader leaves.
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      // The server's own pointer is one reference, so three or more mean that two others, the
      // leader and the waiter, hold the flight. The lock is released on every turn, because the
      // dials need mu to get that far.
      if (s->endpointsFlight.use_count() >= 3) break;
    }
    std::this_thread::yield();
  }
  cancelLeader();
  EXPECT_TRUE(leader.get());
  // The leader has left the gate, so the call held now is the discovery that the waiter started
  // itself.
  gate.WaitFor(1);
  gate.Open();
  Error err = waiter.get();
  EXPECT_FALSE(err) << err.Message();
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->Primary, Server().host);
}

TEST_F(ClusterConnectorTest, CredentialsFetchHoldsNoLock) {
  struct BlockingFetcher : secrets::Fetcher {
    Result<secrets::Secret> Fetch(const Context& ctx) override {
      if (Error err = gate.Pass(ctx)) return err;
      secrets::Secret secret;
      secret.Username = user;
      secret.Password = password;
      return secret;
    }
    Gate gate;
    std::string user, password;
  };
  auto s = LocalServer();
  auto fetcher = std::make_shared<BlockingFetcher>();
  fetcher->user = PostgresTest::Server().user;
  fetcher->password = PostgresTest::Server().password;
  struct Database fetched = Superuser();
  fetched.CredsFetcher = fetcher;
  // The lambda captures locals by reference, which holds because the future is waited for before
  // they go out of scope.
  auto first = std::async(std::launch::async, [&] { return s->Open(fetched).Ping(ctx_); });
  fetcher->gate.WaitFor(1);
  // Uses the same server with fixed credentials, so it would hang here if the stuck fetch held the
  // server's lock.
  EXPECT_FALSE(s->Open(Superuser()).Ping(ctx_));
  fetcher->gate.Open();
  EXPECT_FALSE(first.get());
}

TEST_F(ClusterConnectorTest, EndpointDiscoveryGivesUpAfterFourAttempts) {
  auto s = LocalServer();
  s->Primary.clear();
  s->ClusterID = "c1";
  rds_->clusterErr = Error::Make<RdsServiceError>("DBClusterNotFoundFault", "no such cluster");
  Error err = s->OpenReplica(Superuser()).Ping(ctx_);
  ASSERT_NE(err.As<RdsServiceError>(), nullptr) << err.Message();
  EXPECT_EQ(rds_->clusterCalls, 4);
  // Waits of 5 s, not the server's 1 ms ConnectRetrySleep, show that discovery has its own retry
  // loop. The connect retries do not multiply it either: there are 4 cloud calls, not 4 times 4.
  EXPECT_EQ(clock_->Sleeps(), (std::vector<std::chrono::nanoseconds>(3, 5s)));
  EXPECT_EQ(capture_->WithMessage("Update cluster endpoints").size(), 4u);
  auto clusterErrors = capture_->WithMessage("Get rds cluster");
  ASSERT_EQ(clusterErrors.size(), 4u);
  EXPECT_EQ(clusterErrors[0].Find("errorCode")->as_string(), "DBClusterNotFoundFault");
  EXPECT_EQ(capture_->WithMessage("Updated cluster endpoints, giving up").size(), 1u);
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->Primary.empty());
}

TEST_F(ClusterConnectorTest, ReplicasLeaveOutWriterAndUnavailable) {
  rds_->clusters = {{"w.example", "r.example", {{"r1", false}, {"w", true}}}};
  rds_->instances = {{"available", "r3", "c.example"},  {"available", "w", "w.example"},
                     {"backing-up", "r4", "d.example"}, {"Available", "r5", "e.example"},
                     {"available", "r1", "a.example"},  {"available", "r2", "b.example"}};
  auto r = getReplicas(ctx_, "us-test-1", "c1");
  ASSERT_TRUE(r) << r.error().Message();
  // Of six instances, w is dropped as the writer, r4 for its status, and r5 because "Available"
  // does not match "available" in case. r2 and r3 stay although the cluster does not list them as
  // members. The endpoints come back sorted, not in the order of the answer.
  EXPECT_EQ(*r, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
}

TEST_F(ClusterConnectorTest, ByKeyTriesEachReplicaThreeTimes) {
  const std::string port = ClosedPort();
  rds_->clusters = {{"w.example", "r.example", {{"w", true}}}};
  rds_->instances = {{"available", "a", "127.0.0.2"}, {"available", "b", "127.0.0.3"}, {"available", "c", "127.0.0.4"}};
  auto s = LocalServer();
  s->Primary.clear();
  s->ClusterID = "c1";
  s->Port = port;
  s->ConnectRetries = 5;
  const std::vector<std::string> replicas = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  // The starting replica is the hash modulo the replica count, worked out here the way the test
  // expects the connector to do it.
  const uint32_t first = uint32Hash("tenant-7") % 3;
  Error err = s->OpenReplicaByKey(Superuser(), "tenant-7").Ping(ctx_);
  ASSERT_TRUE(err);
  auto lines = capture_->WithMessage("Database connect");
  ASSERT_EQ(lines.size(), 6u);
  for (size_t n = 0; n < 6; ++n) {
    // Five retries give six attempts, and n / 3 moves on after every third. If first is 2,
    // attempts 0 to 2 use index 2 and attempts 3 to 5 use (2 + 1) % 3 = 0; the remaining replica
    // is not reached.
    EXPECT_EQ(lines[n].Find("endpoint")->as_string(), replicas[(first + n / 3) % 3]) << "attempt " << n;
    EXPECT_EQ(lib::json::Serialize(*lines[n].Find("keyOffset")), std::to_string(n / 3));
    EXPECT_EQ(lines[n].Find("replicaKey")->as_string(), "tenant-7");
  }
}

TEST_F(ClusterConnectorTest, ByKeyWithoutReplicasFails) {
  rds_->clusters = {{"w.example", "r.example", {{"w", true}}}};
  // The only instance is the writer, so the replica list is empty. Primary is still set on this
  // server, yet it is not used as a fallback.
  rds_->instances = {{"available", "w", "w.example"}};
  auto s = LocalServer();
  s->ClusterID = "c1";
  Error err = s->OpenReplicaByKey(Superuser(), "k").Ping(ctx_);
  EXPECT_EQ(err.Message(), "no replicas available for key-based selection");
}

// Pins the hash, since a different result would move keys to other replicas. An empty key returns
// the FNV offset basis; "a" is that basis xor 0x61, times the prime 16777619, modulo 2^32.
TEST(Uint32HashTest, FNV1a32) {
  EXPECT_EQ(uint32Hash(""), 2166136261u);
  EXPECT_EQ(uint32Hash("a"), 0xe40c292cu);
  EXPECT_EQ(uint32Hash("foobar"), 0xbf9cf968u);
}

TEST(ServerPoolSettingsTest, AppliedOnlyWhenSet) {
  auto s = std::make_shared<Server>();
  s->MaxOpenConns = 3;
  // Opening does not connect, so the made-up database and user do no harm.
  DB db = s->Open({"d", nullptr, "u", ""});
  EXPECT_EQ(db.SQLDB()->Stats().MaxOpenConnections, 3);
  auto t = std::make_shared<Server>();
  t->MaxOpenConns = -1;
  // -1 is not passed on, so the pool still reports its default of 0.
  EXPECT_EQ(t->Open({"d", nullptr, "u", ""}).SQLDB()->Stats().MaxOpenConnections, 0);
}

}  // namespace
}  // namespace lib::sql::sqlx
