/*
 * Turns a field's tag text into settings and uses them to read one value from the environment.
 * ParseFieldTag cuts the text at commas, takes the first part as the variable name and hands the
 * others to parseTag and the scan helpers. The resulting Tag goes to LoadFlag, LoadInt64 or
 * LoadText, depending on the kind of field. Failures at either stage are returned, not replaced by
 * a default.
 */
#include "ambry/cfg/unmarshal.h"

#include <cctype>
#include <vector>

namespace ambry::cfg {
namespace {

// Yields at least one part and keeps empty ones: "A,,B" gives "A", "" and "B". The parts are views
// into s, so s must outlive them.
std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// "default=" followed by one word.
lib::Result<std::string> scanDefault(std::string_view part) {
  constexpr std::string_view kPrefix = "default=";
  if (!part.starts_with(kPrefix)) return lib::errors::Errorf("input does not match format: %q", part);
  std::string_view rest = part.substr(kPrefix.size());
  size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  if (end == 0) return lib::errors::Errorf("unexpected EOF: %q", part);
  return std::string(rest.substr(0, end));
}

// "postgres_version", the operator and a decimal integer.
lib::Result<int64_t> scanVersion(std::string_view part, std::string_view op) {
  // parseTag has already found the keyword and op at the front of part, so the offset cannot pass
  // its end.
  std::string_view rest = part.substr(std::string_view("postgres_version").size() + op.size());
  size_t end = 0;
  if (end < rest.size() && (rest[end] == '+' || rest[end] == '-')) ++end;
  while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
  // Text after the digits is ignored, so 15.2 gives 15; no digits at all, or a value beyond int64,
  // fails in ParseInt64.
  lib::Result<int64_t> v = ParseInt64(rest.substr(0, end));
  if (!v.ok()) return lib::errors::Errorf("expected integer in %q", part);
  return v;
}

}  // namespace

std::pair<std::string_view, std::string_view> parseTag(std::string_view part) {
  size_t at = part.find_first_of("><=!");
  if (at == std::string_view::npos) return {part, {}};
  // In postgres_version>=15 the operator starts at index 16 and the = after it makes it two
  // characters; in default=abc it is one.
  size_t len = at + 1 < part.size() && part[at + 1] == '=' ? 2 : 1;
  return {part.substr(0, at), part.substr(at, len)};
}

lib::Result<std::optional<Tag>> ParseFieldTag(std::string_view text) {
  if (text.empty() || text == "-") return std::optional<Tag>();
  std::vector<std::string_view> parts = splitComma(text);
  Tag tag;
  tag.variable = std::string(parts[0]);
  bool versioned = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    // Keywords other than the three below are skipped without an error.
    auto [keyword, op] = parseTag(parts[i]);
    if (keyword == "default") {
      lib::Result<std::string> d = scanDefault(parts[i]);
      if (!d.ok()) return d.error();
      tag.def = std::move(*d);
    } else if (keyword == "required") {
      tag.required = true;
    } else if (keyword == "postgres_version") {
      // A flag of its own, because a tag may state -1, the value that also means no version.
      if (versioned) {
        return lib::errors::New("postgresTagVersion is already set, delete duplicate postgres_version tag");
      }
      lib::Result<int64_t> v = scanVersion(parts[i], op);
      if (!v.ok()) return v.error();
      versioned = true;
      tag.version = *v;
      tag.op = std::string(op);
    }
  }
  return std::optional<Tag>(std::move(tag));
}

lib::Result<bool> isPostgresVersionCorrect(int64_t server, int64_t tag, std::string_view op) {
  if (op == "<") return server < tag;
  if (op == ">") return server > tag;
  if (op == "==") return server == tag;
  if (op == "!=") return server != tag;
  if (op == "<=") return server <= tag;
  if (op == ">=") return server >= tag;
  return lib::errors::New("Unknown Postgres version comparator");
}

lib::Result<bool> LoadFlag(const EnvSource& env, const Tag& tag, int64_t server_version) {
  std::string text;
  if (tag.required) {
    lib::Result<std::string> v = GetenvRequired(env, tag.variable);
    if (!v.ok()) return v.error();
    text = std::move(*v);
  } else {
    text = GetenvOptional(env, tag.variable, tag.def);
    // With default=false and postgres_version>=15, an unset variable gives "false" on server 14
    // and "true" on 16. A -1 on either side leaves the rule out.
    if (server_version != -1 && tag.version != -1) {
      lib::Result<bool> on = isPostgresVersionCorrect(server_version, tag.version, tag.op);
      if (!on.ok()) return on.error();
      // A set variable is taken as it is; unset, the rule turns the switch on.
      if (*on) text = GetenvOptional(env, tag.variable, "true");
    }
  }
  // Covers an unset variable without a default as well as one set to empty text.
  if (text.empty()) return false;
  lib::Result<bool> b = ParseBool(text);
  if (!b.ok()) return lib::errors::Wrap(b.error(), tag.variable);
  return b;
}

lib::Result<int64_t> LoadInt64(const EnvSource& env, const Tag& tag) {
  if (tag.required) return GetenvRequiredInt64(env, tag.variable);
  int64_t def = 0;
  if (!tag.def.empty()) {
    // The default is parsed before the lookup, so a bad one fails even when the variable is set.
    lib::Result<int64_t> d = ParseInt64(tag.def);
    if (!d.ok()) return lib::errors::Errorf("failed to convert default config value to int: %s", tag.def);
    def = *d;
  }
  return GetenvOptionalInt64(env, tag.variable, def);
}

lib::Result<std::string> LoadText(const EnvSource& env, const Tag& tag) {
  if (tag.required) return GetenvRequired(env, tag.variable);
  return GetenvOptional(env, tag.variable, tag.def);
}

}  // namespace ambry::cfg
