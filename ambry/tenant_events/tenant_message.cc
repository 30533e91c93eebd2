/*
 * Turns a record's JSON text into a TenantMessage and builds the JSON text of the acknowledgement.
 * Parsing reads one field after another through a shared lookup and stops at the first bad one, so
 * a caller gets a complete message or an error.
 */
#include "ambry/tenant_events/tenant_message.h"

#include <strings.h>

#include "lib/format/rfc3339.h"
#include "lib/json/value.h"

namespace ambry {

namespace {

// The pointer refers into obj and is valid only while obj lives. Comparing lengths first keeps a
// key such as "Tenant" from matching "TenantID" as a prefix.
const lib::json::Value* member(const lib::json::Value& obj, std::string_view name) {
  if (const lib::json::Value* exact = obj.Find(name)) return exact;
  for (const auto& [key, value] : obj.as_object()) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

// An absent or null field is no error and leaves out unset.
lib::Error textField(const lib::json::Value& obj, std::string_view name, std::optional<std::string>& out) {
  const lib::json::Value* v = member(obj, name);
  if (v == nullptr || v->is_null()) return lib::Error();
  if (!v->is_string()) return lib::errors::New("field \"" + std::string(name) + "\" is not a text");
  out = std::string(v->as_string());
  return lib::Error();
}

}  // namespace

// For other actions the result is a view of the caller's text and must not outlive it.
std::string_view OperationString(std::string_view action) {
  if (action == kTenantDelete || action == kTenantDeleteDone) return "deleteTenant";
  return action;
}

lib::Result<TenantMessage> parseMessage(std::string_view body) {
  auto parsed = lib::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  TenantMessage m;
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) return lib::errors::New("the message is not a JSON object");
  std::optional<std::string> tenant, action, request;
  if (lib::Error e = textField(*parsed, "TenantID", tenant)) return e;
  if (lib::Error e = textField(*parsed, "Action", action)) return e;
  if (lib::Error e = textField(*parsed, "RequestID", request)) return e;
  if (lib::Error e = textField(*parsed, "Time", m.Time)) return e;
  if (m.Time) {
    // This runs whenever the field is present, so an empty text is an error too, unlike a missing
    // or null Time.
    m.ParsedTime = lib::format::ParseRFC3339(*m.Time);
    if (!m.ParsedTime) return lib::errors::New("field \"Time\" is not an RFC 3339 time: " + *m.Time);
  }
  m.TenantID = tenant.value_or("");
  m.Action = action.value_or("");
  m.RequestID = request.value_or("");
  return m;
}

std::string NotificationJSON(const TenantMessage& m, std::string_view serviceID, std::string_view status) {
  constexpr auto kEscape = lib::json::Escape::kRecord;
  std::string out = "{\"action\":";
  // Quoting the values keeps a quote inside one, as in r"1, from ending the string early.
  lib::json::AppendQuoted(out, m.Action, kEscape);
  out += ",\"serviceID\":";
  lib::json::AppendQuoted(out, serviceID, kEscape);
  out += ",\"status\":";
  lib::json::AppendQuoted(out, status, kEscape);
  out += ",\"tenantID\":";
  lib::json::AppendQuoted(out, m.TenantID, kEscape);
  out += ",\"version\":1,\"requestID\":";
  lib::json::AppendQuoted(out, m.RequestID, kEscape);
  out += '}';
  return out;
}

}  // namespace ambry
