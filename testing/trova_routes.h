// Test support: the Trova administration routes that the development-mode
// provisioning and the authentication road use, served from an in-memory
// identity service, so the Trova client can be run against it over HTTP.
// Each request acts through a clone carrying the request's bearer token;
// failures are answered with the identity error's status and JSON body.
// Thread-safe: the handler may serve requests concurrently.
#pragma once

#include <memory>

#include "lib/http/response_writer.h"
#include "lib/tavrin/identity/mocks/client.h"

namespace ambry::testing {

// Routes (tenant first, path segments percent-decoded):
//   POST /system/identity/v3/tenants            CreateTenant {name, createdBy?}
//   POST /T/identity/v3/members                 AddMember {name}
//   POST /T/identity/v3/roles                   CreateRole {name, permissions?}
//   POST /T/identity/v3/roles/R/permissions     AddRolePermission {permission}
//   POST /T/identity/v3/groups                  CreateGroup {name, displayName?, description?}
//   POST /T/identity/v3/groups/G/members        AddGroupMember {name}
//   POST /T/identity/v3/groups/G/roles          AddGroupRole {name}
//   GET  /T/identity/v3/groups/G                GetGroup
//   GET  /T/identity/v2beta1/members/M/permissions  ListMemberPermissions (a bare list)
//   GET  /T/identity/v3/members/M/permissions       ListMemberPermissions (a page)
// Anything else is answered 404 {"message": "no route"}.
lib::http::HandlerFunc TrovaRoutes(std::shared_ptr<lib::tavrin::identity::mocks::mockAPIClient> service);

}  // namespace ambry::testing
