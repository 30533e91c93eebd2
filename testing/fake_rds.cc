/*
 * Answers RDS Query requests from an in-memory list of clusters, building the XML by string
 * concatenation. A request must first pass the signature and API version checks; its Action then
 * picks the cluster or the instance listing, and both filter on an exact cluster id. Setting
 * clusters replaces the whole list under the lock the handler holds while it reads, so an answer
 * never mixes two lists.
 */
#include "testing/fake_rds.h"

namespace ambry::testing {

namespace {

// The leading space matters: this is appended straight after an element name.
constexpr std::string_view kNamespace = " xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"";

}  // namespace

void FakeRds::SetClusters(std::vector<FakeDBCluster> clusters) {
  std::lock_guard lock(mu_);
  clusters_ = std::move(clusters);
}

FakeResponse FakeRds::Handle(const FakeRequest& r) {
  if (r.signature != Signature::kValid) return FakeResponse::QueryError(403, "MissingAuthenticationToken", "unsigned");
  if (r.Param("Version") != "2014-10-31") return FakeResponse::QueryError(400, "InvalidAction", "wrong version");
  const std::string action = r.Param("Action");
  std::lock_guard lock(mu_);
  if (action == "DescribeDBClusters") {
    const std::string id = r.Param("DBClusterIdentifier");
    // Values are inserted as they stand, so ids and endpoints set by a test must hold no XML
    // markup.
    std::string xml = "<DescribeDBClustersResponse" + std::string(kNamespace) + "><DescribeDBClustersResult><DBClusters>";
    bool found = false;
    for (const auto& c : clusters_) {
      if (c.id != id) continue;
      found = true;
      xml += "<DBCluster><DBClusterIdentifier>" + c.id + "</DBClusterIdentifier><Endpoint>" + c.endpoint +
             "</Endpoint><ReaderEndpoint>" + c.reader_endpoint + "</ReaderEndpoint><DBClusterMembers>";
      for (const auto& i : c.instances) {
        xml += "<DBClusterMember><DBInstanceIdentifier>" + i.id + "</DBInstanceIdentifier><IsClusterWriter>" +
               (i.writer ? "true" : "false") + "</IsClusterWriter></DBClusterMember>";
      }
      xml += "</DBClusterMembers></DBCluster>";
    }
    // An unknown cluster is an error here, while DescribeDBInstances below answers it with an
    // empty list.
    if (!found) return FakeResponse::QueryError(404, "DBClusterNotFoundFault", "DBCluster " + id + " not found.");
    xml += "</DBClusters></DescribeDBClustersResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
           "</DescribeDBClustersResponse>";
    return FakeResponse::XML(xml);
  }
  if (action == "DescribeDBInstances") {
    // The first filter and its first value are the ones read.
    if (r.Param("Filters.Filter.1.Name") != "db-cluster-id") {
      return FakeResponse::QueryError(400, "InvalidParameterValue", "expected a db-cluster-id filter");
    }
    const std::string id = r.Param("Filters.Filter.1.Values.Value.1");
    std::string xml =
        "<DescribeDBInstancesResponse" + std::string(kNamespace) + "><DescribeDBInstancesResult><DBInstances>";
    for (const auto& c : clusters_) {
      if (c.id != id) continue;
      for (const auto& i : c.instances) {
        xml += "<DBInstance><DBInstanceIdentifier>" + i.id + "</DBInstanceIdentifier><DBInstanceStatus>" + i.status +
               "</DBInstanceStatus><Endpoint><Address>" + i.address +
               "</Address><Port>5432</Port></Endpoint></DBInstance>";
      }
    }
    xml += "</DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>";
    return FakeResponse::XML(xml);
  }
  return FakeResponse::QueryError(400, "InvalidAction", "unknown action " + action);
}

}  // namespace ambry::testing
