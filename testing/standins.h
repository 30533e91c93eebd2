// Test support: the npm stand-ins that scripts/standins starts (object
// store, key-value table, stream), reached on 127.0.0.1 at the ports it
// exports, and a front for them on the HTTPS cloud fake that passes requests
// on byte for byte, so tests can check and script what reaches a stand-in.
// A stand-in that is not running fails the test; it never skips.
// Thread-safe: the front's handler may run on several connection threads.
#pragma once

#include <string>
#include <string_view>

#include "testing/cloud_fake.h"

namespace ambry::testing {

// "http://127.0.0.1:<port>" of service "S3", "DYNAMODB" or "KINESIS" from
// AMBRY_TEST_<service>_PORT; throws std::runtime_error (failing the test)
// when the port is not exported.
std::string StandInURL(std::string_view service);

// A handler that sends each request on to base_url (same method, target,
// headers and body) and answers with the stand-in's answer; a transport
// failure is answered 502.
CloudFake::Handler ForwardTo(std::string base_url);

}  // namespace ambry::testing
