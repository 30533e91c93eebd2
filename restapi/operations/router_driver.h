// Test support: the router over the embedded API document, with stub
// handlers installed for chosen operations; requests go through the whole
// road (routing, the operation's checks and binding, the stub, the answer).
// Set-up (Stub) on one thread before the first Serve; Serve may then be
// called from many threads at once when the stubs' answers allow it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/error_response.h"
#include "restapi/api/documents.h"
#include "restapi/operations/ambry_api.h"
#include "restapi/operations/operation.h"
#include "restapi/operations/request_driver.h"

namespace restapi::operations {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request; a body goes with its "Content-Type" (media_type), ahead of the
// given headers.
inline TestRequest NewRequest(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                              Headers headers = {}, const char* media_type = "application/json") {
  TestRequest t;
  t.method = std::move(method);
  t.target = std::move(target);
  t.body = std::move(body);
  if (t.body) t.headers.emplace_back("Content-Type", media_type);
  for (auto& h : headers) t.headers.push_back(std::move(h));
  return t;
}

inline TestRequest GetRequest(std::string target, Headers headers = {}) {
  return NewRequest("GET", std::move(target), std::nullopt, std::move(headers));
}

inline TestRequest PostRequest(std::string target, std::optional<std::string> body, Headers headers = {}) {
  return NewRequest("POST", std::move(target), std::move(body), std::move(headers));
}

inline TestRequest PutRequest(std::string target, std::optional<std::string> body, Headers headers = {}) {
  return NewRequest("PUT", std::move(target), std::move(body), std::move(headers));
}

inline std::shared_ptr<const AnalyzedDocument> EmbeddedDocument() {
  static const auto* doc = [] {
    auto d = AnalyzedDocument::Load(std::string(api::SwaggerJSON()), std::string(api::FlatSwaggerJSON()));
    if (!d.ok()) throw std::runtime_error(d.error().Message());
    return new std::shared_ptr<const AnalyzedDocument>(*d);
  }();
  return *doc;
}

// A JSON list of n copies of element.
inline std::string JSONList(size_t n, const char* element) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += std::string(i == 0 ? "" : ",") + element;
  return out + "]";
}

// An error answer's body with the given code and message.
inline std::shared_ptr<const models::ErrorResponse> ErrorBody(const char* code, const char* message) {
  auto e = std::make_shared<models::ErrorResponse>();
  e->Code = code;
  e->Message = message;
  return e;
}

// Checks an error answer's code and, unless message is nullptr, its message;
// name tells the case in failures.
template <class Code, class Name>
void ExpectCodeAndMessage(const TestAnswer& a, const Code& code, const char* message, const Name& name) {
  EXPECT_EQ(a.code(), code) << name;
  if (message != nullptr) {
    EXPECT_EQ(a.message(), message) << name;
  }
}

// What a stub handler was given: the last bound record and the call count.
template <class Params>
struct StubCalls {
  std::optional<Params> last;
  int calls = 0;
};

class RouterDriver {
 public:
  RouterDriver() : api_(EmbeddedDocument()) {}

  AmbryAPI& api() { return api_; }

  // Installs a stub for Op in its slot: it keeps the record in calls and
  // answers with answer's responder (nothing: the operation's first 2xx).
  template <class Op>
  void Stub(StubCalls<typename Op::Params>& calls,
            std::function<ResponderPtr(typename Op::Params&)> answer = nullptr) {
    using Params = typename Op::Params;
    auto handler = std::make_shared<OperationHandlerFunc<Params>>([&calls, answer](Params p) -> ResponderPtr {
      ++calls.calls;
      calls.last = std::move(p);
      return answer ? answer(*calls.last) : ResponderPtr();
    });
    api_.HandlerSlot(RouteIndex(Op::Info().type_name)) = Op(api_.Context(), std::move(handler)).HTTPHandler();
  }

  // A stub for Op that always answers with a default-made Answer.
  template <class Op, class Answer>
  void StubAnswer(StubCalls<typename Op::Params>& calls) {
    Stub<Op>(calls, [](typename Op::Params&) -> ResponderPtr { return Answer{}; });
  }

  TestAnswer Serve(TestRequest t) {
    std::call_once(built_, [this] { handler_ = api_.Serve(nullptr); });
    lib::http::Request r = MakeTestRequest(std::move(t));
    lib::http::ResponseRecorder w;
    handler_(w, r);
    return TestAnswer{w.status(), w.headers(), w.body(), w.aborted()};
  }

 private:
  AmbryAPI api_;
  std::once_flag built_;
  lib::http::HandlerFunc handler_;
};

}  // namespace restapi::operations
