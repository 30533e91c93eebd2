// Test support: serves requests in memory through operations of the request
// cycle, with the API's JSON consumer and producer and the service's error
// writer, and records the answers.
// Not thread-safe: one driver per test.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambry/errors/serve.h"
#include "lib/context/context.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/value.h"
#include "restapi/operations/json_consumer.h"
#include "restapi/operations/json_producer.h"
#include "restapi/operations/route.h"
#include "restapi/operations/runtime_context.h"

namespace restapi::operations {

// An API with "application/json" served by the JSON consumer and producer;
// more can be registered.
class TestAPI : public API {
 public:
  TestAPI() {
    consumers_["application/json"] = std::make_shared<JSONConsumer>();
    producers_["application/json"] = std::make_shared<JSONProducer>();
  }

  void RegisterConsumer(const std::string& type, std::shared_ptr<const Consumer> c) { consumers_[type] = std::move(c); }
  void RegisterProducer(const std::string& type, std::shared_ptr<const Producer> p) { producers_[type] = std::move(p); }

  ConsumerMap ConsumersFor(const std::vector<std::string>& types) const override {
    ConsumerMap out;
    for (const std::string& t : types) {
      if (auto it = consumers_.find(t); it != consumers_.end()) out[t] = it->second;
    }
    return out;
  }
  ProducerMap ProducersFor(const std::vector<std::string>& types) const override {
    ProducerMap out;
    for (const std::string& t : types) {
      if (auto it = producers_.find(t); it != producers_.end()) out[t] = it->second;
    }
    return out;
  }
  ErrorWriter ServeErrorFor(std::string_view) const override {
    return [](lib::http::ResponseWriter& w, const lib::http::Request& r, const lib::Error& err) {
      ambry::errors::ServeError(w, r, err);
    };
  }
  std::string DefaultProduces() const override { return "application/json"; }

 private:
  std::map<std::string, std::shared_ptr<const Consumer>> consumers_;
  std::map<std::string, std::shared_ptr<const Producer>> producers_;
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // Body bytes; sent with a "Content-Length" unless chunked is set (or a
  // "Content-Length" is among the headers).
  std::optional<std::string> body;
  bool chunked = false;
  // Replaces body when set.
  std::shared_ptr<lib::http::BodyReader> stream;
  std::vector<PathParam> params;
  lib::Context context;
};

struct TestAnswer {
  int status = 0;
  lib::http::Headers headers;
  std::string body;
  bool aborted = false;

  // The answer body parsed; null when it is not JSON.
  lib::json::Value json() const {
    lib::Result<lib::json::Value> v = lib::json::Parse(body);
    return v.ok() ? std::move(*v) : lib::json::Value();
  }
  // The "code" and "message" of an error answer.
  std::string code() const { return member("code"); }
  std::string message() const { return member("message"); }

 private:
  std::string member(std::string_view name) const {
    lib::json::Value v = json();
    const lib::json::Value* m = v.Find(name);
    return m != nullptr && m->is_string() ? m->as_string() : std::string();
  }
};

inline lib::http::Request MakeTestRequest(TestRequest t) {
  lib::http::Request r = lib::http::MakeRequest(std::move(t.method), std::move(t.target));
  bool has_length = false;
  for (const auto& [name, value] : t.headers) {
    r.headers.Add(name, value);
    has_length = has_length || lib::http::EqualFold(name, "Content-Length");
  }
  if (t.stream != nullptr) {
    r.body = std::move(t.stream);
  } else if (t.body) {
    if (!t.chunked && !has_length) r.headers.Add("Content-Length", std::to_string(t.body->size()));
    r.body = std::make_shared<lib::http::StringBody>(std::move(*t.body));
  }
  r.context = std::move(t.context);
  return r;
}

class RequestDriver {
 public:
  RequestDriver() : context_(api_) {}

  TestAPI& api() { return api_; }
  RuntimeContext& context() { return context_; }

  // Serves t through op as the router would: its route and path values in
  // the request context, then ServeHTTP.
  template <class Op>
  TestAnswer Serve(const Op& op, TestRequest t, lib::http::ResponseWriter* writer = nullptr) {
    std::vector<PathParam> params = std::move(t.params);
    lib::http::Request r = MakeTestRequest(std::move(t));
    r.context = WithMatchedRoute(r.context, MatchedRoute{.route = &op.route(), .params = std::move(params)});
    lib::http::ResponseRecorder recorder;
    op.ServeHTTP(writer != nullptr ? *writer : recorder, r);
    return TestAnswer{recorder.status(), recorder.headers(), recorder.body(), recorder.aborted()};
  }

 private:
  TestAPI api_;
  RuntimeContext context_;
};

}  // namespace restapi::operations
