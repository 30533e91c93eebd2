// Shared set-up of this folder's tests: session settings that reach a
// CloudFake (endpoint, its CA, the test key, a fake clock that auto-advances
// through back-off) and a scripted front that answers a code N times before
// passing requests on.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/aws/session.h"
#include "lib/runtime/fake_clock.h"
#include "testing/cloud_fake.h"

namespace lib::aws::testsupport {

inline lib::sql::secrets::Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class CloudTest {
 public:
  // Stand-ins check the signing time against their own clock: their tests
  // start the fake clock's wall time at the real one.
  explicit CloudTest(bool real_wall_time = false)
      : clock_(real_wall_time ? std::make_shared<lib::runtime::FakeClock>(
                                    std::chrono::steady_clock::time_point(std::chrono::hours(24)),
                                    std::chrono::system_clock::now())
                              : std::make_shared<lib::runtime::FakeClock>()) {
    clock_->SetAutoAdvance(true);
  }

  // Options for a session on the fake; extra environment on top.
  SessionOptions Options(std::map<std::string, std::string> env = {}) {
    env.emplace("AWS_ENDPOINT_URL", fake_.URL());
    env.emplace("AWS_ACCESS_KEY_ID", "S3RVER");
    env.emplace("AWS_SECRET_ACCESS_KEY", "S3RVER");
    env.emplace("AWS_EC2_METADATA_DISABLED", "true");
    SessionOptions o;
    o.region = "us-west-2";
    o.getenv = EnvOf(std::move(env));
    o.curl_options.ca_file = fake_.CA().ca_file();
    // The stand-ins serve every test process at once: on a loaded machine a
    // transfer may pause for seconds, so sessions allow what production does.
    o.curl_options.stall_timeout = std::chrono::seconds(30);
    o.runtime = &rt_;
    o.random = [] { return 0.5; };
    return o;
  }
  std::shared_ptr<Session> NewSession(SessionOptions o) {
    auto s = Session::New(std::move(o));
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    return *s;
  }
  std::shared_ptr<Session> NewSession() { return NewSession(Options()); }

  // Answers the first n requests whose operation is op with answer, then
  // hands every request to next.
  void FailFirst(std::string op, int n, ambry::testing::FakeResponse answer, ambry::testing::CloudFake::Handler next) {
    auto left = std::make_shared<std::atomic<int>>(n);
    fake_.SetHandler([=](const ambry::testing::FakeRequest& r) {
      if ((op.empty() || r.Operation() == op) && (*left)-- > 0) return answer;
      return next(r);
    });
  }

  std::shared_ptr<lib::runtime::FakeClock> clock_;
  lib::runtime::Runtime rt_{clock_};
  ambry::testing::CloudFake fake_{[](const ambry::testing::FakeRequest&) { return ambry::testing::FakeResponse(); }};
};

}  // namespace lib::aws::testsupport
