/*
 * Keeps the handlers in three stages: the public slots, the registry keyed by method and path, and
 * the routes of the runtime context. The constructor fills the slots with stubs, Init copies the
 * slots into the registry once, and Serve hands over to the context, which is created with this
 * object as its source of codecs and error writer. A slot therefore has to be set before the first
 * Init, AddMiddlewareFor or Serve; a later assignment reaches no route.
 */
#include "restapi/operations/ambry_api.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "ambry/errors/serve.h"
#include "lib/observability/logging/logger.h"

namespace restapi::operations {
namespace {

namespace logging = lib::observability::logging;

// Slot i has to belong to route i of RouteTable, since the loops below pair them by index; the
// type Ping yields &AmbryAPI::PingHandler.
#define AMBRY_HANDLER_SLOT(Type, id, method, path) &AmbryAPI::Type##Handler,
const std::array kSlots = {AMBRY_API_ROUTES(AMBRY_HANDLER_SLOT)};
#undef AMBRY_HANDLER_SLOT

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Applied to lookups alone; the registry stores each path as RouteTable spells it.
std::string_view registryPath(std::string_view path) { return path == "/" ? std::string_view() : path; }

}  // namespace

lib::http::HandlerFunc NotImplementedStub(const AmbryAPI& api, std::string_view type_name) {
  return [&api, message = NotImplementedMessage(type_name)](lib::http::ResponseWriter& w, lib::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(501);
    // Looked up for each request, so a producer replaced after the stub was made is used; api has
    // to outlive the stub. With no producer the answer stays a 501 without a body.
    ProducerPtr producer = api.JSONProducer;
    if (producer == nullptr) return;
    if (lib::Error err = producer->Produce(w, lib::json::Value(message))) {
      // The status is already written, so a failure here can only be logged.
      logging::globalLogger().Error(err, "failed to write error response: " + err.Message());
    }
  };
}

AmbryAPI::AmbryAPI(std::shared_ptr<const AnalyzedDocument> spec)
    : CsvConsumer(NewCsvConsumerStub()),
      JSONConsumer(NewJSONConsumer()),
      JSONProducer(NewJSONProducer()),
      ServeError([](lib::http::ResponseWriter& w, const lib::http::Request& r, const lib::Error& err) {
        ambry::errors::ServeError(w, r, err);
      }),
      PreServerShutdown([] {}),
      ServerShutdown([] {}),
      spec_(std::move(spec)) {
  std::span<const RouteSpec> routes = RouteTable();
  for (size_t i = 0; i < routes.size(); ++i) this->*kSlots[i] = NotImplementedStub(*this, routes[i].type_name);
}

// Throws std::out_of_range for an index beyond the last operation.
lib::http::HandlerFunc& AmbryAPI::HandlerSlot(size_t index) { return this->*kSlots.at(index); }

std::pair<lib::http::HandlerFunc, bool> AmbryAPI::HandlerFor(std::string_view method, std::string_view path) const {
  auto m = handlers_.find(upper(method));
  if (m == handlers_.end()) return {nullptr, false};
  auto h = m->second.find(registryPath(path));
  if (h == m->second.end()) return {nullptr, false};
  return {h->second, true};
}

ErrorWriter AmbryAPI::ServeErrorFor(std::string_view) const { return ServeError; }

ConsumerMap AmbryAPI::ConsumersFor(const std::vector<std::string>& media_types) const {
  ConsumerMap out;
  for (const std::string& t : media_types) {
    ConsumerPtr c;
    if (t == "text/csv") c = CsvConsumer;
    if (t == "application/json") c = JSONConsumer;
    // A registered codec wins over the built-in one; one registered as null takes the type out of
    // the result.
    if (auto it = customConsumers_.find(t); it != customConsumers_.end()) c = it->second;
    if (c != nullptr) out[t] = std::move(c);
  }
  return out;
}

ProducerMap AmbryAPI::ProducersFor(const std::vector<std::string>& media_types) const {
  ProducerMap out;
  for (const std::string& t : media_types) {
    ProducerPtr p;
    if (t == "application/json") p = JSONProducer;
    if (auto it = customProducers_.find(t); it != customProducers_.end()) p = it->second;
    if (p != nullptr) out[t] = std::move(p);
  }
  return out;
}

RuntimeContext& AmbryAPI::Context() {
  if (context_ == nullptr) context_ = std::make_unique<RuntimeContext>(spec_, *this);
  return *context_;
}

void AmbryAPI::Init() {
  // Wrappers put into the registry by AddMiddlewareFor would be lost if it were filled again.
  if (handlers_.empty()) initHandlerCache();
}

void AmbryAPI::initHandlerCache() {
  Context();
  std::span<const RouteSpec> routes = RouteTable();
  for (size_t i = 0; i < routes.size(); ++i) {
    // The route keeps the slot's value as it is now.
    handlers_[std::string(routes[i].method)][std::string(routes[i].path)] = this->*kSlots[i];
  }
}

void AmbryAPI::AddMiddlewareFor(std::string_view method, std::string_view path, const lib::http::Middleware& wrap) {
  Init();
  auto m = handlers_.find(upper(method));
  if (m == handlers_.end()) return;
  auto h = m->second.find(registryPath(path));
  if (h == m->second.end()) return;
  // Wrapping the same route twice nests: the wrapper added last runs first.
  h->second = wrap(h->second);
}

lib::Error AmbryAPI::Validate() const {
  std::vector<std::string_view> missing;
  if (CsvConsumer == nullptr) missing.push_back("CsvConsumer");
  if (JSONConsumer == nullptr) missing.push_back("JSONConsumer");
  if (JSONProducer == nullptr) missing.push_back("JSONProducer");
  std::vector<std::string> names;
  std::span<const RouteSpec> routes = RouteTable();
  // Codecs are reported before handlers, whatever order they were cleared in; the slots are
  // checked, not their copies in the registry.
  for (size_t i = 0; i < routes.size(); ++i) {
    if (!(this->*kSlots[i])) names.push_back(std::string(routes[i].type_name) + "Handler");
  }
  std::string text;
  auto add = [&text](std::string_view name) {
    if (!text.empty()) text += ", ";
    text.append(name);
  };
  for (std::string_view n : missing) add(n);
  for (const std::string& n : names) add(n);
  if (text.empty()) return {};
  return lib::errors::New("missing registration: " + text);
}

lib::http::HandlerFunc AmbryAPI::Serve(const lib::http::Middleware& wrap) {
  Init();
  // The registry is filled by now, even though the runtime's handler is not asked for.
  if (Middleware) return Middleware(wrap);
  return Context().APIHandler(wrap);
}

}  // namespace restapi::operations
