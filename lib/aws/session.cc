/*
 * Signs, sends and retries cloud requests. Session is a thin front: it holds the credentials
 * provider and hands each request with it to SessionCore::send, which signs a fresh copy per
 * attempt, judges the answer and sleeps for BackoffDelay between attempts. The core owns the
 * options, the clock and the random engine and is also what the default credential providers are
 * made on, so New builds it before them.
 */
#include "lib/aws/session.h"

#include <algorithm>

#include "lib/aws/detail/session_core.h"
#include "lib/aws/service_error.h"
#include "lib/errors/error.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/secrets/sigv4.h"

namespace lib::aws {

namespace secrets = lib::sql::secrets;
namespace sigv4 = lib::sql::secrets::sigv4;

namespace detail {

namespace {

// Replaces null hooks by the process defaults, so later code calls getenv and transport without a
// check. A negative max_retries becomes 0, which still allows the first attempt.
SessionOptions filled(SessionOptions o) {
  if (!o.getenv) o.getenv = secrets::ProcessGetenv;
  if (!o.transport) o.transport = lib::http::NewCurlRoundTripper(o.curl_options);
  if (o.max_retries < 0) o.max_retries = 0;
  return o;
}

// Headers of the transport's own that a signature must not cover.
bool unsigned_header(std::string_view name) {
  // Authorization is in the list because sign writes it last: a value left by the caller would be
  // signed and then replaced.
  return lib::http::EqualFold(name, "Authorization") || lib::http::EqualFold(name, "User-Agent") ||
         lib::http::EqualFold(name, "Expect") || lib::http::EqualFold(name, "Content-Length");
}

// Completes r in place for one attempt. Headers that the signature covers must be set before they
// are copied into s; one changed after that would no longer match what was signed.
Error sign(const SessionCore& core, const Operation& op, const URLParts& url, lib::http::ClientRequest& r,
           secrets::CredentialsProvider* creds, const std::string& payload_hash) {
  if (creds == nullptr) return errors::New("no credentials provider");
  // Asked on each attempt, so credentials renewed during a back-off are picked up by the next one.
  Result<secrets::Credentials> c = creds->Retrieve(r.context);
  if (!c.ok()) return errors::Wrap(c.error(), "cloud credentials");
  r.headers.Set("Host", url.authority);
  r.headers.Set("X-Amz-Date", sigv4::AmzDate(core.runtime().WallNow()));
  // Without a token the header is removed, so that one the caller left in the request is neither
  // signed nor sent.
  if (c->SessionToken.empty()) {
    r.headers.Del("X-Amz-Security-Token");
  } else {
    r.headers.Set("X-Amz-Security-Token", c->SessionToken);
  }
  // The object store checks the body against this header and signs it.
  if (op.service == &kS3) r.headers.Set("x-amz-content-sha256", payload_hash);
  sigv4::HeaderSignRequest s;
  s.method = r.method;
  s.path = url.path;
  s.query = url.query;
  s.region = core.options.region;
  s.service = std::string(op.service->signing_name);
  s.payload_hash = payload_hash;
  // Covers the caller's own headers as well, such as X-Amz-Target, not just those set above.
  for (const auto& [name, value] : r.headers.fields()) {
    if (!unsigned_header(name)) s.headers.emplace_back(name, value);
  }
  Result<sigv4::HeaderSignature> signature = sigv4::SignHeaders(s, *c);
  if (!signature.ok()) return signature.error();
  r.headers.Set("Authorization", signature->authorization);
  return Error();
}

}  // namespace

// Members are initialized in the order of their declaration, so options must stay declared ahead
// of runtime_, whose initializer reads it.
SessionCore::SessionCore(SessionOptions o)
    : options(filled(std::move(o))),
      runtime_(options.runtime ? options.runtime : &lib::runtime::Default()),
      engine_(std::random_device{}()) {}

// Drawing changes the engine, which concurrent sends share, hence the lock. A caller's own random
// function is called without it and must cope with concurrent calls itself.
std::chrono::nanoseconds SessionCore::backoff(int attempt, bool throttled) const {
  double draw;
  if (options.random) {
    draw = options.random();
  } else {
    std::lock_guard lock(random_mu_);
    draw = std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }
  return BackoffDelay(attempt, throttled ? options.throttle_base_delay : options.base_delay, options.max_delay, draw);
}

// The loop leaves by a 2xx answer, a signing error, a failure that is not to be retried, the last
// allowed attempt, or an interrupted sleep.
Result<lib::http::ClientResponse> SessionCore::send(const Operation& op, lib::http::ClientRequest request,
                                                    secrets::CredentialsProvider* creds) const {
  if (op.service == nullptr) return errors::New("cloud request: no service");
  Result<URLParts> url = SplitURL(request.url);
  if (!url.ok()) return url.error();
  // The hash and the split URL are the same for all attempts, so they are computed once, outside
  // the loop.
  const std::string payload_hash = sigv4::HexSha256(request.body);
  const lib::Context ctx = request.context;
  const auto log = lib::observability::logging::From(ctx);
  for (int attempt = 0;; ++attempt) {
    // The original stays unsigned: signing writes headers into the copy, and the transport then
    // consumes it.
    lib::http::ClientRequest r = request;
    if (!op.anonymous) {
      // A signing or credentials error is returned at once and is not retried.
      if (Error e = sign(*this, op, *url, r, creds, payload_hash)) return e;
    }
    Result<lib::http::ClientResponse> got = options.transport->RoundTrip(std::move(r));
    Error failure;
    int status = 0;
    bool retry = false, throttled = false;
    if (!got.ok()) {
      failure = got.error();
      // When the context has ended, its error is reported in place of the transport error, and no
      // further attempt is made.
      if (Error done = ctx.Err()) failure = done;
      retry = !ctx.Done();
    } else {
      status = got->status;
      if (status >= 200 && status < 300) {
        if (options.debug) {
          log.Info("cloud request", "operation", op.name, "host", url->authority, "status", status, "attempt",
                   attempt + 1, "code", "");
        }
        return got;
      }
      failure = ParseServiceError(status, got->headers, got->body);
      const std::string_view code = ErrorCode(failure);
      // A throttling code counts under any status: a 400 with ThrottlingException is retried after
      // the longer pause, while a 400 with ValidationException is returned at once.
      throttled = status == 429 || IsThrottlingCode(code);
      retry = throttled || status >= 500 || IsTransientCode(code);
    }
    if (options.debug) {
      // Status 0 means that no answer arrived, so the error itself is logged. For an answer only
      // the code is logged, since the service's message is taken from the body.
      if (status == 0) {
        log.Info("cloud request", "operation", op.name, "host", url->authority, "status", status, "attempt",
                 attempt + 1, "code", "", "error", failure);
      } else {
        log.Info("cloud request", "operation", op.name, "host", url->authority, "status", status, "attempt",
                 attempt + 1, "code", ErrorCode(failure));
      }
    }
    // attempt counts from 0, so max_retries = 3 permits four requests: attempts 0 to 3.
    if (!retry || attempt >= options.max_retries) return failure;
    // If the context ends during the pause, the sleep's error is returned, not the failure that
    // led to the retry.
    if (Error e = runtime().Sleep(ctx, backoff(attempt, throttled))) return e;
  }
}

}  // namespace detail

std::chrono::nanoseconds BackoffDelay(int attempt, std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                      double draw) {
  std::chrono::nanoseconds ceiling = max;
  // Comparing base with max shifted right avoids overflow in base * 2^attempt. With base 100 ms
  // and max 250 ms, attempt 1 compares 100 with 125 and gives 200 ms; attempt 2 compares 100 with
  // 62.5 and keeps the cap of 250 ms. An attempt below 0 or from 30 on also gets the cap.
  if (attempt >= 0 && attempt < 30 && base.count() < (max.count() >> attempt)) ceiling = base * (int64_t{1} << attempt);
  draw = std::clamp(draw, 0.0, 1.0);
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ceiling.count()) * draw));
}

// Leaves credentials_ null; New sets it. Until then Send fails for operations that are not
// anonymous.
Session::Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

Result<std::shared_ptr<Session>> Session::New(SessionOptions options) {
  if (options.region.empty()) return errors::New("cloud session: no region");
  auto core = std::make_shared<detail::SessionCore>(std::move(options));
  auto session = std::make_shared<Session>(core);
  // The chain goes into the session, not into core->options; send receives the provider as an
  // argument.
  if (core->options.credentials) {
    session->credentials_ = core->options.credentials;
  } else {
    const std::string name = core->getenv()("AWS_ROLE_SESSION_NAME").value_or("ambry");
    session->credentials_ =
        secrets::NewChainProvider(secrets::DefaultCredProviders(core, name, core->getenv()));
  }
  return session;
}

const std::string& Session::Region() const { return core_->options.region; }

lib::runtime::Runtime& Session::runtime() const { return core_->runtime(); }

Result<Endpoint> Session::ServiceEndpoint(const Service& service) const {
  return ResolveEndpoint(service, core_->options.region, core_->getenv());
}

// The raw pointer is enough because credentials_ keeps the provider alive for the length of the
// call.
Result<lib::http::ClientResponse> Session::Send(const Operation& op, lib::http::ClientRequest request) const {
  return core_->send(op, std::move(request), credentials_.get());
}

std::shared_ptr<secrets::CredentialsProvider> Session::SharedCredentialsProvider() {
  return core_->SharedCredentialsProvider();
}
std::shared_ptr<secrets::CredentialsProvider> Session::WebIdentityRoleProvider(std::string_view role_arn,
                                                                               std::string_view session_name,
                                                                               std::string_view token_file) {
  return core_->WebIdentityRoleProvider(role_arn, session_name, token_file);
}
std::shared_ptr<secrets::CredentialsProvider> Session::InstanceRoleProvider() { return core_->InstanceRoleProvider(); }

}  // namespace lib::aws
