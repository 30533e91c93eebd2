/*
 * Turns failures into error answers in two ways. Serve fills a responder that is written later,
 * while ServeError writes headers, status and body straight away. Both get the status from the
 * text code through toHTTPCode, so a failure's own number never reaches the client directly.
 * Failures they do not recognise are logged and answered with the text of ErrServer.
 */
#include "ambry/errors/serve.h"

#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/errors/runtime_failures.h"
#include "lib/json/value.h"
#include "lib/observability/logging/logger.h"
#include "models/validation.h"

namespace ambry::errors {
namespace {

namespace logging = lib::observability::logging;

// Walks depth first and appends to out, so members keep their order across nesting levels; empty
// errors are skipped.
void collectMembers(const models::CompositeFailure& c, std::vector<lib::Error>& out) {
  for (const lib::Error& m : c.Members()) {
    if (!m) continue;
    if (const auto* nested = dynamic_cast<const models::CompositeFailure*>(m.failure())) {
      // A nested list without members is dropped, one with members opened.
      collectMembers(*nested, out);
      continue;
    }
    out.push_back(m);
  }
}

// Picks the text code, which in turn decides the status: a too-short value becomes "InvalidName"
// and then 400, while a missing required value takes the default and ends as 422.
const char* validationCode(int code) {
  switch (code) {
    case 406:
      return "NotAcceptable";
    case 415:
      return "UnsupportedMediaType";
    case models::kCodeTooLong:
    case models::kCodeTooShort:
      return "InvalidName";
    case models::kCodeTooManyItems:
      return "BeyondAPILimits";
    default:
      return "UnprocessableEntity";
  }
}

}  // namespace

ErrorResponder& Serve(ErrorResponder& r, const lib::Error& err) {
  if (const AmbryError* e = AsAmbryError(err)) {
    r.SetStatusCode(toHTTPCode(e->Code()));
    r.SetPayload(e->Response());
    return r;
  }
  // The failure's text (a driver's or a server's) goes to the log only.
  logging::globalLogger().Error(err, "500 error not handled as ambryError");
  // Recurses once at most, since ErrServer is an AmbryError and takes the branch above.
  return Serve(r, ErrServer);
}

lib::Error flattenComposite(const lib::Error& composite) {
  std::vector<lib::Error> members;
  if (const auto* c = dynamic_cast<const models::CompositeFailure*>(composite.failure())) {
    collectMembers(*c, members);
  }
  // A failure that is not a list gives a new list without members.
  return lib::Error::Make<models::CompositeFailure>(std::move(members));
}

void ServeError(ResponseWriter& w, const lib::http::Request&, const lib::Error& err) { ServeError(w, err); }

void ServeError(ResponseWriter& w, const lib::Error& err) {
  w.Header().Set("Content-Type", "application/json");

  std::string code;
  std::string message;
  // MethodNotAllowedFailure and ParseFailure derive from APIFailure and must be tested before it;
  // otherwise a 405 would be answered as "ServerError". An empty err has a null failure, fails
  // every cast and reaches the last branch.
  const lib::errors::Failure* f = err.failure();
  if (const AmbryError* e = AsAmbryError(err)) {
    code = e->Code().String();
    message = e->Message();
  } else if (dynamic_cast<const models::CompositeFailure*>(f) != nullptr) {
    lib::Error flat = flattenComposite(err);
    const auto* list = flat.As<models::CompositeFailure>();
    if (!list->Members().empty()) {
      // The front member is neither empty nor a list after flattening, so this call does not come
      // back to this branch. It sets Content-Type again, replacing the same value.
      ServeError(w, list->Members().front());
      return;
    }
    // Not raised by the runtime: nothing to report but the list itself.
    logging::globalLogger().Error(err, "500 error type not handled", "error type", lib::errors::FailureTypeName(err));
    code = "ServerError";
    message = list->ListMessage();
  } else if (const auto* m = dynamic_cast<const MethodNotAllowedFailure*>(f)) {
    std::string allow;
    for (const std::string& method : m->Allowed()) {
      if (!allow.empty()) allow += ",";
      allow += method;
    }
    w.Header().Set("Allow", allow);
    code = "MethodNotAllowed";
    message = m->Message();
  } else if (const auto* p = dynamic_cast<const ParseFailure*>(f)) {
    code = "InvalidJSON";
    message = p->Message();
  } else if (const auto* v = dynamic_cast<const models::ValidationFailure*>(f)) {
    code = validationCode(v->Code());
    message = v->Message();
  } else if (const auto* a = dynamic_cast<const APIFailure*>(f)) {
    // Just 404 keeps its meaning. A 401, for example, becomes "ServerError" and so 500, still with
    // the failure's own message.
    code = a->Code() == 404 ? "NotFound" : "ServerError";
    message = err.Message();
  } else {
    logging::globalLogger().Error(err, "500 error type not handled", "error type",
                                  f != nullptr ? lib::errors::FailureTypeName(err) : std::string("<nil>"));
    code = "ServerError";
    message = AsAmbryError(ErrServer)->Message();
  }

  // Headers, including Allow, must be set before this call, and the body follows it.
  w.WriteHeader(toHTTPCode(code));
  // Error bodies escape "<", ">" and "&".
  const models::ErrorResponse body{.Code = code, .Message = message};
  // The status has been given by now, so a failed write can no longer change the answer and is
  // logged instead.
  if (lib::Error werr = w.Write(lib::json::Serialize(body.ToJSON(), lib::json::Escape::kRecord))) {
    logging::globalLogger().Error(werr, "Failed to write error body response");
  }
}

}  // namespace ambry::errors
