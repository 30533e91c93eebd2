/*
 * Builds and sends the JSON and the form-encoded Query requests of the service clients, and
 * converts the values found in the answers. Both callers resolve the endpoint, start from the same
 * bare POST, let the session send it and then parse the body, returning the first failure.
 * Endpoint and send errors pass through unchanged, so callers can still find the service error in
 * them. The functions keep no state between calls.
 */
#include "lib/aws/protocols.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "lib/errors/error.h"
#include "lib/http/percent_encode.h"

namespace lib::aws {

namespace {

// The slash is added here, so endpoint.url is expected to come without one at its end.
lib::http::ClientRequest postTo(const Endpoint& endpoint, const Context& ctx) {
  lib::http::ClientRequest r;
  r.method = "POST";
  r.url = endpoint.url + "/";
  r.context = ctx;
  return r;
}

}  // namespace

Result<lib::json::Value> CallJSON(const Session& session, const JSONProtocol& protocol, std::string_view op,
                                  const Context& ctx, const lib::json::Value& body) {
  Result<Endpoint> endpoint = session.ServiceEndpoint(*protocol.service);
  if (!endpoint.ok()) return endpoint.error();
  lib::http::ClientRequest r = postTo(*endpoint, ctx);
  r.headers.Set("Content-Type", protocol.content_type);
  r.headers.Set("X-Amz-Target", std::string(protocol.target_prefix) + "." + std::string(op));
  r.body = lib::json::Serialize(body);
  Result<lib::http::ClientResponse> got = session.Send({protocol.service, op}, std::move(r));
  if (!got.ok()) return got.error();
  // Has to come before the parse, because empty text is not valid JSON.
  if (got->body.empty()) return lib::json::Value(lib::json::Object());
  Result<lib::json::Value> doc = lib::json::Parse(got->body);
  if (!doc.ok()) return errors::Wrap(doc.error(), std::string(op) + ": the answer is not JSON");
  // Callers can look up members of a successful answer without first checking that it is an
  // object.
  if (!doc->is_object()) return errors::New(std::string(op) + ": the answer is not a JSON object");
  return doc;
}

Result<std::unique_ptr<pugi::xml_document>> CallQuery(const Session& session, const Service& service,
                                                      std::string_view action, std::string_view version,
                                                      const QueryParams& params, const Context& ctx,
                                                      bool anonymous) {
  Result<Endpoint> endpoint = session.ServiceEndpoint(service);
  if (!endpoint.ok()) return endpoint.error();
  lib::http::ClientRequest r = postTo(*endpoint, ctx);
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  using lib::http::PercentEncode;
  // Names and values are encoded separately from the joining "&" and "=", so a value such as "a&b"
  // goes out as "a%26b" and cannot split into two parameters.
  r.body = "Action=" + PercentEncode(action) + "&Version=" + PercentEncode(version);
  for (const auto& [name, value] : params) r.body += "&" + PercentEncode(name) + "=" + PercentEncode(value);
  Result<lib::http::ClientResponse> got = session.Send({&service, action, anonymous}, std::move(r));
  if (!got.ok()) return got.error();
  // Held on the heap so that ownership can be returned: pugixml documents cannot be copied, and
  // nodes found in one are valid only while it lives.
  auto doc = std::make_unique<pugi::xml_document>();
  if (pugi::xml_parse_result parsed = doc->load_buffer(got->body.data(), got->body.size()); !parsed) {
    return errors::Errorf("%s: the answer is not XML: %s", action, parsed.description());
  }
  return doc;
}

// Searches depth first below node and compares the name after any prefix, so "ns:Error" matches
// "Error". With no match the result is a null node, whose children are an empty range, so callers
// may loop over it unchecked.
pugi::xml_node FindElement(const pugi::xml_node& node, std::string_view name) {
  return node.find_node([name](const pugi::xml_node& n) {
    std::string_view local = n.name();
    if (size_t colon = local.find(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
    return n.type() == pugi::node_element && local == name;
  });
}

Result<std::chrono::system_clock::time_point> EpochTime(const lib::json::Value& v) {
  if (!v.is_number()) return errors::New("epoch time: not a number");
  const std::string_view text = v.number_text();
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be consumed. The bound of 1e12 seconds gives at most 1e15 milliseconds,
  // which fits int64_t, so the rounding below cannot overflow; 1e300 parses but is refused here.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || std::abs(seconds) > 1e12) {
    return errors::Errorf("epoch time %q: out of range", text);
  }
  // Rounded, not cut off: the product can land just under the intended millisecond, and truncation
  // would then lose one.
  const auto ms = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000.0)));
  return std::chrono::system_clock::time_point(ms);
}

Result<std::chrono::system_clock::time_point> ISO8601Time(std::string_view text) {
  std::tm tm{};
  int frac_ms = 0;
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return errors::Errorf("time %q: not ISO 8601", text);
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
      // Only the first three digits count and shorter fractions are padded below: ".25" gives 25,
      // then 250, while ".123456" gives 123.
      if (digits < 3) frac_ms = frac_ms * 10 + (*rest - '0');
      ++digits;
      ++rest;
    }
    for (; digits < 3; ++digits) frac_ms *= 10;
  }
  // The rest must match exactly, so other offsets, a missing zone and trailing text are all
  // refused.
  if (std::string_view(rest) != "Z" && std::string_view(rest) != "+00:00") {
    return errors::Errorf("time %q: not in UTC", text);
  }
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  const std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(frac_ms);
}

Result<std::string> NewRequestToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return errors::New("request token: no random bytes");
  // Fixes the version digit to 4 and, in the next line, the variant bits to 10: 0xff becomes 0x4f
  // and 0xbf. The variant digit is therefore 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 32 digits and 4
    // hyphens in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// A non-object, an absent member and a member of another type all give nullopt; an empty string is
// still returned as a value.
std::optional<std::string> StringMember(const lib::json::Value& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const lib::json::Value* v = object.Find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace lib::aws
