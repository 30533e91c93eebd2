// A cloud session: one region, one credentials source, one transport, and
// the rules every request follows. Each attempt is signed anew (Signature
// Version 4 headers); transport failures, 5xx and 429 answers and throttling
// codes are retried at most max_retries times with jittered exponential
// back-off (longer for throttling), slept on the runtime's clock so that
// tests use a fake one. With debug on, one log line per attempt through the
// request context's logger: operation, host, status, attempt and code, never
// headers, signatures, tokens or bodies.
//
// The session is also the lib/sql CloudSession: the shared-file, web-identity
// and instance-role credential providers are made on it.
// Thread-safe: immutable after New; every method may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/aws/endpoints.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/http/curl_round_tripper.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/secrets/credentials.h"

namespace lib::aws {

// One call of a service API.
struct Operation {
  const Service* service = nullptr;
  std::string_view name;  // "GetSecretValue"
  // Requests without any signature (the web-identity exchange).
  bool anonymous = false;
};

struct SessionOptions {
  std::string region = {};
  // Null: the default chain (environment, shared credentials file, web
  // identity, instance role), made on this session.
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> credentials = nullptr;
  // Null: libcurl with curl_options.
  lib::http::RoundTripperPtr transport = nullptr;
  lib::http::CurlOptions curl_options = {};
  // Null: the process environment (endpoints, credential sources).
  lib::sql::secrets::Getenv getenv = nullptr;
  // Clock of signatures and expiries, and the back-off sleeps; null: Default().
  lib::runtime::Runtime* runtime = nullptr;
  int max_retries = 3;
  bool debug = false;
  // Draws in [0, 1) for the back-off jitter; null: a randomly seeded engine.
  std::function<double()> random = nullptr;
  std::chrono::milliseconds base_delay{100};
  std::chrono::milliseconds throttle_base_delay{500};
  std::chrono::milliseconds max_delay{20'000};
};

// The pause before retry attempt+1: draw (in [0, 1]) times
// min(max, base * 2^attempt).
std::chrono::nanoseconds BackoffDelay(int attempt, std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                      double draw);

namespace detail {
struct SessionCore;
}  // namespace detail

class Session : public lib::sql::secrets::CloudSession {
 public:
  static Result<std::shared_ptr<Session>> New(SessionOptions options);

  const std::string& Region() const;
  Result<Endpoint> ServiceEndpoint(const Service& service) const;
  const std::shared_ptr<lib::sql::secrets::CredentialsProvider>& Credentials() const { return credentials_; }
  // The clock and sleeps of the session's waits.
  lib::runtime::Runtime& runtime() const;

  // Sends request (an absolute URL on the service's endpoint) for op under
  // the session's rules. A 2xx answer is returned; any other is the
  // ServiceError it carries; a transport failure after the last retry is
  // returned as it is; the context's end stops the call and its back-off.
  Result<lib::http::ClientResponse> Send(const Operation& op, lib::http::ClientRequest request) const;

  // CloudSession.
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> SharedCredentialsProvider() override;
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> WebIdentityRoleProvider(
      std::string_view role_arn, std::string_view session_name, std::string_view token_file) override;
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> InstanceRoleProvider() override;

  explicit Session(std::shared_ptr<detail::SessionCore> core);

 private:
  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> credentials_;  // set once in New
};

}  // namespace lib::aws
