// The supervisor's control routes: health, settings, token and flavor
// assignment updates, metrics, proxy and data endpoint, each forwarding to an
// optional interface of the plugin (405 when the plugin offers none). Any
// request method is served alike; paths outside the table answer 404.
// Thread-safe: the routes keep no state of their own; the plugin guards
// what it shares with Run.
#pragma once

#include <memory>
#include <string_view>

#include "lib/context/context.h"
#include "lib/http/response_writer.h"
#include "lib/wendle/plugin.h"

namespace lib::wendle {

// The record behind the routes: the plugin and the supervisor context, which
// every plugin call receives (not the request's).
struct ControlHandler {
  std::shared_ptr<Plugin> p;
  lib::Context ctx;

  void health(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void updateSettings(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void updateToken(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void updateFlavorAssignment(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// The route table. metrics, proxy and data_endpoint are fixed at start.
lib::http::HandlerFunc NewControlRoutes(ControlHandler h, lib::http::HandlerFunc metrics,
                                        lib::http::HandlerFunc proxy, lib::http::HandlerFunc data_endpoint);

// An answer with status and message as plain text followed by a line feed.
void WriteErrorAnswer(lib::http::ResponseWriter& w, int status, std::string_view message);

// Answers 405 with no body.
void MethodNotAllowed(lib::http::ResponseWriter& w, lib::http::Request& r);

lib::Result<PackageSettings> DecodePackageSettings(std::string_view text);

}  // namespace lib::wendle
