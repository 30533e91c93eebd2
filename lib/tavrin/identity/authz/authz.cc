/*
 * Decides whether permission strings grant a scope on a resource. Check validates the scope, turns
 * each well-formed permission into a rule with two anchored regular expressions, validates the
 * resource, and then looks for a rule whose tenant is equal and whose expressions both match.
 * Every exit of Check passes through finish, which can log the decision. The fixed grammar is
 * compiled once for the process, while the expressions made from permissions are looked up on each
 * call. EvaluateCapabilities is separate and compares plain strings.
 */
#include "lib/tavrin/identity/authz/authz.h"

#include <atomic>

#include "lib/observability/logging/context.h"
#include "lib/tavrin/utils/regexpx/regexpx.h"

namespace lib::tavrin::identity::authz {

namespace regexpx = lib::tavrin::utils::regexpx;

namespace {

// Read with relaxed order in finish, as no other data is published through this flag.
std::atomic<bool> loggingEnabled{false};

struct Grammar {
  regexpx::Regexp resource_path = regexpx::MustCompile(kResourcePathPattern);
  regexpx::Regexp scope = regexpx::MustCompile(kScopePattern);
  regexpx::Regexp tenant = regexpx::MustCompile(kTenantPattern);
  regexpx::Regexp dotted = regexpx::MustCompile(kDottedIdentifierPattern);
  regexpx::Regexp qualifiers = regexpx::MustCompile(kQualifierListPattern);
};

const Grammar& grammar() {
  // Built on first use; C++ makes this initialisation run once even when several threads arrive
  // together.
  static const Grammar g;
  return g;
}

// PartialMatch would accept a match anywhere in the text; the "^" and "$" in each pattern passed
// here make it cover the whole text. RE2's "$" does not match before a final line feed, so "a.b\n"
// is no valid scope.
bool matches(const regexpx::Regexp& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

// Keeps empty parts, so the result has one part more than there are separators: "a::b" gives "a",
// "" and "b", and an empty text gives one empty part. The parts are views into s and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  out.reserve(4);
  for (size_t at = 0;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// "*" matches any run of characters; "." and "+" only themselves.
std::string regex(std::string_view pattern) {
  std::string out;
  // Room for the worst case, in which every character becomes two, plus "^" and "$". "a.*" gets 8
  // characters and uses 7 of them.
  out.resize(2 * pattern.size() + 2);
  char* w = out.data();
  *w++ = '^';
  for (char c : pattern) {
    // Escaping these two is enough only because callers pass text that has matched the path or
    // scope grammar: what else that allows (word characters, "@", "-", "%") is literal in a
    // regular expression. A wider grammar would need more escapes here.
    if (c == '.' || c == '+') {
      *w++ = '\\';
      *w++ = c;
    } else if (c == '*') {
      *w++ = '.';
      *w++ = '*';
    } else {
      *w++ = c;
    }
  }
  *w++ = '$';
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

struct rule {
  std::string tenant;
  regexpx::Regexp resource_re;
  regexpx::Regexp scope_re;
  std::map<std::string, std::vector<std::string>> qualifiers;
};

// Returns false for a malformed permission, possibly with r partly filled, so r may be used only
// after true.
bool parseRule(std::string_view permission, rule& r) {
  const Grammar& g = grammar();
  auto parts = split(permission, ':');
  if (parts.size() != 3 || !matches(g.tenant, parts[0]) || !matches(g.resource_path, parts[1])) return false;
  std::string_view rest = parts[2];
  std::string_view scope = rest, quals;
  bool has_quals = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    scope = rest.substr(0, q);
    quals = rest.substr(q + 1);
    // Keeps "a.b?" apart from "a.b": the first has a qualifier list, though an empty one, and
    // fails the list grammar.
    has_quals = true;
  }
  if (!matches(g.scope, scope)) return false;
  r.qualifiers.clear();
  if (has_quals) {
    if (!matches(g.qualifiers, quals)) return false;
    for (std::string_view q : split(quals, '&')) {
      auto eq = q.find('=');
      if (eq == std::string_view::npos) {
        // A bare name is stored with no values. The map is then no longer empty, which is what
        // marks the rule as qualified.
        r.qualifiers[std::string(q)] = {};
        continue;
      }
      std::string name(q.substr(0, eq));
      if (r.qualifiers.contains(name)) return false;
      std::vector<std::string> values;
      for (auto v : split(q.substr(eq + 1), ',')) values.emplace_back(v);
      r.qualifiers[name] = std::move(values);
    }
  }
  // Compiled last, once the grammar has accepted both parts. This costs two lookups per
  // permission.
  auto res = regexpx::Compile(regex(parts[1]));
  auto sc = regexpx::Compile(regex(scope));
  if (!res.ok() || !sc.ok()) return false;
  r.tenant = std::string(parts[0]);
  r.resource_re = *res;
  r.scope_re = *sc;
  return true;
}

Error finish(const Context& ctx, std::string_view scope, std::string_view resource,
             const std::vector<std::string>& permissions, Error result) {
  if (loggingEnabled.load(std::memory_order_relaxed)) {
    auto log = observability::logging::From(ctx);
    // The entry is built only when the flag is set and the context's logger takes debug entries,
    // so ordinary calls skip that work.
    if (log.DebugEnabled()) {
      log.Debug("Access check", "scope", scope, "resource", resource, "permissions", permissions, "permitted",
                result.ok(), "error", result.ok() ? std::string() : result.Message());
    }
  }
  return result;
}

}  // namespace

const Error& ErrBadScope() {
  // Created once and returned by reference, so callers can compare a result with this same error.
  static const Error e = errors::New("Scope must match " + std::string(kScopePattern));
  return e;
}
const Error& ErrBadResource() {
  static const Error e = errors::New("Resource must be 2 parts: Tenant Name must match " + std::string(kTenantPattern) +
                                     ", ResourcePath must match " + std::string(kResourcePathPattern));
  return e;
}
const Error& ErrBadPermission() {
  static const Error e = errors::New(
      "Permission must be 3 parts with optional qualifier list: Tenant Name must match " + std::string(kTenantPattern) +
      ", ResourcePath must match " + std::string(kResourcePathPattern) + ", Scope must match " +
      std::string(kScopePattern) + ", optional Qualifier list must match " + std::string(kQualifierListPattern));
  return e;
}
const Error& ErrBadDottedIdentifier() {
  static const Error e = errors::New("Identifier must match " + std::string(kDottedIdentifierPattern));
  return e;
}
const Error& ErrNotAuthorized() {
  static const Error e = errors::New("Not Authorized");
  return e;
}

Error Check(const Context& ctx, std::string_view scope, std::string_view resource,
            const std::vector<std::string>& permissions) {
  const Grammar& g = grammar();
  if (!matches(g.scope, scope)) {
    observability::logging::From(ctx).Info("Check access failed", "error", ErrBadScope(), "scope", scope);
    return finish(ctx, scope, resource, permissions, ErrBadScope());
  }
  std::vector<rule> rules;
  rules.reserve(permissions.size());
  for (const auto& p : permissions) {
    rule r;
    // A malformed permission is dropped without an error, so it neither grants nor keeps its
    // neighbours from granting.
    if (parseRule(p, r)) rules.push_back(std::move(r));
  }
  auto parts = split(resource, ':');
  if (parts.size() != 2 || !matches(g.tenant, parts[0]) || !matches(g.resource_path, parts[1])) {
    observability::logging::From(ctx).Info("Check access failed", "error", ErrBadResource(), "resource", resource);
    return finish(ctx, scope, resource, permissions, ErrBadResource());
  }
  for (const rule& r : rules) {
    // Qualifiers are not evaluated here, so a rule that has them cannot be shown to apply and is
    // passed over.
    if (!r.qualifiers.empty()) continue;
    // The tenant is compared as text, without wildcards. A "*" in the requested scope is an
    // ordinary character to the rule: "ambry.*" is granted by the rule scope "ambry.*" because
    // ".*" also matches a star.
    if (r.tenant == parts[0] && matches(r.resource_re, parts[1]) && matches(r.scope_re, scope)) {
      return finish(ctx, scope, resource, permissions, Error());
    }
  }
  return finish(ctx, scope, resource, permissions, ErrNotAuthorized());
}

std::string Resource(std::string_view tenant, std::string_view resource_path) {
  return std::string(tenant) + ":" + std::string(resource_path);
}

// Two to 36 characters: one at each end and up to 34 between them.
bool IsValidTenantName(std::string_view name) { return matches(grammar().tenant, name); }

void EnableLogging() { loggingEnabled.store(true); }

std::vector<EvalContextResponse> EvaluateCapabilities(const std::vector<EvalContextRequest>& requests,
                                                      const std::vector<std::string>& user_capabilities) {
  std::vector<EvalContextResponse> out;
  out.reserve(requests.size());
  for (const auto& request : requests) {
    EvalContextResponse response;
    for (const auto& cap : request.Capabilities) {
      bool held = false;
      // Scans the whole list for each requested capability, so the cost is the product of both
      // lengths; the comparison is case-sensitive.
      for (const auto& have : user_capabilities) held = held || have == cap;
      response.EvalResponse.push_back({cap, held ? "allow" : "deny"});
    }
    out.push_back(std::move(response));
  }
  return out;
}

}  // namespace lib::tavrin::identity::authz
