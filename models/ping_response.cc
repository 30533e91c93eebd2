/*
 * Maps PingResponse to JSON through a member table, which also ties "status" to its list of
 * allowed values.
 */
#include "models/ping_response.h"

#include "models/detail/fields.h"

namespace models {
namespace {
using detail::Member;
using detail::Written;

// Allowed values of "status", in this order.
const std::vector<std::string>& pingStatuses() {
  // Built on the first call; the table stores the function's address, not the vector.
  static const std::vector<std::string> kValues = {"healthy", "unhealthy", "unknown"};
  return kValues;
}

const auto kPingResponse =
    std::make_tuple(Member("errorMessage", &PingResponse::ErrorMessage, Written::kOmitEmpty),
                    Member("status", &PingResponse::Status, Written::kAlways, true, 0, &pingStatuses));

}  // namespace

AMBRY_MODEL_DEFINE(PingResponse, kPingResponse)

}  // namespace models
