/*
 * Writes lookup lists and export snapshots into an HTTP response. Lookup rows either pass through
 * a buffered JSON writer or are first turned into one JSON value for the given producer; snapshot
 * bytes are read, base64-encoded and written in a loop. Both responders send status 200 before any
 * body byte, so a later failure can no longer become an error answer and ends in ProducerAbort or
 * Abort instead.
 */
#include "ambry/handlers/streaming_responders.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ambry/lookup_profile.h"
#include "lib/base64/base64.h"
#include "lib/json/stream_writer.h"
#include "lib/observability/logging/context.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;
using Clock = std::chrono::steady_clock;

class WriterSink : public json::Sink {
 public:
  explicit WriterSink(lib::http::ResponseWriter& w) : w_(w) {}
  lib::Error Write(std::string_view data) override { return w_.Write(data); }

 private:
  lib::http::ResponseWriter& w_;
};

// A producer given to the wrapped path: runs fn instead of the API's own.
class FuncProducer : public restapi::operations::Producer {
 public:
  explicit FuncProducer(std::function<lib::Error(lib::http::ResponseWriter&, const json::Value&)> fn)
      : fn_(std::move(fn)) {}
  lib::Error Produce(lib::http::ResponseWriter& w, const json::Value& payload) const override {
    return fn_(w, payload);
  }

 private:
  std::function<lib::Error(lib::http::ResponseWriter&, const json::Value&)> fn_;
};

// Encodes v into row and passes the finished text on raw, so the escaping is the kRecord mode
// chosen here, not the mode out was built with. The caller keeps row between calls so its capacity
// can be reused.
void writeItem(json::StreamWriter& out, std::string& row, const json::Value& v) {
  row.clear();
  json::Write(row, v, json::Escape::kRecord);
  out.Raw(row);
}

lib::Error writeRows(json::StreamWriter& out, const LookupRows& rows) {
  std::string row;
  for (const LookupRow& item : rows) {
    if (const RecordPtr* rec = std::get_if<RecordPtr>(&item)) {
      if (*rec == nullptr) {
        // A null record keeps its place in the list as a JSON null.
        out.Null();
      } else if (lib::Error err = (*rec)->WriteJSON(out)) {
        return err;
      }
    } else {
      writeItem(out, row, std::get<json::Value>(item));
    }
    // Null and writeItem return nothing, so a failed write shows up only in the writer's error;
    // checking it per row stops the loop early.
    if (out.error()) return out.error();
  }
  return lib::Error();
}

// The rows as plain JSON values, for the API's producer.
lib::Result<json::Value> rowsAsValue(const LookupRows& rows) {
  json::Array items;
  items.reserve(rows.size());
  for (const LookupRow& item : rows) {
    if (const RecordPtr* rec = std::get_if<RecordPtr>(&item)) {
      if (*rec == nullptr) {
        items.emplace_back();
        continue;
      }
      // The record is marshalled to text and parsed back, because the producer takes a JSON value
      // and not raw text. The first record that fails drops the whole list.
      lib::Result<std::string> text = (*rec)->MarshalJSON();
      if (!text.ok()) return text.error();
      lib::Result<json::Value> v = json::Parse(*text);
      if (!v.ok()) return v.error();
      items.push_back(std::move(*v));
    } else {
      items.push_back(std::get<json::Value>(item));
    }
  }
  return json::Value(std::move(items));
}

// Base64 (RFC 4648, "=" padding) written into w as bytes arrive: whole
// groups of three bytes go out at once, the rest waits; Close writes the
// last partial group with its padding.
class Base64Encoder {
 public:
  // The reserve covers a full copy buffer plus two waiting bytes: 32768 + 2 bytes hold 10923 whole
  // groups, or 43692 characters, and 32768 / 3 * 4 + 8 is 43696.
  explicit Base64Encoder(lib::http::ResponseWriter& w) : w_(w) { out_.reserve(kSnapshotCopyBufferSize / 3 * 4 + 8); }

  lib::Error Write(std::string_view data) {
    out_.clear();
    if (!pending_.empty()) {
      // Complete the waiting group first, or the output would shift. With "ab" waiting and "cdefg"
      // arriving, "c" completes "abc", then "def" is encoded below and "g" waits.
      const size_t take = std::min(3 - pending_.size(), data.size());
      pending_.append(data.substr(0, take));
      data.remove_prefix(take);
      // Still short of a group, for example one byte after one byte: nothing can be encoded
      // without padding yet.
      if (pending_.size() < 3) return {};
      lib::base64::AppendBase64(out_, pending_);
      pending_.clear();
    }
    const size_t whole = data.size() / 3 * 3;
    lib::base64::AppendBase64(out_, data.substr(0, whole));
    pending_.assign(data.substr(whole));
    return out_.empty() ? lib::Error() : w_.Write(out_);
  }

  // Call it once after the last Write, since padding ends the base64 text. One waiting byte gives
  // two characters and "==", two give three and "=". With nothing waiting it writes nothing.
  lib::Error Close() {
    if (pending_.empty()) return lib::Error();
    out_.clear();
    lib::base64::AppendBase64(out_, pending_);
    pending_.clear();
    return w_.Write(out_);
  }

 private:
  lib::http::ResponseWriter& w_;
  std::string pending_;  // fewer than three bytes
  std::string out_;
};

}  // namespace

LookupRows AsLookupRows(std::vector<Record> records) {
  LookupRows rows;
  rows.reserve(records.size());
  for (Record& r : records) rows.emplace_back(std::make_shared<const Record>(std::move(r)));
  return rows;
}

LookupRows AsLookupRows(std::vector<RecordPtr> records) {
  LookupRows rows;
  rows.reserve(records.size());
  // Null pointers are kept and come out as JSON null.
  for (RecordPtr& r : records) rows.emplace_back(std::move(r));
  return rows;
}

lib::Error streamLookupJSON(lib::http::ResponseWriter& w, const LookupPayload& payload) {
  const json::Value* value = std::get_if<json::Value>(&payload);
  // Checked before anything is written, so a refused payload leaves the body empty. LookupRows
  // pass, because value is null for them.
  if (value != nullptr && !value->is_array()) {
    return lib::errors::Errorf("streaming lookup response expects a list of records, got %s",
                       json::TypeName(value->type()));
  }
  WriterSink sink(w);
  json::StreamWriter out(sink, json::Escape::kApi, kLookupStreamBufferSize);
  out.BeginArray();
  if (value != nullptr) {
    std::string row;
    for (const json::Value& item : value->as_array()) {
      writeItem(out, row, item);
      if (out.error()) return out.error();
    }
  } else if (lib::Error err = writeRows(out, std::get<LookupRows>(payload))) {
    // Returns before EndArray, so the list is not closed after a failed row.
    return err;
  }
  out.EndArray();
  out.Splice("\n");
  if (out.error()) return out.error();
  // Sends what is still buffered; an answer smaller than the buffer goes out here.
  return out.Flush();
}

lib::Error lookupCountingWriter::Write(std::string_view data) {
  lib::Error err = w_.Write(data);
  // Counted only once the wrapped writer accepted the data. Relaxed order is enough, as no other
  // data is published through the count.
  if (!err) bytes.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
  return err;
}

lib::Error instrumentedLookupResponder::produce(lib::http::ResponseWriter& w,
                                                const restapi::operations::Producer& producer) const {
  // Streaming ignores the producer; the other mode builds the complete value before the first body
  // byte.
  if (streaming_) return streamLookupJSON(w, responder_);
  lib::Result<json::Value> value = rowsAsValue(responder_);
  if (!value.ok()) return value.error();
  return producer.Produce(w, *value);
}

void instrumentedLookupResponder::WriteResponse(lib::http::ResponseWriter& w,
                                                const restapi::operations::Producer& producer) {
  const Clock::time_point start = Clock::now();
  w.WriteHeader(200);
  if (!profiling_) {
    if (lib::Error err = produce(w, producer)) throw restapi::operations::ProducerAbort(err);
    return;
  }
  lookupCountingWriter counting(w);
  const Clock::time_point produceStart = Clock::now();
  // The error is held until both profile lines are logged, so a failed answer is profiled too,
  // with the bytes accepted up to then.
  lib::Error err = produce(counting, producer);
  logExternalLookupProfile(ctx_, "response_produce", Clock::now() - produceStart, "operation", operation_, "mode",
                           mode_, "batch", batch_, "rows", rows_, "serialization_mode",
                           streaming_ ? "streaming" : "standard", "bytes", counting.bytes.load());
  // Measured from start, so it also covers sending the status and logging the line above.
  logExternalLookupProfile(ctx_, "response_write", Clock::now() - start, "operation", operation_, "mode", mode_,
                           "batch", batch_, "rows", rows_);
  if (err) throw restapi::operations::ProducerAbort(err);
}

restapi::operations::ResponderPtr newInstrumentedLookupResponder(lib::Context ctx, LookupRows rows,
                                                                 std::string operation, bool streaming,
                                                                 bool profiling, std::string mode, int64_t batch) {
  return std::make_unique<instrumentedLookupResponder>(std::move(ctx), std::move(rows), std::move(operation),
                                                       streaming, profiling, std::move(mode), batch);
}

lib::Error writeStreamingExportSnapshot(lib::http::ResponseWriter& w, lib::http::BodyReader& reader) {
  if (lib::Error err = w.Write("{\"payloadBase64\":\"")) return err;
  Base64Encoder enc(w);
  std::string buf(kSnapshotCopyBufferSize, '\0');
  lib::Error copyErr;
  for (;;) {
    lib::Result<size_t> n = reader.Read(buf.data(), buf.size());
    if (!n.ok()) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (lib::Error err = enc.Write(std::string_view(buf.data(), *n))) {
      copyErr = err;
      break;
    }
  }
  // Runs after a failed copy as well, writing out the last partial group; the copy error still
  // wins over an error from here.
  lib::Error closeErr = enc.Close();
  if (copyErr) return copyErr;
  if (closeErr) return closeErr;
  // Reached only when everything was copied, so a failed copy leaves the JSON string and object
  // unclosed.
  return w.Write("\"}\n");
}

void streamingExportSnapshotOK::WriteResponse(lib::http::ResponseWriter& w, const restapi::operations::Producer&) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  lib::Error err = writeStreamingExportSnapshot(w, *body_);
  if (err) logging::From(ctx_).Error(err, "Failed to stream S3 bucket object");
  // The body is closed after success and failure alike. A close error is only logged, because it
  // does not change the bytes already written.
  if (lib::Error closeErr = body_->Close()) {
    logging::From(ctx_).Error(closeErr, "Failed to close streamed S3 bucket object");
  }
  // The status is out: a cut connection tells the client the answer is
  // incomplete, where a clean end would not.
  if (err) w.Abort();
}

restapi::operations::ResponderPtr newStreamingExportSnapshotOK(lib::Context ctx,
                                                               std::unique_ptr<lib::http::BodyReader> body) {
  return std::make_unique<streamingExportSnapshotOK>(std::move(ctx), std::move(body));
}

}  // namespace ambry::handlers
