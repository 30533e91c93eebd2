// The RDS client behind lib/sql's RdsClient seam: DescribeDBClusters by
// identifier and DescribeDBInstances filtered on "db-cluster-id", over the
// Query protocol. Service failures come back as sqlx::RdsServiceError that
// still wrap the full lib::aws::ServiceError.
// Thread-safe: calls may run concurrently.
#pragma once

#include <memory>

#include "lib/aws/session.h"
#include "lib/sql/sqlx/rds_client.h"

namespace lib::aws {

std::shared_ptr<lib::sql::sqlx::RdsClient> NewRdsClient(std::shared_ptr<Session> session);

}  // namespace lib::aws
