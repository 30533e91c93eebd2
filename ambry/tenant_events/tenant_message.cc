#include "ambry/tenant_events/tenant_message.h"

#include <strings.h>

#include <ctime>

#include "lib/json/value.h"

namespace ambry {

namespace {

const lib::json::Value* member(const lib::json::Value& obj, std::string_view name) {
  if (const lib::json::Value* exact = obj.Find(name)) return exact;
  for (const auto& [key, value] : obj.as_object()) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

lib::Error textField(const lib::json::Value& obj, std::string_view name, std::optional<std::string>& out) {
  const lib::json::Value* v = member(obj, name);
  if (v == nullptr || v->is_null()) return lib::Error();
  if (!v->is_string()) return lib::errors::New("field \"" + std::string(name) + "\" is not a text");
  out = std::string(v->as_string());
  return lib::Error();
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view OperationString(std::string_view action) {
  if (action == kTenantDelete || action == kTenantDeleteDone) return "deleteTenant";
  return action;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t at = 19;
  std::chrono::nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t begin = at;
    int64_t ns = 0, scale = 1'000'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (scale > 1) {
        scale /= 10;
        ns += (s[at] - '0') * scale;
      }
      ++at;
    }
    if (at == begin) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t t = ::timegm(&tm);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t - offset)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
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
    m.ParsedTime = ParseRFC3339(*m.Time);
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
