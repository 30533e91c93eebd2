// AmbryAPI: the router of the REST API. It holds the analysed document, the
// runtime context, the registry of the 50 operations (method, path template,
// handler), the media-type codecs, the error writer, the shutdown hooks and
// one handler slot per operation (an operation's HTTPHandler, else its
// 501 stub).
// Not thread-safe while it is set up (the starting task only); once Serve
// has returned, requests only read it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "restapi/operations/api_document.h"
#include "restapi/operations/media.h"
#include "restapi/operations/route.h"
#include "restapi/operations/route_table.h"
#include "restapi/operations/runtime_context.h"

namespace restapi::operations {

// A group of command-line options that the server frame adds to its parser.
struct CommandLineOptionsGroup {
  std::string ShortDescription;
  std::string LongDescription;
  std::any Options;
};

class AmbryAPI : public API {
 public:
  // NewAmbryAPI: every handler slot answers 501 "operation X has not yet
  // been implemented"; the codecs, the error writer and the hooks have their
  // defaults.
  explicit AmbryAPI(std::shared_ptr<const AnalyzedDocument> spec);
  AmbryAPI(const AmbryAPI&) = delete;
  AmbryAPI& operator=(const AmbryAPI&) = delete;

  // --- What the runtime asks of the API.

  // The registry's handler under the upper-cased method and the path ("/" is
  // looked up as the empty path).
  std::pair<lib::http::HandlerFunc, bool> HandlerFor(std::string_view method, std::string_view path) const;
  // ServeError, whatever the id (the empty id when no route matched).
  ErrorWriter ServeErrorFor(std::string_view operation_id) const override;
  // "text/csv" and "application/json" map to the built-in codecs, then a
  // registered codec of exactly that type replaces them; other types are
  // left out.
  ConsumerMap ConsumersFor(const std::vector<std::string>& media_types) const override;
  ProducerMap ProducersFor(const std::vector<std::string>& media_types) const override;
  std::string DefaultProduces() const override { return defaultProduces_; }
  const std::string& DefaultConsumes() const { return defaultConsumes_; }

  // --- Set-up, on the starting task.

  // Has no effect on a runtime context already created.
  void SetSpec(std::shared_ptr<const AnalyzedDocument> spec) { spec_ = std::move(spec); }
  void SetDefaultProduces(std::string media_type) { defaultProduces_ = std::move(media_type); }
  void SetDefaultConsumes(std::string media_type) { defaultConsumes_ = std::move(media_type); }
  void RegisterConsumer(std::string media_type, ConsumerPtr c) { customConsumers_[std::move(media_type)] = std::move(c); }
  void RegisterProducer(std::string media_type, ProducerPtr p) { customProducers_[std::move(media_type)] = std::move(p); }
  // Created on first use from the document and this router.
  RuntimeContext& Context();
  // Fills the registry when it holds no method yet.
  void Init();
  // Wraps the registered handler of method and path; no effect when there
  // is none, or once Serve has built the runtime's routes.
  void AddMiddlewareFor(std::string_view method, std::string_view path, const lib::http::Middleware& wrap);
  // "missing registration: a, b" naming the absent codecs and handler slots.
  lib::Error Validate() const;
  // The HTTP handler of the API; the first call fills the registry. wrap
  // (may be empty) is applied once, around the executor of matched routes.
  lib::http::HandlerFunc Serve(const lib::http::Middleware& wrap);

  // --- Fields the composition root sets.

  // When set, Serve returns its result instead of the runtime's handler.
  std::function<lib::http::HandlerFunc(const lib::http::Middleware&)> Middleware;
  ConsumerPtr CsvConsumer;
  ConsumerPtr JSONConsumer;
  ProducerPtr JSONProducer;
#define AMBRY_HANDLER_FIELD(Type, id, method, path) lib::http::HandlerFunc Type##Handler;
  AMBRY_API_ROUTES(AMBRY_HANDLER_FIELD)
#undef AMBRY_HANDLER_FIELD
  ErrorWriter ServeError;
  std::function<void()> PreServerShutdown;
  std::function<void()> ServerShutdown;
  std::vector<CommandLineOptionsGroup> CommandLineOptionsGroups;
  // The server frame's own messages; unset until the composition root sets it.
  std::function<void(std::string_view message)> Logger;

  // The handler slot of an operation type ("Ping"), in route-table order.
  lib::http::HandlerFunc& HandlerSlot(size_t index);

 private:
  void initHandlerCache();

  std::shared_ptr<const AnalyzedDocument> spec_;
  std::unique_ptr<RuntimeContext> context_;
  // method -> path template -> handler
  std::map<std::string, std::map<std::string, lib::http::HandlerFunc, std::less<>>, std::less<>> handlers_;
  std::map<std::string, ConsumerPtr> customConsumers_;
  std::map<std::string, ProducerPtr> customProducers_;
  std::string defaultConsumes_ = "application/json";
  std::string defaultProduces_ = "application/json";
};

// Answers 501 with the message "operation <type_name> has not yet been
// implemented" as a JSON text through api's JSON producer.
lib::http::HandlerFunc NotImplementedStub(const AmbryAPI& api, std::string_view type_name);

}  // namespace restapi::operations
