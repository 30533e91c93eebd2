// An operation of the API: its handler interface and function adapter, and
// the operation type whose ServeHTTP runs the whole cycle for one request
// (checks, binding, handler, responder). Declared from the operation's
// parameter record and responders:
//   AMBRY_OPERATION(Ping, "ping", "GET", "/{tenant}/ambry/v1beta1/ping",
//                   MediaTypes("application/json"), MediaTypes("application/json"),
//                   PingOK, PingDefault)
// gives PingHandler, PingHandlerFunc, Ping (the operation type) and NewPing.
// The API's own operations are declared with AMBRY_API_OPERATION, which
// takes id, method and path from their row of the route table.
// Thread-safe: an operation value and its handler are shared by all requests
// and only read; everything else is one per request.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "restapi/operations/cycle.h"
#include "restapi/operations/parameters.h"
#include "restapi/operations/responders.h"
#include "restapi/operations/route.h"
#include "restapi/operations/route_table.h"
#include "restapi/operations/runtime_context.h"

namespace restapi::operations {

template <class Params>
class OperationHandler {
 public:
  virtual ~OperationHandler() = default;
  virtual ResponderPtr Handle(Params params) = 0;
};

// Installs a plain function as an operation's handler.
template <class Params>
class OperationHandlerFunc : public OperationHandler<Params> {
 public:
  using Function = std::function<ResponderPtr(Params)>;
  explicit OperationHandlerFunc(Function fn) : fn_(std::move(fn)) {}
  ResponderPtr Handle(Params params) override { return fn_(std::move(params)); }

 private:
  Function fn_;
};

// D gives `Params` and `static const OperationInfo& Info()`.
template <class D>
class Operation {
 public:
  using Params = typename D::Params;
  using Handler = OperationHandler<Params>;

  Operation(RuntimeContext& context, std::shared_ptr<Handler> handler)
      : context_(&context), handler_(std::move(handler)), route_(&context.RouteFor(D::Info())) {
    if (handler_ == nullptr) throw std::invalid_argument("operation " + D::Info().type_name + " without a handler");
  }

  // The router puts the request's MatchedRoute into its context
  // (WithMatchedRoute) and calls this; a route the router matched gets this
  // operation's cycle route when its operation id is this one's.
  void ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) const {
    const MatchedRoute* matched = MatchedRouteFrom(r.context);
    if (matched == nullptr) throw std::logic_error("request not routed to operation " + D::Info().id);
    MatchedRoute m = *matched;
    if (m.route == nullptr && m.runtime != nullptr && m.runtime->OperationID() == D::Info().id) m.route = route_;
    if (m.route != route_) throw std::logic_error("request not routed to operation " + D::Info().id);
    Serve(w, r, std::move(m));
  }

  // The handler that the router's slot of this operation holds.
  lib::http::HandlerFunc HTTPHandler() const {
    return [op = std::make_shared<const Operation>(*this)](lib::http::ResponseWriter& w, lib::http::Request& r) {
      op->ServeHTTP(w, r);
    };
  }

  // The cycle for a request that matched this operation's route.
  void Serve(lib::http::ResponseWriter& w, lib::http::Request& r, MatchedRoute matched) const {
    Params params{};
    lib::Error err = CheckRequest(r, matched);
    if (!err) err = params.BindRequest(r, matched);
    if (err) return RespondError(w, r, matched, err);
    Respond(w, r, matched, handler_->Handle(std::move(params)));
  }

  static const OperationInfo& Info() { return D::Info(); }
  const Route& route() const { return *route_; }
  RuntimeContext& context() const { return *context_; }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  RuntimeContext* context_;
  std::shared_ptr<Handler> handler_;
  const Route* route_;
};

template <class... T>
std::vector<std::string> MediaTypes(const T&... types) {
  return {std::string(types)...};
}

namespace detail {

template <class... Responses>
OperationInfo MakeOperationInfo(std::string id, std::string type_name, std::string method, std::string path,
                                std::vector<std::string> consumes, std::vector<std::string> produces) {
  return OperationInfo{std::move(id),
                       std::move(type_name),
                       std::move(method),
                       std::move(path),
                       std::move(consumes),
                       std::move(produces),
                       {ResponseInfo{Responses::kStatus, Responses::kHasBody}...}};
}

}  // namespace detail
}  // namespace restapi::operations

#define AMBRY_OPERATION(Op, ID, METHOD, PATH, CONSUMES, PRODUCES, ...)                                              \
  struct Op##Descriptor {                                                                                           \
    using Params = Op##Params;                                                                                      \
    static const ::restapi::operations::OperationInfo& Info() {                                                     \
      static const ::restapi::operations::OperationInfo info =                                                      \
          ::restapi::operations::detail::MakeOperationInfo<__VA_ARGS__>(ID, #Op, METHOD, PATH, CONSUMES, PRODUCES); \
      return info;                                                                                                  \
    }                                                                                                               \
  };                                                                                                                \
  using Op = ::restapi::operations::Operation<Op##Descriptor>;                                                      \
  using Op##Handler = ::restapi::operations::OperationHandler<Op##Params>;                                          \
  using Op##HandlerFunc = ::restapi::operations::OperationHandlerFunc<Op##Params>;                                  \
  inline Op New##Op(::restapi::operations::RuntimeContext& context, std::shared_ptr<Op##Handler> handler) {         \
    return Op(context, std::move(handler));                                                                         \
  }

// An operation of the route table: AMBRY_OPERATION with the id, method and
// path of its row (k<Op>Route).
#define AMBRY_API_OPERATION(Op, CONSUMES, PRODUCES, ...)                                                  \
  AMBRY_OPERATION(Op, std::string(::restapi::operations::k##Op##Route.operation_id),                      \
                  std::string(::restapi::operations::k##Op##Route.method),                                \
                  std::string(::restapi::operations::k##Op##Route.path), CONSUMES, PRODUCES, __VA_ARGS__)
