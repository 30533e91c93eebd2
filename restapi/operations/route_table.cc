/*
 * Builds the route array from the same macro list as the constants, so positions follow the order
 * of the rows. Lookup is a linear, case-sensitive scan that returns the array size when nothing
 * matches.
 */
#include "restapi/operations/route_table.h"

#include <array>

namespace restapi::operations {
namespace {

#define AMBRY_ROUTE_ROW(Type, id, method, path) k##Type##Route,
constexpr std::array kRoutes = {AMBRY_API_ROUTES(AMBRY_ROUTE_ROW)};
#undef AMBRY_ROUTE_ROW

}  // namespace

std::span<const RouteSpec> RouteTable() { return kRoutes; }

size_t RouteIndex(std::string_view type_name) {
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    if (kRoutes[i].type_name == type_name) return i;
  }
  return kRoutes.size();
}

std::string NotImplementedMessage(std::string_view type_name) {
  std::string out = "operation ";
  out.append(type_name);
  out += " has not yet been implemented";
  return out;
}

}  // namespace restapi::operations
