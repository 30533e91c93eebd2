#include "testing/standins.h"

#include <cstdlib>
#include <stdexcept>

#include "lib/http/curl_round_tripper.h"

namespace ambry::testing {

std::string StandInURL(std::string_view service) {
  const std::string name = "AMBRY_TEST_" + std::string(service) + "_PORT";
  const char* port = std::getenv(name.c_str());
  if (port == nullptr || *port == '\0') {
    throw std::runtime_error(name + " is not set: start the stand-ins with scripts/standins (scripts/test does)");
  }
  return "http://127.0.0.1:" + std::string(port);
}

CloudFake::Handler ForwardTo(std::string base_url) {
  auto transport = lib::http::NewCurlRoundTripper({.stall_timeout = std::chrono::seconds(30)});
  return [transport, base_url = std::move(base_url)](const FakeRequest& in) {
    lib::http::ClientRequest out;
    out.method = in.method;
    out.url = base_url + in.target;
    for (const auto& [name, value] : in.headers) {
      // These describe the incoming connection and its framing, not the one used for the onward
      // request.
      if (lib::http::EqualFold(name, "Content-Length") || lib::http::EqualFold(name, "Connection")) continue;
      out.headers.Add(name, value);
    }
    out.body = in.body;
    auto got = transport->RoundTrip(std::move(out));
    FakeResponse answer;
    if (!got.ok()) {
      answer.status = 502;
      answer.body = got.error().Message();
      return answer;
    }
    answer.status = got->status;
    answer.body = std::move(got->body);
    // The body is a complete string by now, so the framing it arrived with, such as chunks, no
    // longer applies.
    for (const auto& [name, value] : got->headers.fields()) {
      if (lib::http::EqualFold(name, "Content-Length") || lib::http::EqualFold(name, "Transfer-Encoding") ||
          lib::http::EqualFold(name, "Connection")) {
        continue;
      }
      answer.headers.emplace_back(name, value);
    }
    return answer;
  };
}

}  // namespace ambry::testing
