/*
 * Builds the attribute sets that describe a process: one routine reads them from environment
 * variables, the other overlays one resource on another. Both write through the same helper, so a
 * key written again keeps its position and takes the later value. When input is bad, an error
 * comes back beside a usable result, so the caller can go on with what out holds.
 */
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/wendle/telemetry/export.h"

namespace lib::wendle::telemetry {

namespace {

void setAttribute(Attributes& attrs, const std::string& key, const std::string& value) {
  for (auto& [k, v] : attrs) {
    if (k == key) {
      v = value;
      return;
    }
  }
  attrs.emplace_back(key, value);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Turns %XX into one byte, so "a%2Cb" becomes "a,b", and leaves "+" as it is. The hex checks come
// first because std::stoi throws on text it can't convert. On false, out may hold a partial value.
bool percentDecode(std::string_view in, std::string& out) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || !hex(in[i + 1]) || !hex(in[i + 2])) return false;
    out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

}  // namespace

bool SpanContext::Valid() const { return traceID != TraceID{} && spanID != SpanID{}; }

lib::Error Merge(const Resource& base, const Resource& winner, Resource& out) {
  // Schemas conflict only when both are set and differ; out then holds base alone, with none of
  // winner's attributes.
  if (!base.SchemaURL.empty() && !winner.SchemaURL.empty() && base.SchemaURL != winner.SchemaURL) {
    out = base;
    return lib::errors::Errorf("conflicting Schema URL: %s and %s", base.SchemaURL, winner.SchemaURL);
  }
  Resource merged = base;
  if (!winner.SchemaURL.empty()) merged.SchemaURL = winner.SchemaURL;
  for (const auto& [k, v] : winner.attributes) setAttribute(merged.attributes, k, v);
  out = std::move(merged);
  return {};
}

lib::Error resourceFromEnvironment(Resource& out) {
  out = Resource{};
  lib::Error err;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); env != nullptr && *env != '\0') {
    std::string_view rest(env);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t eq = pair.find('=');
      std::string value;
      // An empty value ("a=") is accepted, but an empty key or an empty pair, as in "a=1,,b=2", is
      // not. A bad pair is skipped and only the first one is reported.
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)).empty() ||
          !percentDecode(trim(pair.substr(eq + 1)), value)) {
        if (!err) err = lib::errors::Errorf("partial resource: invalid pair %q", std::string(pair));
        continue;
      }
      setAttribute(out.attributes, trim(pair.substr(0, eq)), value);
    }
  }
  // Read after the attribute list so that it replaces a service.name given there.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    setAttribute(out.attributes, "service.name", name);
  }
  return err;
}

}  // namespace lib::wendle::telemetry
