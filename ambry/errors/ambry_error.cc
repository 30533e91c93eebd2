/*
 * Builds coded failures and answers questions about them: which code one carries, whether it is a
 * particular known value, and which HTTP status a code maps to. Two kinds of matching are used.
 * The code helpers cast the failure itself and compare text, while the deadline and not-authorized
 * checks compare failure pointers, so a look-alike made elsewhere does not match. Neither looks
 * through wrapping.
 */
#include "ambry/errors/ambry_error.h"

#include <string_view>
#include <unordered_map>

namespace ambry::errors {

AmbryError::AmbryError(ErrorCode code, std::string message)
    : response_(std::make_shared<const models::ErrorResponse>(
          models::ErrorResponse{.Code = code.String(), .Message = std::move(message)})) {}

namespace detail {
lib::Error MakeAmbryError(ErrorCode code, std::string message) {
  return lib::Error::Make<AmbryError>(std::move(code), std::move(message));
}
}  // namespace detail

const AmbryError* AsAmbryError(const lib::Error& err) { return dynamic_cast<const AmbryError*>(err.failure()); }

bool HasCode(const lib::Error& err, const ErrorCode& code) {
  const AmbryError* e = AsAmbryError(err);
  // The null test must come first: empty, plain and wrapped errors all give no AmbryError to read
  // a code from.
  return e != nullptr && *e->Response()->Code == code.String();
}

bool HasAny(const lib::Error& err, std::span<const ErrorCode> codes) {
  for (const ErrorCode& c : codes) {
    if (HasCode(err, c)) return true;
  }
  return false;
}

bool HasAny(const lib::Error& err, std::initializer_list<ErrorCode> codes) {
  return HasAny(err, std::span<const ErrorCode>(codes.begin(), codes.size()));
}

bool IsDeadlineExceeded(const lib::Error& err) { return err && err.failure() == lib::DeadlineExceeded().failure(); }

lib::Error ConvertNotAuthorized(const lib::Error& err) {
  // Hides a 403 behind a 404 for the predefined value alone; New("NotAuthorized", ...) makes a
  // failure object of its own and keeps its 403.
  if (err && err.failure() == ErrNotAuthorized.failure()) return ErrNotFound;
  return err;
}

int toHTTPCode(const ErrorCode& code) {
  // Built on first use; read-only afterwards.
  static const std::unordered_map<std::string_view, int> kStatus = {
      {"InvalidKey", 400},
      {"KeyTooLarge", 400},
      {"InvalidSort", 400},
      {"InvalidUser", 400},
      {"InvalidJSON", 400},
      {"InvalidName", 400},
      {"UserTooLarge", 400},
      {"InvalidCount", 400},
      {"InvalidQuery", 400},
      {"InvalidFields", 400},
      {"InvalidHeader", 400},
      {"InvalidOffset", 400},
      {"BeyondAPILimits", 400},
      {"InvalidBatchSize", 400},
      {"ReservedFieldNotAllowed", 400},
      {"ExceededProgramLimit", 400},
      // Bad result-limit parameters are the client's fault.
      {"InvalidMaxRowsPerQuery", 400},
      {"InvalidMaxSizePerResultMb", 400},
      {"InvalidMaxSizePerBatchResultMb", 400},
      {"ExceededMaxBatchSizeLimit", 400},
      {"NotAuthorized", 403},
      {"NotFound", 404},
      {"NoSuchKey", 404},
      {"NoSuchChunk", 404},
      {"NoSuchBucket", 404},
      {"NoSuchCollection", 404},
      {"MethodNotAllowed", 405},
      {"NotAcceptable", 406},
      {"KeyConflict", 409},
      {"KeyMismatch", 409},
      {"ResourceAlreadyExists", 409},
      {"PreconditionFailed", 412},
      {"UnsupportedMediaType", 415},
      {"UnprocessableEntity", 422},
      {"DisallowedQueryParameters", 422},
      {"ExceededQueryLimit", 429},
      {"ExceededReadIOLimit", 429},
      {"ExceededWriteIOLimit", 429},
      {"ClientClosed", 499},
      {"ServerUnavailable", 503},
      {"ExceededStorageQuota", 507},
      {"ExceededCollectionStorageQuota", 507},
  };
  // "NoKeys" and "ServerError" have no entry and so get 500. The keys are views of string
  // literals, which outlive the map.
  auto it = kStatus.find(code.String());
  return it == kStatus.end() ? 500 : it->second;
}

}  // namespace ambry::errors
