/*
 * Tests the RDS client against an in-memory RDS behind the recording front: what it reads from the
 * answers, what it sends, and how faults and throttling surface. The fixture loads two clusters
 * and installs the fake's handler before each test body runs. Tests then build a client from a
 * session or a factory and look at both its results and the recorded requests.
 */
#include "lib/aws/rds_client.h"

#include <gtest/gtest.h>

#include "lib/aws/client_factories.h"
#include "lib/aws/cloud_support_test.h"
#include "lib/aws/service_error.h"
#include "testing/fake_rds.h"

namespace lib::aws {
namespace {

namespace sqlx = lib::sql::sqlx;
using ambry::testing::FakeResponse;

class RdsClientTest : public ::testing::Test, public testsupport::CloudTest {
 protected:
  RdsClientTest() {
    // The clusters differ on purpose: c1 has a writer and two readers, one of them not available,
    // while c2 has a single instance. A call that ignored its cluster argument would return the
    // wrong count.
    rds_.SetClusters({{"c1",
                       "c1.cluster-x.us-west-2.rds.amazonaws.com",
                       "c1.cluster-ro-x.us-west-2.rds.amazonaws.com",
                       {{"i-writer", "available", "w.x.rds.amazonaws.com", true},
                        {"i-r1", "available", "r1.x.rds.amazonaws.com", false},
                        {"i-r2", "modifying", "r2.x.rds.amazonaws.com", false}}},
                      {"c2", "c2.e", "c2.r", {{"i-other", "available", "o.x", true}}}});
    fake_.SetHandler(rds_.Handler());
  }

  ambry::testing::FakeRds rds_;
  Context ctx_;
};

TEST_F(RdsClientTest, DescribesClustersAndTheirInstances) {
  auto client = NewRdsClient(NewSession());
  auto clusters = client->DescribeDBClusters(ctx_, "c1");
  ASSERT_TRUE(clusters.ok()) << clusters.error().Message();
  ASSERT_EQ(clusters->size(), 1u);
  const sqlx::RdsCluster& c = (*clusters)[0];
  EXPECT_EQ(c.Endpoint, "c1.cluster-x.us-west-2.rds.amazonaws.com");
  EXPECT_EQ(c.ReaderEndpoint, "c1.cluster-ro-x.us-west-2.rds.amazonaws.com");
  ASSERT_EQ(c.DBClusterMembers.size(), 3u);
  EXPECT_EQ(c.DBClusterMembers[0].DBInstanceIdentifier, "i-writer");
  EXPECT_TRUE(c.DBClusterMembers[0].IsClusterWriter);
  EXPECT_FALSE(c.DBClusterMembers[1].IsClusterWriter);

  // Three instances, not four, shows that i-other of c2 was filtered out; the one being modified
  // is still reported.
  auto instances = client->DescribeDBInstances(ctx_, "c1");
  ASSERT_TRUE(instances.ok()) << instances.error().Message();
  ASSERT_EQ(instances->size(), 3u);
  EXPECT_EQ((*instances)[2].DBInstanceIdentifier, "i-r2");
  EXPECT_EQ((*instances)[2].DBInstanceStatus, "modifying");
  EXPECT_EQ((*instances)[2].EndpointAddress, "r2.x.rds.amazonaws.com");

  // Requests are recorded in call order, so the first is the cluster query and the second the
  // instance query.
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Param("DBClusterIdentifier"), "c1");
  EXPECT_EQ(seen[1].Param("Filters.Filter.1.Name"), "db-cluster-id");
  EXPECT_EQ(seen[1].Param("Filters.Filter.1.Values.Value.1"), "c1");
  EXPECT_EQ(seen[1].signing_service, "rds");
}

TEST_F(RdsClientTest, FaultsAreRdsServiceErrors) {
  auto client = NewRdsClient(NewSession());
  auto missing = client->DescribeDBClusters(ctx_, "nope");
  ASSERT_FALSE(missing.ok());
  // As looks for a type inside the error, so the same failure must yield the lib/sql type here and
  // the ServiceError with its HTTP status below.
  const auto* e = missing.error().As<sqlx::RdsServiceError>();
  ASSERT_NE(e, nullptr) << missing.error().Message();
  EXPECT_EQ(e->Code(), "DBClusterNotFoundFault");
  EXPECT_EQ(missing.error().Message(), "DBClusterNotFoundFault: DBCluster nope not found.");
  EXPECT_EQ(missing.error().As<ServiceError>()->Status(), 404);

  // Throttling is retried by the session before it is reported.
  FailFirst("DescribeDBInstances", 2, FakeResponse::QueryError(400, "Throttling", "Rate exceeded"), rds_.Handler());
  // Drops the earlier requests from the record, so the count below covers this call alone: two
  // throttled tries and the one that succeeds make 3.
  fake_.ClearRequests();
  auto instances = client->DescribeDBInstances(ctx_, "c2");
  ASSERT_TRUE(instances.ok()) << instances.error().Message();
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

// The factory InstallClientFactories installs for cluster discovery: a
// client for the region asked for, on a new session with the base settings.
TEST_F(RdsClientTest, FactoryMakesClientsOfTheRegion) {
  auto client = NewRdsClientFactory(Options())("eu-central-1");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto clusters = (*client)->DescribeDBClusters(ctx_, "c2");
  ASSERT_TRUE(clusters.ok()) << clusters.error().Message();
  // A version 4 signature names its scope as date/region/service, so this one fragment proves both
  // the region and the service.
  EXPECT_NE(fake_.Requests().back().Header("Authorization").find("/eu-central-1/rds/"), std::string::npos);
  // An empty region is refused by the factory itself, before any call is made.
  EXPECT_FALSE(NewRdsClientFactory(Options())("").ok());
}

}  // namespace
}  // namespace lib::aws
