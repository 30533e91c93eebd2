// The two request forms of the services other than the object store: JSON
// bodies named by X-Amz-Target (Secrets Manager, DynamoDB, Kinesis), and
// form-encoded Query actions answered in XML (RDS, STS); plus the value
// forms they share (epoch times, request tokens).
// Thread-safe: pure functions over a thread-safe session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "lib/aws/session.h"
#include "lib/json/value.h"

namespace lib::aws {

struct JSONProtocol {
  const Service* service;
  std::string_view target_prefix;  // "secretsmanager", "DynamoDB_20120810"
  std::string_view content_type;   // "application/x-amz-json-1.1"
};

inline constexpr JSONProtocol kSecretsManagerJSON{&kSecretsManager, "secretsmanager", "application/x-amz-json-1.1"};
inline constexpr JSONProtocol kDynamoDBJSON{&kDynamoDB, "DynamoDB_20120810", "application/x-amz-json-1.0"};
inline constexpr JSONProtocol kKinesisJSON{&kKinesis, "Kinesis_20131202", "application/x-amz-json-1.1"};

// POSTs body to the service's endpoint as operation op; the answer's JSON
// (an empty object for an empty body).
Result<lib::json::Value> CallJSON(const Session& session, const JSONProtocol& protocol, std::string_view op,
                                  const Context& ctx, const lib::json::Value& body);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// POSTs Action=action&Version=version&params (form-encoded); the answer's
// XML document.
Result<std::unique_ptr<pugi::xml_document>> CallQuery(const Session& session, const Service& service,
                                                      std::string_view action, std::string_view version,
                                                      const QueryParams& params, const Context& ctx,
                                                      bool anonymous = false);

// The first element named name anywhere below node (namespaces ignored).
pugi::xml_node FindElement(const pugi::xml_node& node, std::string_view name);

// Seconds since the epoch as the services write them: 1523477145 or
// 1.523477145713E9; kept to the millisecond.
Result<std::chrono::system_clock::time_point> EpochTime(const lib::json::Value& v);
// "2015-08-30T12:36:00Z" or with fractional seconds.
Result<std::chrono::system_clock::time_point> ISO8601Time(std::string_view text);


// A random version-4 UUID (36 characters, lower case).
Result<std::string> NewRequestToken();

// The text of member name of an object, when it is a string.
std::optional<std::string> StringMember(const lib::json::Value& object, std::string_view name);

}  // namespace lib::aws
