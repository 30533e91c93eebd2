// Routes of the request cycle: what an operation declares (OperationInfo),
// what the router resolves for it once (Route: media types, consumers,
// producers, error writer) and what it hands over per request
// (MatchedRoute: the route and the path values it matched).
// Thread-safe: routes are built on the starting task and only read while
// requests are served; a MatchedRoute is one per request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "restapi/operations/json_consumer.h"
#include "restapi/operations/json_producer.h"

namespace restapi::operations {

struct RuntimeRoute;

// One documented answer of an operation: its status (0 for the "default"
// answer) and whether it has a body.
struct ResponseInfo {
  int status = 0;
  bool has_body = false;
};

// An operation as the API document declares it.
struct OperationInfo {
  std::string id;                     // "insertRecord"
  std::string type_name;              // "InsertRecord"
  std::string method;                 // "POST"
  std::string path;                   // path template, "/{tenant}/ambry/v1beta1/collections/{collection}"
  std::vector<std::string> consumes;  // accepted body media types; empty accepts any
  std::vector<std::string> produces;  // answer media types
  std::vector<ResponseInfo> responses;
};

// Writes the answer for a failure of the cycle (the router's error hook).
using ErrorWriter = std::function<void(lib::http::ResponseWriter&, const lib::http::Request&, const lib::Error&)>;
using ConsumerMap = std::map<std::string, std::shared_ptr<const Consumer>, std::less<>>;
using ProducerMap = std::map<std::string, std::shared_ptr<const Producer>, std::less<>>;

// What the cycle asks of the router when it builds a route.
class API {
 public:
  virtual ~API() = default;
  // The consumers (producers) registered under exactly these media types.
  virtual ConsumerMap ConsumersFor(const std::vector<std::string>& media_types) const = 0;
  virtual ProducerMap ProducersFor(const std::vector<std::string>& media_types) const = 0;
  virtual ErrorWriter ServeErrorFor(std::string_view operation_id) const = 0;
  // Offered last in answer negotiation; its producer is the fallback.
  virtual std::string DefaultProduces() const = 0;
};

struct Route {
  const OperationInfo* operation = nullptr;
  ConsumerMap consumers;
  ProducerMap producers;
  std::vector<std::string> offers;  // answer media types, the API's default last
  std::shared_ptr<const Producer> default_producer;
  ErrorWriter serve_error;

  const Consumer* ConsumerFor(std::string_view media_type) const;
  // The producer for format, else the API's default one; nullptr when neither.
  const Producer* ProducerFor(std::string_view format) const;
};

// A path variable as the router cut it from the request path (still escaped).
struct PathParam {
  std::string name;
  std::string value;
};

// A request's route: set by the router, then completed by the operation and
// the checks before binding.
struct MatchedRoute {
  const Route* route = nullptr;   // set by the operation when the router matched
  const RuntimeRoute* runtime = nullptr;  // the router's route, when it matched
  std::vector<PathParam> params;  // in path order

  // The decoded value of a path variable, or nullopt.
  std::optional<std::string> Param(std::string_view name) const;

  bool has_body = false;
  std::string body_media_type;         // lower-case, without parameters
  const Consumer* consumer = nullptr;  // for body_media_type
  std::string format;                  // the negotiated answer media type
  bool negotiated = false;
};

// The request context carrying the request's matched route, for the
// operation and the middleware in front of it.
lib::Context WithMatchedRoute(const lib::Context& ctx, MatchedRoute route);
const MatchedRoute* MatchedRouteFrom(const lib::Context& ctx);

}  // namespace restapi::operations
