// Test support: a stand-in for the node's IPC broker over HTTPS on
// 127.0.0.1, port 0, with a certificate of its own CA (hand CA() to the
// plugin context as the data-plane root). GET "/v2/discover" with the
// expected bearer token answers the services it knows; unknown ones get 404
// {"code":404,"message":"service not found"}, a wrong token 401. A test may
// replace the answer of any request.
// Thread-safe: requests are served on the server's threads; the setters may
// be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/cloud_fake.h"

namespace ambry::testing {

class BrokerStandIn {
 public:
  // options: the certificates to serve with, when not made ones.
  explicit BrokerStandIn(std::string token, CloudFake::Options options = {});

  int Port() const { return server_.Port(); }
  const TlsCerts& CA() const { return server_.CA(); }
  // The CA certificate as PEM text.
  std::string CAPem() const;

  // (sidecar, service) answers with port on 127.0.0.1.
  void AddService(const std::string& sidecar, const std::string& service, int port);
  // Answers every request with this instead; nullopt goes back to serving.
  void SetOverride(std::optional<FakeResponse> r);
  std::vector<FakeRequest> Requests() const { return server_.Requests(); }

 private:
  FakeResponse serve(const FakeRequest& r);

  const std::string token_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int> services_;  // guarded by mu_
  std::optional<FakeResponse> override_;                          // guarded by mu_
  CloudFake server_;  // last: its threads use the members above
};

}  // namespace ambry::testing
