// The two writers of error answers: Serve (handlers: fills the operation's
// Default responder) and ServeError (the API runtime's error hook for
// failures before a handler runs).
// Thread-safe: both keep no state and run on the request's task.
#pragma once

#include <memory>

#include "ambry/errors/responder.h"
#include "ambry/errors/response_writer.h"
#include "lib/errors/error.h"
#include "lib/http/request.h"

namespace ambry::errors {

// Fills r for err (never empty) and returns r: an AmbryError gives the status
// of its code and its own ErrorResponse; anything else is logged and answered
// 500 "ServerError" with the failure's text.
ErrorResponder& Serve(ErrorResponder& r, const lib::Error& err);

template <class R>
std::unique_ptr<R> Serve(std::unique_ptr<R> r, const lib::Error& err) {
  Serve(static_cast<ErrorResponder&>(*r), err);
  return r;
}

// Writes a complete JSON error answer for a runtime failure. A failure list is
// answered for its first failure (nested lists opened in order).
void ServeError(ResponseWriter& w, const lib::http::Request& r, const lib::Error& err);
void ServeError(ResponseWriter& w, const lib::Error& err);

// The failure list's members, nested lists spliced in order and empty members
// dropped, as a new list (422, "validation failure list").
lib::Error flattenComposite(const lib::Error& composite);

}  // namespace ambry::errors
