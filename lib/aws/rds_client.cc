/*
 * Implements the RdsClient interface of lib/sql on top of CallQuery. Each call sends one Query
 * action through the shared session, finds the list element in the XML answer and copies its
 * entries into plain structs, so nothing returned refers to the document. Failures pass through
 * mapped() to take the error type that lib/sql expects.
 */
#include "lib/aws/rds_client.h"

#include "lib/aws/detail/consumer_error.h"
#include "lib/aws/protocols.h"
#include "lib/aws/service_error.h"

namespace lib::aws {

namespace {

namespace sqlx = lib::sql::sqlx;

constexpr std::string_view kVersion = "2014-10-31";

Error mapped(Error err) { return detail::AsConsumerError<sqlx::RdsServiceError>(std::move(err)); }

// An absent child reads as an empty string, because pugixml lets null nodes be queried.
std::string text(const pugi::xml_node& parent, const char* name) { return parent.child(name).text().as_string(); }

class rdsClient final : public sqlx::RdsClient {
 public:
  explicit rdsClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<std::vector<sqlx::RdsCluster>> DescribeDBClusters(const Context& ctx, std::string_view clusterID) override {
    auto doc = CallQuery(*session_, kRDS, "DescribeDBClusters", kVersion,
                         {{"DBClusterIdentifier", std::string(clusterID)}}, ctx);
    if (!doc.ok()) return mapped(doc.error());
    std::vector<sqlx::RdsCluster> out;
    // An answer without a DBClusters element yields an empty list, not an error.
    for (const pugi::xml_node& c : FindElement(**doc, "DBClusters").children("DBCluster")) {
      sqlx::RdsCluster cluster;
      cluster.Endpoint = text(c, "Endpoint");
      cluster.ReaderEndpoint = text(c, "ReaderEndpoint");
      for (const pugi::xml_node& m : c.child("DBClusterMembers").children("DBClusterMember")) {
        // Only the exact text "true" marks a writer; a missing or different value counts as a
        // reader.
        cluster.DBClusterMembers.push_back({text(m, "DBInstanceIdentifier"), text(m, "IsClusterWriter") == "true"});
      }
      out.push_back(std::move(cluster));
    }
    return out;
  }

  Result<std::vector<sqlx::RdsInstance>> DescribeDBInstances(const Context& ctx,
                                                             std::string_view clusterID) override {
    // The service does the filtering: the list form numbers its entries from 1, here one filter
    // with one value.
    auto doc = CallQuery(*session_, kRDS, "DescribeDBInstances", kVersion,
                         {{"Filters.Filter.1.Name", "db-cluster-id"},
                          {"Filters.Filter.1.Values.Value.1", std::string(clusterID)}},
                         ctx);
    if (!doc.ok()) return mapped(doc.error());
    std::vector<sqlx::RdsInstance> out;
    for (const pugi::xml_node& i : FindElement(**doc, "DBInstances").children("DBInstance")) {
      // An instance that has no Endpoint yet is still listed, with an empty address.
      out.push_back({text(i, "DBInstanceStatus"), text(i, "DBInstanceIdentifier"),
                     i.child("Endpoint").child("Address").text().as_string()});
    }
    return out;
  }

 private:
  // The pointer is never reseated, so concurrent calls only read it.
  const std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<lib::sql::sqlx::RdsClient> NewRdsClient(std::shared_ptr<Session> session) {
  return std::make_shared<rdsClient>(std::move(session));
}

}  // namespace lib::aws
