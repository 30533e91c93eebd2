/*
 * Turns JSON text into the broker records and back. Decoding goes through parseObject, which
 * guarantees an object, and then through one small reader per member, each returning an empty
 * Error on success. Encoding appends members to one string with putText and putRaw, which share a
 * flag for placing commas. Absent and null members both decode to an absent field, and absent
 * fields are not written.
 */
#include "lib/brokerclient/records.h"

#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace lib::brokerclient {
namespace {

using lib::json::Value;

Error kindError(std::string_view name, std::string_view want) {
  return errors::Errorf("json: member %q is not a %s", std::string(name), std::string(want));
}

// Leaves out untouched when the member is missing or null, so the caller's field stays absent. An
// empty string is a value: "" gives a present, empty text.
Error readText(const Value& obj, std::string_view name, std::optional<std::string>& out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return kindError(name, "string");
  out = std::string(v->as_string());
  return {};
}

Error readInt(const Value& obj, std::string_view name, std::optional<int64_t>& out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return {};
  // Checking the kind first keeps AsInt64 away from non-numbers. A number such as 1.5 has no
  // integer value and ends in the same error as text would.
  std::optional<int64_t> n = v->is_number() ? v->AsInt64() : std::nullopt;
  if (!n) return kindError(name, "integer");
  out = *n;
  return {};
}

Error readParameters(const Value& obj, std::optional<Parameter>& out) {
  const Value* v = obj.Find("parameters");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return kindError("parameters", "object");
  // Collected in a local map, so a bad value halfway through leaves out as it was. An empty object
  // gives a present but empty map.
  Parameter p;
  for (const auto& [k, val] : v->as_object()) {
    if (!val.is_string()) return kindError("parameters", "object of strings");
    p[k] = std::string(val.as_string());
  }
  out = std::move(p);
  return {};
}

// Refuses valid JSON such as an array or a bare number, so callers can look up members without
// checking the kind again.
lib::Result<Value> parseObject(std::string_view json) {
  lib::Result<Value> v = lib::json::Parse(json);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return errors::New("json: cannot decode " + std::string(lib::json::TypeName(v->type())) +
                                          " into an object");
  return v;
}

// The caller starts first at true and passes the same flag for all members of one object. Two
// calls with a=1 and b=2 as text append "a":"1" and then ,"b":"2".
void putText(std::string& out, bool& first, std::string_view name, std::string_view value) {
  out += first ? "" : ",";
  first = false;
  lib::json::AppendQuoted(out, name);
  out += ':';
  lib::json::AppendQuoted(out, value);
}

// Appends raw unquoted, so it must already be valid JSON, such as a number, true or a nested
// object.
void putRaw(std::string& out, bool& first, std::string_view name, std::string_view raw) {
  out += first ? "" : ",";
  first = false;
  lib::json::AppendQuoted(out, name);
  out += ':';
  out += raw;
}

// Parameter is an ordered map, so equal maps give equal text; an empty one gives {}.
std::string parameterText(const Parameter& p) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : p) putText(out, first, k, v);
  return out + "}";
}

}  // namespace

lib::Result<DiscoveryResponse> DecodeDiscoveryResponse(std::string_view json) {
  lib::Result<Value> v = parseObject(json);
  if (!v.ok()) return v.error();
  DiscoveryResponse r;
  const Value* success = v->Find("success");
  if (success != nullptr && !success->is_null()) {
    if (!success->is_bool()) return kindError("success", "boolean");
    r.Success = success->as_bool();
  }
  // All the readers run, in the listed order, before the loop looks at the first error. If both
  // errorCode and port are of the wrong kind, errorCode is the one reported. The partly filled r
  // is then dropped.
  for (Error e : {readText(*v, "apiForm", r.ApiForm), readText(*v, "endpointUrl", r.EndpointUrl),
                  readInt(*v, "errorCode", r.ErrorCode), readText(*v, "errorMessage", r.ErrorMessage),
                  readParameters(*v, r.Parameters), readInt(*v, "port", r.Port),
                  readText(*v, "protocol", r.Protocol), readText(*v, "serviceLocation", r.ServiceLocation),
                  readText(*v, "serviceName", r.ServiceName), readText(*v, "sidecarName", r.SidecarName),
                  readText(*v, "transport", r.Transport)}) {
    if (e) return e;
  }
  return r;
}

lib::Result<ErrorResponse> DecodeErrorResponse(std::string_view json) {
  lib::Result<Value> v = parseObject(json);
  if (!v.ok()) return v.error();
  std::optional<int64_t> code;
  std::optional<std::string> message;
  if (Error e = readInt(*v, "code", code)) return e;
  if (Error e = readText(*v, "message", message)) return e;
  // Unlike the discovery reply, this record cannot tell absent from empty: a missing code becomes
  // 0 and a missing message "".
  return ErrorResponse{code.value_or(0), message.value_or("")};
}

// Members are written in alphabetical order, which keeps the output the same for equal records. A
// new member has to be put in its place by hand.
std::string EncodeDiscoveryResponse(const DiscoveryResponse& r) {
  std::string out = "{";
  bool first = true;
  if (r.ApiForm) putText(out, first, "apiForm", *r.ApiForm);
  if (r.EndpointUrl) putText(out, first, "endpointUrl", *r.EndpointUrl);
  if (r.ErrorCode) putRaw(out, first, "errorCode", std::to_string(*r.ErrorCode));
  if (r.ErrorMessage) putText(out, first, "errorMessage", *r.ErrorMessage);
  if (r.Parameters) putRaw(out, first, "parameters", parameterText(*r.Parameters));
  if (r.Port) putRaw(out, first, "port", std::to_string(*r.Port));
  if (r.Protocol) putText(out, first, "protocol", *r.Protocol);
  if (r.ServiceLocation) putText(out, first, "serviceLocation", *r.ServiceLocation);
  if (r.ServiceName) putText(out, first, "serviceName", *r.ServiceName);
  if (r.SidecarName) putText(out, first, "sidecarName", *r.SidecarName);
  if (r.Success) putRaw(out, first, "success", *r.Success ? "true" : "false");
  if (r.Transport) putText(out, first, "transport", *r.Transport);
  return out + "}";
}

// The three plain strings are written even when empty; only the optional fields can be left out.
// The key here is "endpointURL", while the discovery reply spells it "endpointUrl".
std::string EncodeServiceRegistrationRequest(const ServiceRegistrationRequest& r) {
  std::string out = "{";
  bool first = true;
  putText(out, first, "apiForm", r.ApiForm);
  if (r.EndpointURL) putText(out, first, "endpointURL", *r.EndpointURL);
  if (r.Parameters) putRaw(out, first, "parameters", parameterText(*r.Parameters));
  if (r.Port) putRaw(out, first, "port", std::to_string(*r.Port));
  putText(out, first, "protocol", r.Protocol);
  putText(out, first, "transport", r.Transport);
  return out + "}";
}

}  // namespace lib::brokerclient
