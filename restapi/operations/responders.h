// Responders: what an operation's handler returns, and how each kind writes
// its answer. An operation's named responders are thin types over the kinds:
//   struct InsertRecordCreated : ModelResponse<InsertRecordCreated, 201, models::Record> {};
//   struct GetLivenessOK : NoPayloadResponse<GetLivenessOK, 200, kContentEncoding> {};
//   struct InsertRecordDefault : DefaultResponse<InsertRecordDefault> {};
// Header fields (ContentEncoding, ETag) come first, then Payload. With<Field>
// sets a field and returns the responder (chaining, also on temporaries);
// Set<Field> sets it.
// Not thread-safe: a responder is built and written by one request.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ambry/errors/responder.h"
#include "lib/errors/error.h"
#include "lib/http/response_writer.h"
#include "lib/json/value.h"
#include "models/error_response.h"
#include "restapi/operations/json_producer.h"

namespace restapi::operations {

class Responder {
 public:
  virtual ~Responder() = default;
  // Writes status, headers and payload. A producer failure once the status
  // went out raises ProducerAbort.
  virtual void WriteResponse(lib::http::ResponseWriter& w, const Producer& producer) = 0;
};

// What a handler returns: owns one responder (or none). Made from a
// responder value or a std::unique_ptr to one.
class ResponderPtr {
 public:
  ResponderPtr() = default;
  ResponderPtr(std::nullptr_t) {}  // NOLINT
  template <class R>
  requires std::derived_from<std::remove_cvref_t<R>, Responder> ResponderPtr(R&& r)
      : p_(std::make_unique<std::remove_cvref_t<R>>(std::forward<R>(r))) {}  // NOLINT
  template <class R>
  requires std::derived_from<R, Responder> ResponderPtr(std::unique_ptr<R> r) : p_(std::move(r)) {}  // NOLINT

  explicit operator bool() const { return p_ != nullptr; }
  Responder* get() const { return p_.get(); }
  Responder* operator->() const { return p_.get(); }
  Responder& operator*() const { return *p_; }

 private:
  std::unique_ptr<Responder> p_;
};

// Raised by WriteResponse when the producer fails; keeps the producer's
// failure (such as a client that went away).
class ProducerAbort : public ambry::errors::ProducerFailure {
 public:
  explicit ProducerAbort(lib::Error cause) : ProducerFailure(cause.Message()), cause_(std::move(cause)) {}
  const lib::Error& cause() const { return cause_; }

 private:
  lib::Error cause_;
};

// Produces payload; a failure raises ProducerAbort.
void ProduceOrAbort(lib::http::ResponseWriter& w, const Producer& producer, const lib::json::Value& payload);

// Answer header fields a responder declares.
enum ResponseHeaders : unsigned { kNoHeaders = 0, kContentEncoding = 1, kETag = 2 };

namespace detail {

template <class Self>
struct ContentEncodingField {
  std::string ContentEncoding;
  Self& WithContentEncoding(std::string v) & {
    ContentEncoding = std::move(v);
    return static_cast<Self&>(*this);
  }
  Self&& WithContentEncoding(std::string v) && {
    ContentEncoding = std::move(v);
    return static_cast<Self&&>(*this);
  }
  void SetContentEncoding(std::string v) { ContentEncoding = std::move(v); }
};

template <class Self>
struct ETagField {
  std::string ETag;
  Self& WithETag(std::string v) & {
    ETag = std::move(v);
    return static_cast<Self&>(*this);
  }
  Self&& WithETag(std::string v) && {
    ETag = std::move(v);
    return static_cast<Self&&>(*this);
  }
  void SetETag(std::string v) { ETag = std::move(v); }
};

template <int N>
struct NoField {};

template <class Self, unsigned H>
struct HeaderFields : std::conditional_t<(H & kContentEncoding) != 0, ContentEncodingField<Self>, NoField<1>>,
                      std::conditional_t<(H & kETag) != 0, ETagField<Self>, NoField<2>> {
  // Each non-empty field replaces its header; "Content-Encoding" first.
  void WriteHeaders(lib::http::ResponseWriter& w) const {
    if constexpr ((H & kContentEncoding) != 0) {
      if (!this->ContentEncoding.empty()) w.Header().Set("Content-Encoding", this->ContentEncoding);
    }
    if constexpr ((H & kETag) != 0) {
      if (!this->ETag.empty()) w.Header().Set("ETag", this->ETag);
    }
  }
};

// Payload field with With/Set, for the payload kinds below.
template <class Self, class P>
struct PayloadField {
  P Payload{};
  template <class V>
  Self& WithPayload(V&& v) & {
    Payload = std::forward<V>(v);
    return static_cast<Self&>(*this);
  }
  template <class V>
  Self&& WithPayload(V&& v) && {
    Payload = std::forward<V>(v);
    return static_cast<Self&&>(*this);
  }
  template <class V>
  void SetPayload(V&& v) {
    Payload = std::forward<V>(v);
  }
};

inline lib::json::Value ElementJSON(const lib::json::Value& v) { return v; }
inline lib::json::Value ElementJSON(const std::string& s) { return lib::json::Value(s); }
template <class M>
lib::json::Value ElementJSON(const std::optional<M>& m) {
  return m ? m->ToJSON() : lib::json::Value();
}
template <class M>
requires requires(const M& m) { m.ToJSON(); }
lib::json::Value ElementJSON(const M& m) { return m.ToJSON(); }

}  // namespace detail

// An answer without a body: no "Content-Type" is sent.
template <class Self, int Status, unsigned H = kNoHeaders>
class NoPayloadResponse : public Responder, public detail::HeaderFields<Self, H> {
 public:
  static constexpr int kStatus = Status;
  static constexpr bool kHasBody = false;

  void WriteResponse(lib::http::ResponseWriter& w, const Producer&) override {
    this->WriteHeaders(w);
    w.Header().Del("Content-Type");
    w.WriteHeader(Status);
  }
};

// A model payload; an absent one gives an empty body.
template <class Self, int Status, class M, unsigned H = kNoHeaders>
class ModelResponse : public Responder,
                      public detail::HeaderFields<Self, H>,
                      public detail::PayloadField<Self, std::optional<M>> {
 public:
  static constexpr int kStatus = Status;
  static constexpr bool kHasBody = true;

  void WriteResponse(lib::http::ResponseWriter& w, const Producer& producer) override {
    this->WriteHeaders(w);
    w.WriteHeader(Status);
    if (this->Payload) ProduceOrAbort(w, producer, this->Payload->ToJSON());
  }
};

// A list payload (of JSON values, texts, or model references); an absent
// list is written as [].
template <class Self, int Status, class E, unsigned H = kNoHeaders>
class ListResponse : public Responder,
                     public detail::HeaderFields<Self, H>,
                     public detail::PayloadField<Self, std::optional<std::vector<E>>> {
 public:
  static constexpr int kStatus = Status;
  static constexpr bool kHasBody = true;

  void WriteResponse(lib::http::ResponseWriter& w, const Producer& producer) override {
    this->WriteHeaders(w);
    w.WriteHeader(Status);
    lib::json::Array items;
    if (this->Payload) {
      items.reserve(this->Payload->size());
      if constexpr (std::is_same_v<E, lib::json::Value>) {
        for (E& e : *this->Payload) items.push_back(std::move(e));  // written once
      } else {
        for (const E& e : *this->Payload) items.push_back(detail::ElementJSON(e));
      }
    }
    ProduceOrAbort(w, producer, lib::json::Value(std::move(items)));
  }
};

// One JSON value of any kind; always written (null when absent).
template <class Self, int Status, unsigned H = kNoHeaders>
class ValueResponse : public Responder,
                      public detail::HeaderFields<Self, H>,
                      public detail::PayloadField<Self, lib::json::Value> {
 public:
  static constexpr int kStatus = Status;
  static constexpr bool kHasBody = true;

  void WriteResponse(lib::http::ResponseWriter& w, const Producer& producer) override {
    this->WriteHeaders(w);
    w.WriteHeader(Status);
    ProduceOrAbort(w, producer, this->Payload);
  }
};

// 503 with an optional error payload.
template <class Self>
class ServiceUnavailableResponse : public Responder,
                                   public detail::PayloadField<Self, std::shared_ptr<const models::ErrorResponse>> {
 public:
  static constexpr int kStatus = 503;
  static constexpr bool kHasBody = true;

  void WriteResponse(lib::http::ResponseWriter& w, const Producer& producer) override {
    w.WriteHeader(503);
    if (this->Payload) ProduceOrAbort(w, producer, this->Payload->ToJSON());
  }
};

// The "default" answer: the status that was set (500 when none was) and an
// optional error payload. Serve (ambry/errors) fills it.
template <class Self>
class DefaultResponse : public Responder, public ambry::errors::ErrorResponder {
 public:
  static constexpr int kStatus = 0;
  static constexpr bool kHasBody = true;

  std::shared_ptr<const models::ErrorResponse> Payload;

  Self& WithStatusCode(int code) & {
    status_code_ = code;
    return static_cast<Self&>(*this);
  }
  Self&& WithStatusCode(int code) && {
    status_code_ = code;
    return static_cast<Self&&>(*this);
  }
  void SetStatusCode(int code) override { status_code_ = code; }
  Self& WithPayload(std::shared_ptr<const models::ErrorResponse> p) & {
    Payload = std::move(p);
    return static_cast<Self&>(*this);
  }
  Self&& WithPayload(std::shared_ptr<const models::ErrorResponse> p) && {
    Payload = std::move(p);
    return static_cast<Self&&>(*this);
  }
  void SetPayload(std::shared_ptr<const models::ErrorResponse> p) override { Payload = std::move(p); }

  void WriteResponse(lib::http::ResponseWriter& w, const Producer& producer) override {
    w.WriteHeader(status_code_ > 0 ? status_code_ : 500);
    if (Payload) ProduceOrAbort(w, producer, Payload->ToJSON());
  }

 private:
  int status_code_ = 0;
};

}  // namespace restapi::operations
