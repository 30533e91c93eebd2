// The records of the in-memory identity service's tables. Text fields are
// compared byte for byte; lists keep insertion order.
// Thread-safe: plain values; the tables holding them are guarded by the
// service state's lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/tavrin/identity/runtime/date_time.h"
#include "lib/tavrin/identity/runtime/model.h"
#include "lib/tavrin/identity/trova/records.h"

namespace lib::tavrin::identity::mocks {

using runtime::DateTime;
// A list that may be absent, as the administration records carry it.
using trova::TextList;

struct MockTenant {
  std::string Name, Status;
  DateTime CreatedAt;
  std::string CreatedBy;
  DateTime DeletedAt;
  std::string DeletedBy;
  std::vector<std::string> Members;  // principal names
  std::optional<runtime::QoMetadata> qoMetadata;
  bool operator==(const MockTenant&) const = default;
};

struct MockPrincipal {
  std::string Name;
  std::string Token;  // the bearer token naming the principal; may be empty
  std::string Label;
  std::string Kind;
  bool operator==(const MockPrincipal&) const = default;
};

struct MockGroup {
  std::string Name, Tenant;
  std::vector<std::string> Members;  // principal names
  std::vector<std::string> Roles;    // role names of the group's tenant
  bool operator==(const MockGroup&) const = default;
};

struct MockRole {
  std::string Tenant, Name;
  std::vector<std::string> Permissions;
  bool operator==(const MockRole&) const = default;
};

// Stored as the administration client reads them: the service keeps
// these records in the form it answers with.
using MockResourceGroup = trova::ResourceGroup;
using MockAppSecret = trova::AppSecret;
using MockSubscription = trova::Subscription;
using MockApp = trova::App;

}  // namespace lib::tavrin::identity::mocks
