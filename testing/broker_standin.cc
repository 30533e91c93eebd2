/*
 * Answers service discovery lookups from a table the test fills. The embedded server calls serve()
 * on its connection threads, which takes mu_ and tries the override, then the token, then the
 * route, then the table; the setters take the same mutex, so a change applies from the next
 * request served.
 */
#include "testing/broker_standin.h"

#include <fstream>
#include <sstream>

#include "lib/json/value.h"

namespace ambry::testing {

// The handler captures this; server_ is not copyable, so neither is this class and the pointer
// cannot end up in a copy.
BrokerStandIn::BrokerStandIn(std::string token, CloudFake::Options options)
    : token_(std::move(token)), server_([this](const FakeRequest& r) { return serve(r); }, std::move(options)) {}

std::string BrokerStandIn::CAPem() const {
  // Read anew on each call; a file that cannot be opened gives an empty string, not an error.
  std::ifstream in(CA().ca_file());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BrokerStandIn::AddService(const std::string& sidecar, const std::string& service, int port) {
  std::lock_guard<std::mutex> l(mu_);
  // Adding the same pair again replaces its port.
  services_[{sidecar, service}] = port;
}

void BrokerStandIn::SetOverride(std::optional<FakeResponse> r) {
  std::lock_guard<std::mutex> l(mu_);
  override_ = std::move(r);
}

FakeResponse BrokerStandIn::serve(const FakeRequest& r) {
  std::lock_guard<std::mutex> l(mu_);
  if (override_) return *override_;
  auto json = [](int status, std::string body) {
    FakeResponse out;
    out.status = status;
    out.body = std::move(body);
    out.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    return out;
  };
  // Checked before the route, so a wrong token gets 401 even on an unknown path.
  if (r.Header("Authorization") != "Bearer " + token_) return json(401, R"({"code":401,"message":"unauthorized"})");
  if (r.method != "GET" || r.Path() != "/v2/discover") return json(404, R"({"code":404,"message":"not found"})");
  const std::string sidecar = r.Param("sidecarName");
  const std::string service = r.Param("serviceName");
  auto it = services_.find({sidecar, service});
  if (it == services_.end()) return json(404, R"({"code":404,"message":"service not found"})");
  std::string port = std::to_string(it->second);
  std::string body = "{\"success\":true,\"serviceName\":";
  lib::json::AppendQuoted(body, service);
  body += ",\"sidecarName\":";
  lib::json::AppendQuoted(body, sidecar);
  body += ",\"serviceLocation\":\"127.0.0.1:" + port + "\",\"port\":" + port + ",\"transport\":\"tcp\"}";
  return json(200, body);
}

}  // namespace ambry::testing
