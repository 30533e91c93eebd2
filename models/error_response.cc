/*
 * Binds ErrorResponse's two members to their JSON names in one table, from which the macro
 * supplies the operations the header declares.
 */
#include "models/error_response.h"

#include "models/detail/fields.h"

namespace models {
namespace {
using detail::Member;
using detail::Written;

const auto kFields = std::make_tuple(Member("code", &ErrorResponse::Code, Written::kAlways, true),
                                     Member("message", &ErrorResponse::Message, Written::kAlways, true));
}  // namespace

AMBRY_MODEL_DEFINE(ErrorResponse, kFields)

}  // namespace models
