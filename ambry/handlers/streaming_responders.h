// Responders that write large answers without building them in memory: the
// lookup responder (records streamed one by one as their raw JSON through a
// 128 KiB buffer, or handed to the API's producer, with optional profile
// lines) and the snapshot responder (a chunk stream base64-encoded while it
// is copied into the answer).
// Not thread-safe: a responder serves one request; the counting writer's
// count may be read while it is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambry/lookups.h"
#include "ambry/record.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/value.h"
#include "restapi/operations/responders.h"

namespace ambry::handlers {

inline constexpr size_t kLookupStreamBufferSize = 131072;
inline constexpr size_t kSnapshotCopyBufferSize = 32768;

// One item of a lookup answer: a store record (written from its raw form)
// or any other JSON value.
using LookupRow = std::variant<RecordPtr, lib::json::Value>;
using LookupRows = std::vector<LookupRow>;
// What a lookup producer is given: the rows, or a plain JSON value (which
// must be a list).
using LookupPayload = std::variant<LookupRows, lib::json::Value>;

// Store records as lookup rows (moved, not copied).
LookupRows AsLookupRows(std::vector<Record> records);
LookupRows AsLookupRows(std::vector<RecordPtr> records);

// Writes payload as one JSON list followed by a line feed: records as their
// raw JSON, other values encoded with "<", ">" and "&" escaped. A payload
// that is not a list is refused with an error naming its type. The first
// write failure ends it; what was written stays written.
lib::Error streamLookupJSON(lib::http::ResponseWriter& w, const LookupPayload& payload);

// Forwards to a wrapped writer and counts the body bytes it accepted.
class lookupCountingWriter : public lib::http::ResponseWriter {
 public:
  explicit lookupCountingWriter(lib::http::ResponseWriter& w) : w_(w) {}
  lib::http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  lib::Error Write(std::string_view data) override;
  lib::Error Flush() override { return w_.Flush(); }
  bool Started() const override { return w_.Started(); }
  void Abort() override { w_.Abort(); }

  std::atomic<int64_t> bytes{0};

 private:
  lib::http::ResponseWriter& w_;
};

// The success answer of the lookup operations: status 200 and the rows,
// streamed or through the API's producer, with the "response_produce" and
// "response_write" profile lines when profiling.
class instrumentedLookupResponder : public restapi::operations::Responder {
 public:
  instrumentedLookupResponder(lib::Context ctx, LookupRows rows, std::string operation, bool streaming,
                              bool profiling, std::string mode, int64_t batch)
      : ctx_(std::move(ctx)),
        responder_(std::move(rows)),
        operation_(std::move(operation)),
        streaming_(streaming),
        profiling_(profiling),
        mode_(std::move(mode)),
        batch_(batch),
        rows_(static_cast<int64_t>(responder_.size())) {}

  void WriteResponse(lib::http::ResponseWriter& w, const restapi::operations::Producer& producer) override;

 private:
  lib::Error produce(lib::http::ResponseWriter& w, const restapi::operations::Producer& producer) const;

  lib::Context ctx_;
  LookupRows responder_;
  std::string operation_;
  bool streaming_;
  bool profiling_;
  std::string mode_;
  int64_t batch_;
  int64_t rows_;
};

restapi::operations::ResponderPtr newInstrumentedLookupResponder(lib::Context ctx, LookupRows rows,
                                                                 std::string operation, bool streaming,
                                                                 bool profiling, std::string mode, int64_t batch);

// Copies reader into w as {"payloadBase64":"<base64 of the bytes>"} and a
// line feed, 32 KiB at a time, encoding as it copies.
lib::Error writeStreamingExportSnapshot(lib::http::ResponseWriter& w, lib::http::BodyReader& reader);

// The streaming answer of exportSnapshot. It owns body and closes it on
// every way out; a failure once the status went out is logged and the
// connection aborted, so the client sees a cut answer.
class streamingExportSnapshotOK : public restapi::operations::Responder {
 public:
  streamingExportSnapshotOK(lib::Context ctx, std::unique_ptr<lib::http::BodyReader> body)
      : ctx_(std::move(ctx)), body_(std::move(body)) {}
  void WriteResponse(lib::http::ResponseWriter& w, const restapi::operations::Producer& producer) override;

 private:
  lib::Context ctx_;
  std::unique_ptr<lib::http::BodyReader> body_;
};

restapi::operations::ResponderPtr newStreamingExportSnapshotOK(lib::Context ctx,
                                                               std::unique_ptr<lib::http::BodyReader> body);

}  // namespace ambry::handlers
