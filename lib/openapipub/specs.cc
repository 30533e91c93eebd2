/*
 * Reads versioned OpenAPI documents from disk into a map and answers HTTP requests out of that
 * map. LoadOpenAPISpecs passes each candidate file through fromJSON, which yields the version that
 * becomes the map key, while the stored value stays the file's unparsed text. The finished Specs
 * is handed to NewOpenAPISpecsMiddleware, whose handler cuts a version out of the request path and
 * looks it up. Loading has to finish before the handler is built, because the handler holds its
 * Specs as const.
 */
#include "lib/openapipub/specs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"

namespace lib::openapipub {

namespace logging = lib::observability::logging;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/service/info/specs/";
constexpr std::string_view kSuffix = "/openapi.json";

// Takes a text member; a member of another kind is a decoding failure.
Error textMember(const json::Value& obj, std::string_view name, std::string& out) {
  // An absent or null member leaves out untouched and counts as success, so callers see an empty
  // string for it.
  const json::Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) {
    return errors::New("json: cannot decode " + std::string(json::TypeName(v->type())) + " member \"" +
                       std::string(name) + "\" as text");
  }
  out = std::string(v->as_string());
  return Error();
}

}  // namespace

// The view points into docs_, so it stays valid only until that version is set again or this Specs
// is destroyed.
std::pair<std::string_view, bool> Specs::Get(std::string_view version) const {
  auto it = docs_.find(version);
  if (it == docs_.end()) return {{}, false};
  return {it->second, true};
}

void Specs::Set(std::string version, std::string bytes) { docs_[std::move(version)] = std::move(bytes); }

Result<openAPISpec> fromJSON(std::string_view bytes) {
  openAPISpec spec;
  // Holds the first decoding failure instead of returning it at once, because the version check
  // below takes precedence. Text that isn't JSON therefore reports an empty title and an empty
  // version.
  Error decoded;
  Result<json::Value> doc = json::Parse(bytes);
  if (!doc.ok()) {
    decoded = doc.error();
  } else if (!doc->is_object()) {
    decoded = errors::New("json: cannot decode " + std::string(json::TypeName(doc->type())) + " as a document");
  } else {
    decoded = textMember(*doc, "openapi", spec.openapi);
    if (const json::Value* info = doc->Find("info"); info != nullptr && info->is_object()) {
      if (Error e = textMember(*info, "title", spec.title); e && !decoded) decoded = e;
      if (Error e = textMember(*info, "version", spec.version); e && !decoded) decoded = e;
    } else if (info != nullptr && !info->is_null() && !decoded) {
      decoded = errors::New("json: cannot decode member \"info\" as an object");
    }
  }
  // For "v1beta1.12" the dot is at index 7, giving apiVersion "v1beta1" and specRevision "12".
  // "v1beta1" has no dot and "v1.2.3" has a second one at index 4, so both are refused.
  const size_t dot = spec.version.find('.');
  if (dot == std::string::npos || spec.version.find('.', dot + 1) != std::string::npos) {
    return errors::New("spec titled '" + spec.title + "' has improperly formatted info.version field '" +
                       spec.version + "'");
  }
  spec.apiVersion = spec.version.substr(0, dot);
  spec.specRevision = spec.version.substr(dot + 1);
  if (decoded) return decoded;
  return spec;
}

Result<Specs> LoadOpenAPISpecs(const Context& ctx, const std::string& dir, const std::vector<std::string>& versions) {
  const logging::Logger log = logging::From(ctx).With("specDir", dir);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return errors::New("open " + dir + ": " + ec.message());
  // Directory iteration order is unspecified. Sorting by name makes it predictable which file wins
  // when two carry the same API version, since the later Set replaces the earlier one.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  Specs specs;
  std::vector<std::string> stored;
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    const size_t dot = name.rfind('.');
    // The test for npos must come before substr, which would throw on it. The match is
    // case-sensitive and looks at the last dot only, so "a.b.json" is taken and "a.JSON" is not.
    if (e.is_directory(ec) || dot == std::string::npos || name.substr(dot) != ".json") continue;
    const std::string path = (fs::path(dir) / name).string();
    std::ifstream f(path, std::ios::binary);
    if (!f) return errors::New("open " + path + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return errors::New("read " + path + ": " + std::strerror(errno));
    Result<openAPISpec> spec = fromJSON(bytes);
    // One malformed file fails the whole load, even if its version was not requested.
    if (!spec.ok()) {
      log.Error(spec.error(), "unable to parse JSON OpenAPI spec file", "file", name);
      return spec.error();
    }
    if (spec->openapi.empty()) {
      log.Info("skipped OpenAPI spec with missing openapi field", "file", name);
      continue;
    }
    if (std::find(versions.begin(), versions.end(), spec->apiVersion) != versions.end()) {
      log.Info("loaded OpenAPI spec", "version", spec->apiVersion, "filename", name);
      specs.Set(spec->apiVersion, std::move(bytes));
      stored.push_back(spec->apiVersion);
    } else {
      log.Info("skipped OpenAPI spec with unrequested version", "version", spec->apiVersion, "filename", name);
    }
  }
  // Runs after all files are read, since any of them may supply a version. An empty request list
  // passes and yields an empty Specs.
  for (const std::string& v : versions) {
    if (std::find(stored.begin(), stored.end(), v) == stored.end()) {
      return errors::New("no spec found for version '" + v + "'");
    }
  }
  return specs;
}

void writeAPIError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  std::string body = "{\"code\":";
  json::AppendQuoted(body, code);
  body += ",\"message\":";
  json::AppendQuoted(body, message);
  body += "}";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

http::HandlerFunc NewOpenAPISpecsMiddleware(Specs specs, http::HandlerFunc next) {
  // Copies of the handler share this one immutable map, and their ownership keeps the views
  // returned by Get alive while they are written.
  auto shared = std::make_shared<const Specs>(std::move(specs));
  return [shared, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string_view path = r.Path();
    if (r.method != "GET" || path.substr(0, kPrefix.size()) != kPrefix) {
      next(w, r);
      return;
    }
    const logging::Logger log = logging::From(r.context);
    // Prefix and suffix are 20 and 13 characters, so a path needs at least 34 to hold a version.
    // Without the size test, "/service/info/specs/openapi.json" (32 characters, the two sharing a
    // slash) would match both and make the length below wrap around.
    if (path.size() > kPrefix.size() + kSuffix.size() && path.ends_with(kSuffix)) {
      const std::string_view version =
          path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
      auto [bytes, found] = shared->Get(version);
      if (found) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        if (Error err = w.Write(bytes)) log.Error(err, "error writing spec bytes");
        return;
      }
      log.Info("no spec file exists for the requested version", "version", version);
      writeAPIError(w, 404, "ErrNotFound", "No spec file exists for the requested version");
      return;
    }
    log.Info("bad specs request path", "url", r.target);
    writeAPIError(w, 400, "ErrBadRequest", "Invalid specs request path");
  };
}

}  // namespace lib::openapipub
