// Where each cloud service is reached: the environment's endpoint override
// for the service (AWS_ENDPOINT_URL_<SERVICE>), else the one for every
// service (AWS_ENDPOINT_URL), else the region's public endpoint.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/sql/secrets/credentials.h"

namespace lib::aws {

struct Service {
  // The name requests are signed for: "s3", "dynamodb", "secretsmanager".
  std::string_view signing_name;
  // The environment's name of the service: "S3", "DYNAMODB", "SECRETS_MANAGER".
  std::string_view env_id;
  // The first label of the public endpoint: "s3", "dynamodb", "secretsmanager".
  std::string_view host_prefix;
};

inline constexpr Service kS3{"s3", "S3", "s3"};
inline constexpr Service kDynamoDB{"dynamodb", "DYNAMODB", "dynamodb"};
inline constexpr Service kKinesis{"kinesis", "KINESIS", "kinesis"};
inline constexpr Service kSecretsManager{"secretsmanager", "SECRETS_MANAGER", "secretsmanager"};
inline constexpr Service kRDS{"rds", "RDS", "rds"};
inline constexpr Service kSTS{"sts", "STS", "sts"};

struct Endpoint {
  std::string url;         // "https://dynamodb.us-west-2.amazonaws.com", no trailing "/"
  bool overridden = false; // true when it came from the environment
};

// A configured URL must be http or https with a host.
Result<Endpoint> ResolveEndpoint(const Service& service, std::string_view region,
                                 const lib::sql::secrets::Getenv& getenv);

// The parts of an absolute http(s) URL.
struct URLParts {
  std::string scheme;     // "https"
  std::string authority;  // "host" or "host:port", as the Host header carries it
  std::string path;       // "/" when empty, as written (not decoded)
  std::string query;      // after "?", as written
};
Result<URLParts> SplitURL(std::string_view url);

}  // namespace lib::aws
