// AmbryError: the one failure type that reaches API clients, its code type,
// the predefined failure values and the code helpers.
// Stores and database layers create values with New or use the predefined
// ones; Serve and ServeError (serve.h) turn failures into error answers.
// Thread-safe: values are immutable after creation and may be shared.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/format/format.h"
#include "models/error_response.h"

namespace ambry::errors {

// A text code such as "NotFound"; compared exactly and case-sensitively.
class ErrorCode {
 public:
  ErrorCode() = default;
  ErrorCode(std::string code) : code_(std::move(code)) {}  // NOLINT
  ErrorCode(std::string_view code) : code_(code) {}        // NOLINT
  ErrorCode(const char* code) : code_(code) {}             // NOLINT

  const std::string& String() const { return code_; }
  bool operator==(const ErrorCode&) const = default;

 private:
  std::string code_;
};

inline void AppendFormatted(std::string& out, const ErrorCode& c, const lib::format::Spec& spec) {
  lib::format::detail::AppendString(out, c.String(), spec);
}
inline std::string_view FormatTypeName(const ErrorCode&) { return "errors.ErrorCode"; }

class AmbryError : public lib::errors::Failure {
 public:
  AmbryError(ErrorCode code, std::string message);

  // The message (as Error() of the wire model).
  std::string Message() const override { return *response_->Message; }
  std::string Error() const { return Message(); }
  ErrorCode Code() const { return ErrorCode(*response_->Code); }

  // The wire form; shared read-only, never changed after creation.
  const std::shared_ptr<const models::ErrorResponse>& Response() const { return response_; }

  lib::Error Validate() const { return response_->Validate(); }
  std::string MarshalBinary() const { return response_->MarshalBinary(); }

 private:
  std::shared_ptr<const models::ErrorResponse> response_;
};

inline std::string_view FormatTypeName(const AmbryError&) { return "*errors.AmbryError"; }

namespace detail {
lib::Error MakeAmbryError(ErrorCode code, std::string message);
}  // namespace detail

// A new AmbryError whose message is format filled with args; the format is
// applied also without args ("100%%" gives "100%").
template <class... Args>
lib::Error New(ErrorCode code, std::string_view format, const Args&... args) {
  return detail::MakeAmbryError(std::move(code), lib::format::Sprintf(format, args...));
}

// The AmbryError that err itself is (no unwrapping), or nullptr.
const AmbryError* AsAmbryError(const lib::Error& err);

// True when err itself is an AmbryError with that code.
bool HasCode(const lib::Error& err, const ErrorCode& code);
// HasCode for each code in order; true on the first match.
bool HasAny(const lib::Error& err, std::initializer_list<ErrorCode> codes);
bool HasAny(const lib::Error& err, std::span<const ErrorCode> codes);

// True when err is the context deadline failure itself (not a wrapped one).
bool IsDeadlineExceeded(const lib::Error& err);

// ErrNotFound when err is the value ErrNotAuthorized itself, else err.
lib::Error ConvertNotAuthorized(const lib::Error& err);

// The HTTP status of a code; 500 for any code not in the table.
int toHTTPCode(const ErrorCode& code);

// Predefined values, recognised by identity (err.Is(ErrNotFound)).
// Initialised before main; read-only afterwards.
inline const lib::Error ErrClientClosed = New("ClientClosed", "Client closed");
inline const lib::Error ErrExceededReadIOLimit = New("ExceededReadIOLimit", "read I/O limit exceeded for tenant");
inline const lib::Error ErrExceededStorageQuota = New("ExceededStorageQuota", "storage limit exceeded for tenant");
inline const lib::Error ErrExceededCollectionStorageQuota =
    New("ExceededCollectionStorageQuota", "collection storage limit exceeded for tenant");
inline const lib::Error ErrExceededWriteIOLimit = New("ExceededWriteIOLimit", "write I/O limit exceeded for tenant");
inline const lib::Error ErrExceededQueryLimit = New("ExceededQueryLimit", "exceeded query limit");
inline const lib::Error ErrExceededProgramLimit = New("ExceededProgramLimit", "postgresql limit exceeded");
inline const lib::Error ErrExceededMaxBatchSizeLimit =
    New("ExceededMaxBatchSizeLimit", "max size per batch result exceeded");
inline const lib::Error ErrKeyConflict = New("KeyConflict", "key already exists");
inline const lib::Error ErrNoKeys = New("NoKeys", "insert/update did not return any matching row keys");
inline const lib::Error ErrNoSuchCollection = New("NoSuchCollection", "collection not found");
inline const lib::Error ErrNoSuchBucket = New("NoSuchBucket", "bucket not found");
inline const lib::Error ErrNoSuchChunk = New("NoSuchChunk", "chunk not found");
inline const lib::Error ErrNotFound = New("NotFound", "not found");
inline const lib::Error ErrNotAuthorized = New("NotAuthorized", "not authorized");
inline const lib::Error ErrObjectNotFound = New("NotFound", "Could not find object");
inline const lib::Error ErrResourceConflict = New("ResourceAlreadyExists", "resource already exists");
inline const lib::Error ErrServer = New("ServerError", "internal server error");
inline const lib::Error ErrServerUnavailable = New("ServerUnavailable", "server unvailable");
inline const lib::Error ErrPreconditionFailed = New("PreconditionFailed", "no match found for specified version");
inline const lib::Error ErrDbObjectNotFound = New("NotFound", "specified database object not found");

}  // namespace ambry::errors
