// The identity model shared by the identity library: the result of a token
// validation, a token's claims, and the principal, tenant and permission
// records the Trova service exchanges, with their JSON forms. Records read
// from the services skip unknown members and match member names without
// regard to letter case; token claims are read by their exact names and a
// repeated claim is refused.
// Thread-safe: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/tavrin/identity/runtime/date_time.h"

namespace lib::tavrin::identity::runtime {

// Text types kept apart from plain text, so a context entry of one is not
// found as the other.
struct PrincipalKind {
  std::string value;
  bool operator==(const PrincipalKind&) const = default;
};
struct TokenType {
  std::string value;  // "JWT", "at+jwt", "Ostrel.interactive"
  bool operator==(const TokenType&) const = default;
};
struct TokenTypeDetail {
  std::string value;  // "pellix", "dorra", "ostrel.vu", "ostrel.qo", "ostrel.zurn"
  bool operator==(const TokenTypeDetail&) const = default;
};

struct QoProfile {
  std::string QoUsername;
  bool operator==(const QoProfile&) const = default;
};
struct Profile {
  QoProfile QoProfile_;
  std::string Email, FirstName, LastName, FullName;
  bool operator==(const Profile&) const = default;
};

struct Principal {
  std::string Name;
  PrincipalKind Kind;
  DateTime CreatedAt;
  std::string CreatedBy;
  Profile Profile_;
  std::string Label;
  std::optional<std::vector<std::string>> Tenants;  // null when absent
  DateTime RevokedAt;
  std::string RevokedBy;
  bool operator==(const Principal&) const = default;
};

struct QoMetadataStack {
  std::string Name, IdpURL;
  bool operator==(const QoMetadataStack&) const = default;
};
struct QoMetadata {
  std::vector<QoMetadataStack> Stacks;
  bool operator==(const QoMetadata&) const = default;
};

struct Tenant {
  std::string Name, Status;
  std::optional<QoMetadata> QoMetadata_;
  DateTime CreatedAt;
  std::string CreatedBy;
  DateTime DeletedAt;
  std::string DeletedBy;
  bool operator==(const Tenant&) const = default;
};

struct PermissionSet {
  std::string Kind, Name;
  std::optional<std::vector<std::string>> Permissions;
  bool operator==(const PermissionSet&) const = default;
};

struct ValidateInfo {
  std::string Name, Issuer;
  Principal Principal_;
  Tenant Tenant_;
  int64_t CacheControl = 0;
  std::string ClientId, Kind;
  std::vector<std::string> Groups, Capabilities;
  std::string SubjectType, Host, Scheme, Port;
  DateTime ValidatedAt;
  bool operator==(const ValidateInfo&) const = default;
};

struct ClaimsInfo {
  std::string Issuer, Subject;
  std::vector<std::string> Audience;  // "aud": one text or a list
  std::optional<double> Expiry, NotBefore, IssuedAt;  // numeric dates
  std::string ID;
  std::string UserID, ClientID, Tenant;
  std::vector<std::string> Groups;
  std::string Capabilities;  // comma-separated
  std::string SubjectType, ResourceGroupUrl;
  bool operator==(const ClaimsInfo&) const = default;
};

template <class T>
struct Page {
  std::vector<T> Items;
  std::optional<std::string> NextLink;  // null on the last page
  bool operator==(const Page&) const = default;
};
using PrincipalList = Page<Principal>;
using TenantList = Page<Tenant>;

// JSON forms. Reading fails with the reader's error and leaves out as it was.
lib::json::Value MarshalJSON(const Principal& p);
lib::json::Value MarshalJSON(const Tenant& t);
lib::json::Value MarshalJSON(const PermissionSet& p);
lib::json::Value MarshalJSON(const ValidateInfo& v);
lib::json::Value MarshalJSON(const ClaimsInfo& c);
Error UnmarshalJSON(const lib::json::Value& v, Principal& out);
Error UnmarshalJSON(const lib::json::Value& v, Tenant& out);
Error UnmarshalJSON(const lib::json::Value& v, PermissionSet& out);
Error UnmarshalJSON(const lib::json::Value& v, ValidateInfo& out);
Error UnmarshalJSON(const lib::json::Value& v, PrincipalList& out);
Error UnmarshalJSON(const lib::json::Value& v, TenantList& out);

// The one reader of token claims: the payload text, exact member names
// (RFC 7519), a repeated member refused.
Result<ClaimsInfo> DecodeClaims(std::string_view payload);

}  // namespace lib::tavrin::identity::runtime
