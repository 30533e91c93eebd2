// The steps of the request cycle that every operation shares: the checks
// before binding (body presence, "Content-Type", "Accept") and responding
// with a responder or a failure. Operation<D> (operation.h) runs them around
// its record's binding and its handler.
// Thread-safe: each call works on one request; routes are only read.
#pragma once

#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "restapi/operations/responders.h"
#include "restapi/operations/route.h"

namespace restapi::operations {

// Decides whether the request has a body (a positive "Content-Length"; none
// when the header is there otherwise; else a one-byte look-ahead through a
// buffer that then stands in for the body), checks its media type against
// the operation's and chooses its consumer, then negotiates the answer's
// media type. Fills those decisions into route. Failures come back as one
// failure list.
lib::Error CheckRequest(lib::http::Request& r, MatchedRoute& route);

// Sets "Content-Type" to the negotiated answer type and hands err to the
// route's error writer.
void RespondError(lib::http::ResponseWriter& w, const lib::http::Request& r, const MatchedRoute& route,
                  const lib::Error& err);

// Sets "Content-Type" to the negotiated answer type and lets the responder
// write itself with the producer for that type. Without a responder the
// operation's lowest 2xx answer is written with a null payload (no body for
// 204); an operation without one answers 500 "can't produce response".
// When producing fails after the status went out the connection is aborted
// and the failure logged (at debug level when the client went away).
void Respond(lib::http::ResponseWriter& w, const lib::http::Request& r, const MatchedRoute& route,
             ResponderPtr responder);

}  // namespace restapi::operations
