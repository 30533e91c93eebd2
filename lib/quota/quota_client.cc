/*
 * Turns quota operations into JSON requests on a BaseClient and turns the answers back into plain
 * records. The public operations build a body or query and hand it to call, which fills the path
 * template, sends the request and reports the response. Lease answers then go through DecodeLease,
 * and quota lists are decoded field by field. Decoding is lenient about missing or wrongly typed
 * fields, which keep their defaults, but strict about the outer JSON kind.
 */
#include "lib/quota/quota_client.h"

#include <utility>

namespace lib::quota {
namespace {

// The {{.Quota}} placeholder is filled from the params map given to call, so the keys there must
// match the placeholder names exactly.
constexpr std::string_view kBase = "/system/quota/v1alpha1/quotas/{{.Quota}}";

// Unset dimensions become an explicit JSON null, so the request body has "dimensions":null; an
// empty map becomes {} instead.
json::Value DimensionsJSON(const std::optional<QuotaDimensions>& d) {
  if (!d) return json::Value();
  json::Value o = json::Object();
  for (const auto& [k, v] : *d) o.Set(k, v);
  return o;
}

// Gives nullopt when the field is missing or is not an object, and skips entries whose value is
// not a string.
std::optional<QuotaDimensions> DimensionsOf(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  QuotaDimensions d;
  for (const auto& [k, x] : v->as_object()) {
    if (x.is_string()) d[k] = std::string(x.as_string());
  }
  return d;
}

// A missing key and a value of another type both give the empty string, so callers cannot tell
// them apart.
std::string TextOf(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Maps both a missing and an unparseable text to Time(). A Lease passes its plain string, and an
// empty one ends up here as a text that does not parse.
Time TimeOr0(const std::optional<std::string>& s) {
  if (!s) return Time();
  return lib::format::ParseRFC3339(*s).value_or(Time());
}

// An empty answer, seen as JSON null, gives an empty Lease without an error. An array, string or
// number is an error that names the type found.
Result<Lease> DecodeLease(const http::ClientResponse& r) {
  json::Value v;
  Lease l;
  if (Error e = cloudsdk::ParseResponse(&v, &r)) return e;
  if (v.is_object()) {
    l.ExpiresAt = TextOf(v, "expiresAt");
    l.Id = TextOf(v, "id");
  } else if (!v.is_null()) {
    return errors::New("json: cannot unmarshal " + std::string(json::TypeName(v.type())) + " into a lease");
  }
  return l;
}

}  // namespace

Time AcquireLeaseBody::GetExpiresAt() const { return TimeOr0(ExpiresAt); }
Time ExtendLeaseBody::GetExpiresAt() const { return TimeOr0(ExpiresAt); }
Time Lease::GetExpiresAt() const { return TimeOr0(ExpiresAt); }

// A window that is unset or does not parse gives zero, so zero does not prove that the service
// sent one.
std::chrono::nanoseconds Quota::GetWindow() const {
  if (!Window) return {};
  return ParseDuration(*Window).value_or(std::chrono::nanoseconds(0));
}

std::shared_ptr<Service> NewService(std::shared_ptr<cloudsdk::BaseClient> client) {
  return std::make_shared<Service>(std::move(client));
}

// Common path of the operations. A null query adds no parameters, an unset body sends none, and
// response may be null. When the URL cannot be built, it returns before anything is sent and
// leaves response untouched.
Result<http::ClientResponse> Service::call(const char* method, const std::string& path_template,
                                           std::map<std::string, std::string> params,
                                           const DimensionsQueryParams* query, std::optional<json::Value> body,
                                           Response* response) {
  cloudsdk::QueryValues q;
  if (query) cloudsdk::AddMap(q, query->Dimensions);
  auto url = Client->BuildURLFromPathParams(q, "api", path_template, params);
  if (!url.ok()) return url.error();
  cloudsdk::RequestParams p;
  p.Method = method;
  p.URL = *url;
  p.Body = std::move(body);
  auto r = Client->DoRequest(std::move(p));
  if (response != nullptr) {
    if (r.ok()) {
      *response = *r;
    } else if (const auto* e = r.error().As<cloudsdk::HTTPError>()) {
      // On an HTTP error just the status is copied; the other fields of response keep what the
      // caller had in them. Errors of other kinds change nothing.
      response->status = e->HTTPStatusCode;
    }
  }
  return r;
}

Result<Lease> Service::AcquireLease(const std::string& quota, const AcquireLeaseBody& body, Response* response) {
  json::Value b = json::Object();
  b.Set("dimensions", DimensionsJSON(body.Dimensions));
  // The key is left out when no expiry is set, unlike dimensions, which is sent as null.
  if (body.ExpiresAt) b.Set("expiresAt", *body.ExpiresAt);
  auto r = call("POST", std::string(kBase) + "/leases", {{"Quota", quota}}, nullptr, std::move(b), response);
  if (!r.ok()) return r.error();
  return DecodeLease(*r);
}

Error Service::AllowRate(const std::string& quota, const AllowRateBody& body, Response* response) {
  json::Value b = json::Object();
  b.Set("dimensions", DimensionsJSON(body.Dimensions));
  if (body.Quantity) b.Set("quantity", *body.Quantity);
  // The answer's body is not read: a successful call gives the empty Error, and a refusal arrives
  // as the error of the call.
  return call("POST", std::string(kBase) + "/rates/allow", {{"Quota", quota}}, nullptr, std::move(b), response)
      .error();
}

Error Service::DeleteQuota(const std::string& quota, const DeleteQuotaQueryParams* params, Response* response) {
  return call("DELETE", std::string(kBase), {{"Quota", quota}}, params, std::nullopt, response).error();
}

Result<Lease> Service::ExtendLease(const std::string& quota, const std::string& lease, const ExtendLeaseBody& body,
                                   Response* response) {
  // May stay the empty object {}, which asks for an extension without naming an end.
  json::Value b = json::Object();
  if (body.ExpiresAt) b.Set("expiresAt", *body.ExpiresAt);
  auto r = call("PATCH", std::string(kBase) + "/leases/{{.Lease}}", {{"Quota", quota}, {"Lease", lease}}, nullptr,
                std::move(b), response);
  if (!r.ok()) return r.error();
  return DecodeLease(*r);
}

Result<std::vector<Quota>> Service::GetQuotas(const std::string& quota, const GetQuotasQueryParams* params,
                                              Response* response) {
  auto r = call("GET", std::string(kBase), {{"Quota", quota}}, params, std::nullopt, response);
  if (!r.ok()) return r.error();
  json::Value v;
  if (Error e = cloudsdk::ParseResponse(&v, &*r)) return e;
  std::vector<Quota> out;
  // An answer without a body counts as no quotas, not as a failure.
  if (v.is_null()) return out;
  if (!v.is_array()) return errors::New("json: cannot unmarshal " + std::string(json::TypeName(v.type())) + " into a list of quotas");
  for (const json::Value& e : v.as_array()) {
    // Elements that are not objects are dropped, so the result can be shorter than the array
    // received.
    if (!e.is_object()) continue;
    Quota q;
    q.Dimensions = DimensionsOf(e.Find("dimensions"));
    q.Name = TextOf(e, "name");
    // Without an integer here the threshold stays 0, the same as a threshold of 0 sent by the
    // service.
    if (const json::Value* t = e.Find("threshold"); t && t->AsInt64()) q.Threshold = int32_t(*t->AsInt64());
    if (const json::Value* w = e.Find("window"); w && w->is_string()) q.Window = std::string(w->as_string());
    out.push_back(std::move(q));
  }
  return out;
}

Error Service::ReleaseLease(const std::string& quota, const std::string& lease, Response* response) {
  return call("DELETE", std::string(kBase) + "/leases/{{.Lease}}", {{"Quota", quota}, {"Lease", lease}}, nullptr,
              std::nullopt, response)
      .error();
}

Error Service::UpsertQuota(const std::string& quota, const UpsertQuotaBody& body, Response* response) {
  json::Value b = json::Object();
  b.Set("dimensions", DimensionsJSON(body.Dimensions));
  // A missing threshold is not refused here; the request goes out without the key and the service
  // decides.
  if (body.Threshold) b.Set("threshold", int64_t(*body.Threshold));
  return call("PUT", std::string(kBase), {{"Quota", quota}}, nullptr, std::move(b), response).error();
}

}  // namespace lib::quota
