// The two request chains around the API's router. The outer one sees every
// request: the abort answer, the versioned API documents, the metrics and
// the request context, then the router. The inner one wraps each matched
// operation: operation id, request logger, abort logging, tracing, access
// log, referer, metrics, debug switch, caching header, tenant authorization,
// query guard and gzip, then the operation's binding and handler.
// Thread-safe: the chains are built once at start and keep no per-request
// state.
#pragma once

#include "lib/http/response_writer.h"
#include "lib/openapipub/specs.h"

namespace restapi {

// The outermost handler in front of inner (the router's handler).
lib::http::HandlerFunc setupGlobalMiddleware(lib::http::HandlerFunc inner, lib::openapipub::Specs specs);

// The per-operation chain in front of inner (the operation's executor); the
// service logger and the tenant authorization strategy are those in force
// when it is built. Without a selected strategy every operation answers 500,
// so no request passes unauthorized.
lib::http::HandlerFunc setupMiddleware(lib::http::HandlerFunc inner);

}  // namespace restapi
