// The permission check of the identity library: whether a list of
// permission strings ("tenant:resource-path:scope", with an optional
// "?qualifiers" after the scope) grants one scope on one resource
// ("tenant:resource-path"), and the local evaluation of capabilities.
// Patterns are compiled through the process-wide regular-expression cache.
// Thread-safe: all functions may be called concurrently; EnableLogging is
// called once at start, before requests arrive.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace lib::tavrin::identity::authz {

inline constexpr std::string_view kTenantPattern = R"(^[a-z0-9][a-z0-9-]{0,34}[a-z0-9]$)";
inline constexpr std::string_view kResourcePathPattern =
    R"(^([*]|[\w][+\w@-]*[*]?)([.][*]|[.][\w%][+\w@%-]*[*]?)*$)";
inline constexpr std::string_view kScopePattern =
    R"(^([*]|([\w][\w@-]*[.]([*]|[\w][\w@-]*)))([.]([*]|[\w][\w@-]*))*$)";
inline constexpr std::string_view kQualifierListPattern =
    R"(^([_a-z][_a-z0-9]*(\.[_a-z][_a-z0-9]*)*(=(([^&,"\s?=]|\\")+)+(,(([^&,"\s?=]|\\")+))*)?)(&([_a-z][_a-z0-9]*(\.[_a-z][_a-z0-9]*)*(=(([^&,"\s?=]|\\")+)+(,(([^&,"\s?=]|\\")+))*)?))*$)";
inline constexpr std::string_view kDottedIdentifierPattern = R"(^[_a-z][_a-z0-9@]*(?:\.[_a-z][_a-z0-9]*)*$)";

// Check's failures.
const Error& ErrBadScope();
const Error& ErrBadResource();
const Error& ErrBadPermission();
const Error& ErrBadDottedIdentifier();
const Error& ErrNotAuthorized();

// Empty when one permission grants scope on resource; otherwise
// ErrBadScope (tested first), ErrBadResource or ErrNotAuthorized. Malformed
// permissions and permissions with qualifiers never grant; the first
// granting permission ends the scan.
Error Check(const Context& ctx, std::string_view scope, std::string_view resource,
            const std::vector<std::string>& permissions);

// tenant + ":" + resource path, unchecked.
std::string Resource(std::string_view tenant, std::string_view resource_path);
bool IsValidTenantName(std::string_view name);
// Turns on the debug entry "Access check" of every Check.
void EnableLogging();

struct CapabilitiesStatus {
  std::string Capability;
  std::string Status;  // "allow" or "deny"
};
struct EvalContextRequest {
  lib::json::Value Context;  // handed on unchanged; not consulted locally
  std::vector<std::string> Capabilities;
};
struct EvalContextResponse {
  std::vector<CapabilitiesStatus> EvalResponse;
};
// One response per request, one status per requested capability (repeats
// included): "allow" when the user holds it exactly, else "deny".
std::vector<EvalContextResponse> EvaluateCapabilities(const std::vector<EvalContextRequest>& requests,
                                                      const std::vector<std::string>& user_capabilities);

}  // namespace lib::tavrin::identity::authz
