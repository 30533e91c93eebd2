// Shared set-up of the tests on the npm stand-ins: a front (the HTTPS cloud
// fake passing requests on to the stand-in, so requests are checked and
// counted as sent) and sessions on it with the stand-ins' test key.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib/aws/cloud_support_test.h"
#include "lib/aws/protocols.h"
#include "testing/standins.h"

namespace lib::aws::testsupport {

class StandInTest : public CloudTest {
 public:
  explicit StandInTest(std::string_view service)
      : CloudTest(/*real_wall_time=*/true), standin_(ambry::testing::StandInURL(service)) {
    PassOn();
  }
  // The front passes every request on.
  void PassOn() { fake_.SetHandler(Forward()); }
  ambry::testing::CloudFake::Handler Forward() const { return ambry::testing::ForwardTo(standin_); }
  // A name no other test uses.
  static std::string UniqueName(std::string_view prefix) {
    Result<std::string> t = NewRequestToken();
    return std::string(prefix) + t->substr(0, 8) + t->substr(9, 4);
  }

 private:
  std::string standin_;
};

}  // namespace lib::aws::testsupport
