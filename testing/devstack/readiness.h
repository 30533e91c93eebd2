// When the local stack's ambry-vyx is ready for use: its control endpoint
// has answered "starting" and later "healthy" (before its checks start it
// already says "healthy", so that alone proves nothing), and its ping has
// answered {"status":"healthy"}.
// Not thread-safe: the supervisor's loop owns it.
#pragma once

#include <string>
#include <string_view>

namespace ambry::testing::devstack {

class Readiness {
 public:
  // One "/v1/health" answer: its status code and body.
  void Health(long status, std::string_view body);
  // One ping answer: its status code and body.
  void Ping(long status, std::string_view body);
  bool Ready() const { return healthy_after_starting_ && ping_healthy_; }

 private:
  bool starting_seen_ = false;
  bool healthy_after_starting_ = false;
  bool ping_healthy_ = false;
};

// The text of one member of a JSON object's text; "" when it is not there.
std::string Member(std::string_view json, std::string_view key);

}  // namespace ambry::testing::devstack
