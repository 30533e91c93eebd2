/*
 * Builds URLs and requests for a cloud API and sends them with a bearer token. DoRequest drives a
 * call: it renews the token if it is about to expire, lets NewRequest attach it, sends through Do
 * and turns the status into a result or an error. Do passes each response through the handlers,
 * and a retry handler may call Do again with the same request. mu_ guards the override host and
 * default tenant, tokenMux_ the token, and no method here holds both at once.
 */
#include "lib/cloudsdk/base_client.h"

#include <openssl/rand.h>

#include <utility>

#include "lib/http/curl_round_tripper.h"
#include "lib/http/percent_encode.h"

namespace lib::cloudsdk {
namespace {

// Used when the config names no Host.
constexpr std::string_view kProductionRootDomain = "cloud.invalid";

// Joins and cleans path parts: empty parts, "." and repeated slashes go,
// ".." removes the part before it.
std::string CleanPath(const std::vector<std::string>& parts) {
  // Works as a stack of segments. The parts "t", "a//b", "./c" and "../d" push t, a, b and c; ".."
  // then removes c and d is pushed, giving "t/a/b/d". A ".." on an empty stack is ignored. The
  // result has no leading slash.
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    size_t start = 0;
    while (start <= part.size()) {
      size_t slash = part.find('/', start);
      std::string seg = part.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (seg == "..") {
        if (!out.empty()) out.pop_back();
      } else if (!seg.empty() && seg != ".") {
        out.push_back(seg);
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  std::string path;
  for (const std::string& s : out) path += (path.empty() ? "" : "/") + s;
  return path;
}

}  // namespace

// Keys are the status as decimal text. Do counts only from 400 up, so a code that did not occur
// gives 0.
uint32_t Request::GetNumErrorsByResponseCode(int code) const {
  auto it = NumErrorsByType.find(std::to_string(code));
  return it == NumErrorsByType.end() ? 0 : it->second;
}

// Dots survive percent-encoding, so "." and ".." have to be refused here or they would act as path
// steps. An empty value would leave out a segment.
Result<std::string> PathSegment(const std::string& value) {
  if (value.empty() || value == "." || value == "..") {
    return errors::New("invalid path segment \"" + value + "\"");
  }
  return http::PercentEncode(value);
}

Result<std::shared_ptr<BaseClient>> BaseClient::NewClient(Config config) {
  if (!config.Host.empty() && !config.OverrideHost.empty()) {
    return errors::New("either config.Host or config.OverrideHost may be set, setting both is invalid");
  }
  // The two sides are equal when both or neither are set, so exactly one source of tokens gets
  // through.
  if ((config.tokenRetriever != nullptr) == !config.Token.empty()) {
    return errors::New("either config.TokenRetriever or config.Token must be set, not both");
  }
  if (!config.Token.empty()) {
    // This is the SDK's token record, not the lib::Context used for timeouts. Wrapping a fixed
    // token in a retriever lets the rest of the client handle a single case.
    Context c;
    c.AccessToken = config.Token;
    config.tokenRetriever = std::make_shared<NoOpTokenRetriever>(c);
  }
  std::shared_ptr<BaseClient> b(new BaseClient());
  // The retry handler goes in first, so the configured handlers see a response after the retries
  // have been dealt with.
  if (config.RetryRequests) {
    if (config.RetryConfig) {
      b->responseHandlers_.push_back(std::make_shared<ConfigurableRetryResponseHandler>(*config.RetryConfig));
    } else {
      b->responseHandlers_.push_back(std::make_shared<DefaultRetryResponseHandler>());
    }
  }
  for (auto& h : config.ResponseHandlers) b->responseHandlers_.push_back(h);
  // Fetching a token now makes bad credentials fail at construction instead of at the first
  // request.
  auto first = config.tokenRetriever->GetTokenContext();
  if (!first.ok()) return errors::New("service.NewClient: error retrieving token: " + first.error().Message());
  b->rootDomain_ = config.Host.empty() ? std::string(kProductionRootDomain) : config.Host;
  b->overrideHost_ = config.OverrideHost;
  b->scheme_ = config.Scheme.empty() ? "https" : config.Scheme;
  b->defaultTenant_ = config.Tenant;
  // A zero duration stands for the default: 5 seconds per attempt here, and 60 seconds for the
  // expiry window below.
  b->timeout_ = config.Timeout.count() == 0 ? std::chrono::milliseconds(5000) : config.Timeout;
  b->transport_ = config.RoundTripper ? config.RoundTripper : http::NewCurlRoundTripper();
  b->tokenRetriever_ = config.tokenRetriever;
  b->tokenContext_ = *first;
  b->tokenExpireWindow_ = config.TokenExpireWindow.count() == 0 ? std::chrono::seconds(60) : config.TokenExpireWindow;
  b->clock_ = config.clock ? config.clock : runtime::SystemClock();
  return b;
}

// An override host wins even over a cluster name. Otherwise the cluster, or "api" if there is
// none, is put before the root domain.
std::string BaseClient::BuildHost(const std::string& cluster) const {
  std::lock_guard l(mu_);
  if (!overrideHost_.empty()) return overrideHost_;
  if (!cluster.empty()) return cluster + "." + rootDomain_;
  return "api." + rootDomain_;
}

// Adds the slash between host and path itself, so path must come without one, as CleanPath returns
// it.
std::string BaseClient::finish(const std::string& host, const std::string& path, const QueryValues& q) const {
  std::string url = scheme_ + "://" + host + "/" + path;
  std::string query = EncodeQuery(q);
  if (!query.empty()) url += "?" + query;
  return url;
}

Result<std::string> BaseClient::BuildURLWithTenant(const std::string& tenant, const QueryValues& q,
                                                   const std::string& cluster,
                                                   const std::vector<std::string>& parts) const {
  if (tenant.empty()) return errors::New("a non-empty tenant must be specified");
  std::vector<std::string> all{tenant};
  all.insert(all.end(), parts.begin(), parts.end());
  return finish(BuildHost(cluster), CleanPath(all), q);
}

// Replaces each {{.Name}} with its encoded parameter. With default tenant "t", "/a/{{.ID}}" and ID
// "42" give "/t/a/42". Blanks inside the braces are not trimmed, so "{{ .ID }}" is refused.
Result<std::string> BaseClient::BuildURLFromPathParams(const QueryValues& q, const std::string& cluster,
                                                       const std::string& path_template,
                                                       const std::map<std::string, std::string>& params) const {
  std::string path;
  size_t at = 0;
  while (true) {
    size_t open = path_template.find("{{", at);
    if (open == std::string::npos) {
      path += path_template.substr(at);
      break;
    }
    size_t close = path_template.find("}}", open);
    if (close == std::string::npos) return errors::New("template: unclosed action in \"" + path_template + "\"");
    std::string action = path_template.substr(open + 2, close - open - 2);
    // The shortest valid action is a dot and one character; this also keeps action[0] from being
    // read on an empty string.
    if (action.size() < 2 || action[0] != '.') return errors::New("template: bad action {{" + action + "}}");
    auto it = params.find(action.substr(1));
    if (it == params.end()) return errors::New("template: no field " + action.substr(1));
    auto seg = PathSegment(it->second);
    if (!seg.ok()) return seg.error();
    path += path_template.substr(at, open - at) + *seg;
    at = close + 2;
  }
  // Paths under /system/ belong to no tenant. Elsewhere the tenant is joined directly to the path,
  // so a template must start with a slash.
  if (!path.starts_with("/system/")) path = "/" + GetDefaultTenant() + path;
  std::string url = scheme_ + "://" + BuildHost(cluster) + path;
  std::string query = EncodeQuery(q);
  if (!query.empty()) url += "?" + query;
  return url;
}

Result<Request> BaseClient::NewRequest(const std::string& method, const std::string& url,
                                       std::optional<std::string> body,
                                       const std::map<std::string, std::string>& headers) {
  Request r;
  r.http.method = method;
  r.http.url = url;
  if (body) r.http.body = std::move(*body);
  std::string token;
  {
    // Copies the token under the lock and releases it at once. tokenMux_ must not be held by the
    // caller, or this would deadlock.
    std::lock_guard l(tokenMux_);
    token = tokenContext_.AccessToken;
  }
  if (!token.empty()) {
    r.UpdateToken(token);
    r.http.headers.Set("Ostrel-Client", std::string(kClientName) + "/" + std::string(kClientVersion));
  }
  r.http.headers.Set("Content-Type", "application/json");
  // Applied last, so the caller's headers replace the defaults set above.
  for (const auto& [k, v] : headers) r.http.headers.Set(k, v);
  return r;
}

// Sends one attempt. The attempt is counted before sending, so a handler sees 1 after the first
// try and transport errors count as well.
Result<http::ClientResponse> BaseClient::Do(Request& request) {
  ++request.NumAttempts;
  // A copy is sent, because the transport takes its request by value and a retry needs the
  // original again. Each attempt gets its own timeout.
  http::ClientRequest send = request.http;
  auto [ctx, cancel] = WithTimeout(lib::Context::Background(), timeout_);
  send.context = ctx;
  auto r = transport_->RoundTrip(std::move(send));
  cancel();
  if (!r.ok()) return r.error();
  if (r->status >= 400) ++request.NumErrorsByType[std::to_string(r->status)];
  http::ClientResponse response = std::move(*r);
  // A retry inside a handler runs a nested Do with the full chain; its response then goes on to
  // the remaining handlers here. The first error ends the chain.
  for (auto& h : responseHandlers_) {
    auto next = h->HandleResponse(*this, request, std::move(response));
    if (!next.ok()) return next.error();
    response = std::move(*next);
  }
  return response;
}

Result<http::ClientResponse> BaseClient::DoRequest(RequestParams params) {
  {
    // Read before waiting for the lock. If the count has changed once the lock is held, another
    // thread tried a renewal meanwhile; its failure is shared here instead of every waiting thread
    // asking again.
    const uint64_t seen = renewals_.load();
    std::lock_guard l(tokenMux_);
    if (renewals_ != seen && lastRenewal_) return lastRenewal_;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            (clock_->WallNow() + tokenExpireWindow_).time_since_epoch())
                            .count();
    // With StartTime 1000, ExpiresIn 3600 and a window of 60, renewal starts at wall time 4540,
    // since 4540 + 60 reaches 4600.
    if (now >= tokenContext_.StartTime + tokenContext_.ExpiresIn) {
      auto fresh = tokenRetriever_->GetTokenContext();
      ++renewals_;
      // A success clears the stored error. After a failure the old token stays in place, and a
      // call that starts later tries again.
      lastRenewal_ = fresh.error();
      if (!fresh.ok()) return fresh.error();
      tokenContext_ = std::move(*fresh);
    }
  }
  // Only a starting value; each branch below assigns req or returns.
  Result<Request> req = errors::New("unbuilt");
  auto ct = params.Headers.find("Content-Type");
  if (ct != params.Headers.end() && ct->second == "multipart/form-data") {
    if (!params.Form) return errors::New("bad request of form data");
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return errors::New("crypto/rand: read failed");
    std::string boundary;
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte gives two hex digits, so the boundary has 32 characters.
    for (unsigned char c : rnd) boundary += std::string{kHex[c >> 4], kHex[c & 15]};
    auto quote = [](const std::string& s) {
      std::string o;
      for (char c : s) {
        // Quotes and backslashes are escaped so they cannot end the quoted name, and line breaks
        // are dropped because they would end the header line.
        if (c == '"' || c == '\\') o += '\\';
        if (c != '\r' && c != '\n') o += c;
      }
      return o;
    };
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quote(params.Form->Key) +
                       "\"; filename=\"" + quote(params.Form->Filename) +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + params.Form->Content + "\r\n--" +
                       boundary + "--\r\n";
    req = NewRequest(params.Method, params.URL, std::move(body), params.Headers);
    // Must follow NewRequest, which has just copied the caller's header without a boundary; the
    // receiver cannot split the body without it.
    if (req.ok()) req->http.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  } else if (params.RawBody) {
    req = NewRequest(params.Method, params.URL, *params.RawBody, params.Headers);
  } else if (params.Body) {
    req = NewRequest(params.Method, params.URL, json::Serialize(*params.Body), params.Headers);
  } else {
    req = NewRequest(params.Method, params.URL, std::nullopt, params.Headers);
  }
  if (!req.ok()) return req.error();
  auto r = Do(*req);
  if (!r.ok()) return r.error();
  auto parsed = ParseHTTPStatusCodeInResponse(std::move(*r));
  if (parsed.error) return parsed.error;
  return std::move(*parsed.response);
}

Result<http::ClientResponse> ConfigurableRetryResponseHandler::HandleResponse(BaseClient& client, Request& request,
                                                                              http::ClientResponse response) {
  // RetryNum counts repeats, not attempts: with 3, attempts 1 to 3 may be repeated and the
  // response to attempt 4 is returned even if it is a 429.
  if (response.status != 429 || config.RetryNum < request.NumAttempts) return response;
  if (request.NumAttempts < 64) {
    // The wait doubles each time: with an Interval of 100 it is 200 ms after attempt 1 and 400 ms
    // after attempt 2. The check above keeps the shift below 64 bits.
    auto wait = std::chrono::milliseconds((int64_t(1) << request.NumAttempts) * config.Interval);
    const runtime::Clock& c = client.clock();
    if (Error e = c.SleepUntil(lib::Context::Background(), runtime::AddSaturating(c.Now(), wait))) return e;
  }
  // Goes through Do and not DoRequest, so the repeated request keeps its token and its attempt
  // count.
  return client.Do(request);
}

// Waits while a renewal is running, because DoRequest holds tokenMux_ during the fetch.
void BaseClient::UpdateTokenContext(Context c) {
  std::lock_guard l(tokenMux_);
  tokenContext_ = std::move(c);
}

std::string BaseClient::GetDefaultTenant() const {
  std::lock_guard l(mu_);
  return defaultTenant_;
}

void BaseClient::SetDefaultTenant(std::string t) {
  std::lock_guard l(mu_);
  defaultTenant_ = std::move(t);
}

void BaseClient::SetOverrideHost(std::string h) {
  std::lock_guard l(mu_);
  overrideHost_ = std::move(h);
}

}  // namespace lib::cloudsdk
