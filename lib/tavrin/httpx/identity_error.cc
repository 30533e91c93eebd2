/*
 * Turns HTTP answers and other failures into one error record and writes that record as JSON. The
 * response path starts from the HTTP status and lets a well-formed body override it. The path for
 * other errors tests for an existing IdentityError, then for cancellation, then for a transport
 * failure, and the first match decides the code.
 */
#include "lib/tavrin/httpx/identity_error.h"

#include "lib/context/context.h"
#include "lib/tavrin/httpx/status_text.h"
#include "lib/tavrin/httpx/transport_failure.h"

namespace lib::tavrin::httpx {

lib::json::Value IdentityError::ToJSON() const {
  lib::json::Value out = lib::json::Object();
  // A code of 0 stands for unset and is left out, so an empty record serializes to "{}".
  if (StatusCode != 0) out.Set("status_code", lib::json::Value(StatusCode));
  if (!Status.empty()) out.Set("status", lib::json::Value(Status));
  if (!Message_.empty()) out.Set("message", lib::json::Value(Message_));
  if (Details.is_object() && !Details.as_object().empty()) out.Set("details", Details);
  if (!MoreInfo.empty()) out.Set("moreInfo", lib::json::Value(MoreInfo));
  return out;
}

std::string IdentityError::Message() const { return lib::json::Serialize(ToJSON(), lib::json::Escape::kRecord); }

Error NewIdentityError(int status_code, std::string status, std::string message, lib::json::Value details,
                       std::string more_info) {
  auto e = std::make_shared<IdentityError>();
  e->StatusCode = status_code;
  e->Status = std::move(status);
  e->Message_ = std::move(message);
  e->Details = std::move(details);
  e->MoreInfo = std::move(more_info);
  return Error(std::move(e));
}

const IdentityError* AsIdentityError(const Error& err) { return dynamic_cast<const IdentityError*>(err.failure()); }

namespace {

// Reads an error body over e; false when the body is not such a record.
bool readBody(std::string_view body, IdentityError& e) {
  auto parsed = lib::json::Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return false;
  // Members are read into a copy, so a wrongly typed one found late leaves e with none of the
  // earlier values.
  IdentityError read = e;
  for (const auto& [name, value] : parsed->as_object()) {
    // A null member counts as absent and keeps the value taken from the response.
    if (value.is_null()) continue;
    if (name == "status_code") {
      auto code = value.AsInt64();
      // The range is checked before the narrowing cast, which would otherwise change a larger
      // number.
      if (!code || *code < INT32_MIN || *code > INT32_MAX) return false;
      read.StatusCode = static_cast<int>(*code);
    } else if (name == "status" || name == "message" || name == "moreInfo") {
      if (!value.is_string()) return false;
      std::string& field = name == "status" ? read.Status : name == "message" ? read.Message_ : read.MoreInfo;
      field = std::string(value.as_string());
    } else if (name == "details") {
      if (!value.is_object()) return false;
      read.Details = value;
    }
  }
  e = std::move(read);
  return true;
}

}  // namespace

Error IdentityErrorFromResponse(const lib::http::ClientResponse& response) {
  auto e = std::make_shared<IdentityError>();
  e->StatusCode = response.status;
  e->Status = StatusLine(response.status);
  if (!readBody(response.body, *e)) e->Message_ = response.body;
  return Error(std::move(e));
}

Error IdentityErrorFrom() { return NewIdentityError(500, "Internal Server Error", "unknown error type"); }

Error IdentityErrorFrom(const lib::http::ClientResponse& response) { return IdentityErrorFromResponse(response); }

Error IdentityErrorFrom(const Error& err) {
  if (!err) return IdentityErrorFrom();
  if (AsIdentityError(err) != nullptr) return err;
  // Tested over the whole chain, so a cancellation wrapped in a retry message still gives 400 with
  // the plain cancellation text.
  if (err.Is(Canceled())) return NewIdentityError(400, "Bad Request", Canceled().Message());
  return IdentityErrorFromTransport(err);
}

Error IdentityErrorFromTransport(const Error& err) {
  int code = 500;
  // This looks at the outermost failure alone. A dial failure wrapped by "giving up after 5
  // attempt(s)" is no TransportFailure here and stays 500.
  if (const auto* t = dynamic_cast<const TransportFailure*>(err.failure())) {
    code = t->kind() == TransportFailureKind::kDial || t->Temporary() ? 503 : 400;
  }
  return NewIdentityError(code, std::string(StatusText(code)), err.Message());
}

}  // namespace lib::tavrin::httpx
