/*
 * Serves record reads by key, by plain query parameters and by a full query, plus a debug run that
 * reports the statement. The list and query handlers check access and parse their input first,
 * then gather everything in a shared QueryCall. The streamed answer holds that call and runs it
 * while the body is written, so records go from the store to the client without being collected.
 * Errors found before that point return as ordinary failures. The read by key and the debug run
 * finish their read before they build an answer.
 */
#include "ambry/handlers/record_read_handlers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/request_values.h"
#include "ambry/handlers/streamed_answer.h"
#include "ambry/large_in_batching.h"
#include "lib/http/headers.h"
#include "lib/observability/logging/context.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;

// The query operations' records bind the same members; each is read as the
// record of queryRecords.
template <class P>
ops::QueryRecordsParams asQueryRecords(P& p) {
  // Members are moved out of p, so a caller that still needs them has to read them first, as
  // DebugQueryHandler does. HTTPRequest is copied and stays usable.
  ops::QueryRecordsParams q;
  q.HTTPRequest = p.HTTPRequest;
  q.Authorization = std::move(p.Authorization);
  q.OstrelUserID = std::move(p.OstrelUserID);
  q.Collection = std::move(p.Collection);
  q.Count = p.Count;
  q.EnableMvl = p.EnableMvl;
  q.Fields = std::move(p.Fields);
  q.LargeBatchOpt = std::move(p.LargeBatchOpt);
  q.MaxRowsPerQuery = p.MaxRowsPerQuery;
  q.MaxSizePerResultMb = p.MaxSizePerResultMb;
  q.Offset = p.Offset;
  q.Orderby = std::move(p.Orderby);
  q.Query = std::move(p.Query);
  q.Shared = p.Shared;
  q.Tenant = std::move(p.Tenant);
  return q;
}

lib::Error writeRecordList(json::StreamWriter& w, const QueryCall& call) {
  w.BeginArray();
  // Each record is written as the search hands it over, so the length of the list does not decide
  // how much memory the answer takes.
  lib::Result<FindResult> r = call.Run([&w](const Record& rec) { return rec.WriteJSON(w); });
  // Returns with the array still open, so a list that broke off is not closed as if it were
  // complete.
  if (!r.ok()) return r.error();
  w.EndArray();
  return w.error();
}

// Ties the operation's default response type to a callback, for errors that turn up only after the
// handler has returned its answer.
template <class Default>
StreamedAnswer::Failure failWith() {
  return [](const lib::Error& err) { return Fail<Default>(err); };
}

// The records of a query as a JSON list, written while it runs.
template <class Default, class P>
ops::ResponderPtr answerRecordList(const Services& s, std::string_view op, P& p, bool pin) {
  auto frame = std::make_shared<RequestFrame>(s, op, p.HTTPRequest);
  // Refused access and bad parameters surface here, before a 200 answer is built.
  lib::Result<std::shared_ptr<QueryCall>> call = queryRecordsHandler(frame, asQueryRecords(p), false, false, pin);
  if (!call.ok()) return Fail<Default>(call.error());
  // The lambda's copy of the shared pointer keeps the call alive, and with it the frame and the
  // deadline, until the stream is done.
  return StreamedAnswer(
      200, [call = *call](json::StreamWriter& w) { return writeRecordList(w, *call); }, failWith<Default>());
}

// Reads the record fully before answering, which lets a missing record become an error response
// and the ETag header come from the record's version. With pinReadToWrite the read runs under the
// configured timeout in milliseconds; otherwise it uses the frame's context unchanged.
template <class Default, class Params>
ops::ResponderPtr getRecordByKeyHandlerWithConsistency(const Services& s, std::string_view op, const Params& p,
                                                       bool pinReadToWrite) {
  RequestFrame f(s, op, p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  lib::Context ctx = f.ctx();
  lib::CancelFunc cancel;
  // Copied once, so the warning below reports the same limit that was applied.
  const int64_t timeoutMs = cfg::Db.ConsistentReadTimeout;
  if (pinReadToWrite) std::tie(ctx, cancel) = lib::WithTimeout(ctx, std::chrono::milliseconds(timeoutMs));
  lib::Result<std::vector<Record>> records =
      GetRecord(ctx, p.Tenant, kTenantNamespace, p.Collection, OwnerOf(p.OstrelUserID), p.Key, pinReadToWrite);
  // Taken right after the read, so it tells whether the deadline passed by then. It matters only
  // if the read failed: a record that arrived at the last moment is still answered.
  const bool expired = pinReadToWrite && ctx.Err().Is(lib::DeadlineExceeded());
  cancel();
  if (!records.ok()) {
    if (expired) {
      logging::From(f.ctx()).Warn("Consistent read timed out", "operation", "getRecordByKeyConsistent", "timeoutMs",
                                  timeoutMs, "collection", p.Collection);
    }
    return Fail<Default>(records.error());
  }
  // A key without a match is an empty list, not an error from GetRecord, so it is turned into one
  // here.
  if (records->empty()) return Fail<Default>(errors::ErrObjectNotFound);
  // The record must outlive this function because the stream writes it later; the shared pointer
  // also keeps the lambda cheap to copy.
  auto record = std::make_shared<Record>(std::move(records->front()));
  auto answer = std::make_unique<StreamedAnswer>(
      200, [record](json::StreamWriter& w) { return record->WriteJSON(w); }, failWith<Default>(),
      std::vector<std::pair<std::string, std::string>>{{"ETag", std::to_string(record->Version)}});
  // One record needs no full-size chunk.
  answer->chunk = std::min(answer->chunk, record->Size() + 1024);
  return ops::ResponderPtr(std::move(answer));
}

// Names are compared in lower case, so "Count" is a control parameter just like "count". A record
// field with one of these four names therefore cannot be filtered on through listRecords.
bool predefinedQueryParam(std::string_view name) {
  const std::string key = lib::http::LowerAscii(name);
  return key == "count" || key == "fields" || key == "offset" || key == "orderby";
}

}  // namespace

// Runs the search inside the frame's Leased and passes each record to the sink. A null sink is
// allowed, as the debug query uses it.
lib::Result<FindResult> QueryCall::Run(const RecordSink& sink) const {
  // Lives outside the lambda because the lambda can hand back only an error; on success it carries
  // the search result out.
  lib::Result<FindResult> result = FindResult{};
  lib::Error err = frame->Leased(ctx, tenant, [&](const lib::Context& leased) -> lib::Error {
    result = FindRecordsTo(leased, tenant, kTenantNamespace, collection, owner, pinReadToWrite, options, sink);
    return result.ok() ? lib::Error() : result.error();
  });
  // Checks the error of Leased and not result: if the lambda did not run, result would still be
  // the empty start value and look like a successful search.
  if (err) {
    if (pinReadToWrite && ctx.Err().Is(lib::DeadlineExceeded())) {
      logging::From(frame->ctx()).Warn("Consistent read timed out", "operation", operation, "timeoutMs",
                                       cfg::Db.ConsistentReadTimeout, "collection", collection);
    }
    return err;
  }
  return result;
}

// Checks access, parses the parameters and fills a QueryCall, but reads no records; that waits
// until the caller invokes Run. A caller that asks for metadata finds it in the call once Run is
// over.
lib::Result<std::shared_ptr<QueryCall>> queryRecordsHandler(std::shared_ptr<RequestFrame> frame,
                                                            const ops::QueryRecordsParams& p, bool collectMetadata,
                                                            bool debug, bool pinReadToWrite) {
  if (lib::Error err = frame->CheckAccess(p.Tenant, p.Collection)) return err;
  auto call = std::make_shared<QueryCall>();
  call->ctx = frame->ctx();
  // The timeout starts here and not in Run, so it also covers the parsing below, any wait for the
  // lease and the writing of records to the stream.
  if (pinReadToWrite) {
    std::tie(call->ctx, call->cancel) =
        lib::WithTimeout(call->ctx, std::chrono::milliseconds(cfg::Db.ConsistentReadTimeout));
  }
  lib::Result<LargeBatchOpt> large = ParseLargeBatchOpt(p.LargeBatchOpt ? std::optional<std::string_view>(*p.LargeBatchOpt)
                                                                       : std::nullopt);
  if (!large.ok()) return large.error();
  // Without a query parameter the filter stays an empty object.
  json::Value filter = json::Object{};
  if (p.Query) {
    lib::Result<json::Value> parsed = ParseQueryObject(*p.Query);
    if (!parsed.ok()) return parsed.error();
    filter = std::move(*parsed);
  }
  std::vector<QueryOption>& o = call->options;
  o.push_back(Fields(p.Fields, true));
  o.push_back(OrderBy(p.Orderby));
  o.push_back(Query(std::move(filter), cfg::Feature.UseJsonpathToUnfoldArrays));
  o.push_back(SetJsonContainmentOp(p.EnableMvl.value_or(false)));
  // Large batching switches this optimization on even where the feature flag is off.
  o.push_back(SetFirstLevelProjectionFieldsOptimization(large->enabled ||
                                                         cfg::Feature.UseFirstLevelProjectionOptimization));
  o.push_back(SetDebug(debug));
  if (large->enabled) o.push_back(SetLargeInBatchSize(large->size));
  // From here on an option is added only if the request carried the parameter; an absent one is
  // left to the query code's own default instead of being sent as zero.
  if (p.Shared) o.push_back(Shared(*p.Shared));
  if (p.Count) o.push_back(Count(*p.Count));
  if (p.Offset) o.push_back(Offset(*p.Offset));
  if (p.MaxRowsPerQuery) o.push_back(MaxRowsPerQuery(*p.MaxRowsPerQuery));
  if (p.MaxSizePerResultMb) o.push_back(MaxSizePerResultMb(*p.MaxSizePerResultMb));
  if (collectMetadata) {
    call->metadata = std::make_unique<QueryResultMetadata>();
    // The option holds a bare pointer to an object that the call owns, so the options must not be
    // used after the call is gone.
    o.push_back(WithQueryResultMetadata(call->metadata.get()));
  }
  // The parameter is empty after this move; later lines have to go through call->frame.
  call->frame = std::move(frame);
  call->tenant = p.Tenant;
  call->collection = p.Collection;
  call->owner = OwnerOf(p.OstrelUserID);
  call->pinReadToWrite = pinReadToWrite;
  call->operation = pinReadToWrite ? "queryRecordsV1Consistent" : std::string(call->frame->steps().id);
  return call;
}

ops::ResponderPtr GetRecordByKeyHandler(const Services& s, ops::GetRecordByKeyParams p) {
  return getRecordByKeyHandlerWithConsistency<ops::GetRecordByKeyDefault>(s, "getRecordByKey", p, false);
}

ops::ResponderPtr GetRecordByKeyConsistentHandler(const Services& s, ops::GetRecordByKeyConsistentParams p) {
  return getRecordByKeyHandlerWithConsistency<ops::GetRecordByKeyConsistentDefault>(s, "getRecordByKeyConsistent", p,
                                                                                     true);
}

// Turns query parameters into a filter on record fields and builds its QueryCall by hand, without
// a pinned read, a timeout or the size limits of the query operations.
ops::ResponderPtr ListRecordsHandler(const Services& s, ops::ListRecordsParams p) {
  using Default = ops::ListRecordsDefault;
  auto frame = std::make_shared<RequestFrame>(s, "listRecords", p.HTTPRequest);
  if (lib::Error err = frame->CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  // A pair that does not parse is refused: skipping it would widen the result.
  auto pairs = ParseRawQuery(p.HTTPRequest->RawQuery());
  if (!pairs.ok()) return Fail<Default>(errors::New("InvalidQuery", "Unable to parse request query parameters."));
  // Repeated names collect under one $in, and separate names become separate members. For example,
  // color=red&color=blue&size=1&count=5 gives
  // {"color":{"$in":["red","blue"]},"size":{"$in":["1"]}}; count is left out as a control
  // parameter.
  json::Object filter;
  for (auto& [key, value] : *pairs) {
    if (predefinedQueryParam(key)) continue;
    auto it = std::find_if(filter.begin(), filter.end(), [&](const json::Member& m) { return m.first == key; });
    if (it == filter.end()) {
      filter.push_back({key, json::Object{{"$in", json::Array{}}}});
      // push_back may move the members to new storage, so the iterator is taken anew.
      it = filter.end() - 1;
    }
    it->second.Find("$in")->as_array().push_back(json::Value(value));
  }
  auto call = std::make_shared<QueryCall>();
  call->ctx = frame->ctx();
  call->options.push_back(Fields(p.Fields, true));
  call->options.push_back(OrderBy(p.Orderby));
  call->options.push_back(Query(json::Value(std::move(filter)), cfg::Feature.UseJsonpathToUnfoldArrays));
  if (p.Count) call->options.push_back(Count(*p.Count));
  if (p.Offset) call->options.push_back(Offset(*p.Offset));
  call->tenant = p.Tenant;
  call->collection = p.Collection;
  call->owner = OwnerOf(p.OstrelUserID);
  call->operation = "listRecords";
  call->frame = std::move(frame);
  // The operation's row takes no lease: Run reads at once.
  return StreamedAnswer(
      200, [call](json::StreamWriter& w) { return writeRecordList(w, *call); }, failWith<Default>());
}

ops::ResponderPtr QueryRecordsV1Handler(const Services& s, ops::QueryRecordsV1Params p) {
  return answerRecordList<ops::QueryRecordsV1Default>(s, "queryRecordsV1", p, false);
}

// Same bare list as queryRecordsV1, but pinned and therefore under the consistent-read timeout.
ops::ResponderPtr QueryRecordsV1ConsistentHandler(const Services& s, ops::QueryRecordsV1ConsistentParams p) {
  return answerRecordList<ops::QueryRecordsV1ConsistentDefault>(s, "queryRecordsV1Consistent", p, true);
}

// Wraps the list in an object, {"records":[...]}, with recordsTruncated added when it is not zero.
// Metadata is collected for that number.
ops::ResponderPtr QueryRecordsHandler(const Services& s, ops::QueryRecordsParams p) {
  using Default = ops::QueryRecordsDefault;
  auto frame = std::make_shared<RequestFrame>(s, "queryRecords", p.HTTPRequest);
  lib::Result<std::shared_ptr<QueryCall>> call = queryRecordsHandler(frame, p, true, false, false);
  if (!call.ok()) return Fail<Default>(call.error());
  return StreamedAnswer(
      200,
      [call = *call](json::StreamWriter& w) -> lib::Error {
        w.BeginObject();
        w.Name("records");
        if (lib::Error err = writeRecordList(w, *call)) return err;
        // The count is filled in by the run, so it can be read only after the list has been
        // written; that is why it follows the records in the answer.
        if (call->metadata->RecordsTruncated != 0) {
          w.Name("recordsTruncated");
          w.Number(std::to_string(call->metadata->RecordsTruncated));
        }
        w.EndObject();
        return w.error();
      },
      failWith<Default>());
}

// Runs the query in debug mode without a sink and answers with its statement, the request
// parameters, the feature settings and the build's version data. As nothing is streamed, an error
// at any step can still become a failure response.
ops::ResponderPtr DebugQueryHandler(const Services& s, ops::DebugQueryParams p) {
  using Default = ops::DebugQueryDefault;
  auto frame = std::make_shared<RequestFrame>(s, "debugQuery", p.HTTPRequest);
  // Must come before asQueryRecords, which moves the strings out of p.
  json::Value params = p.ToJSON();
  lib::Result<std::shared_ptr<QueryCall>> call = queryRecordsHandler(frame, asQueryRecords(p), false, true, false);
  if (!call.ok()) return Fail<Default>(call.error());
  lib::Result<FindResult> found = (*call)->Run(nullptr);
  if (!found.ok()) return Fail<Default>(found.error());
  if (!found->Command) return Fail<Default>(errors::New("ServerError", "debug query returned no statement"));
  lib::Result<json::Value> statement = json::Parse(found->Command->JSON());
  if (!statement.ok()) return Fail<Default>(statement.error());

  models::DebugQueryResponse r;
  r.SQLStatement = std::move(*statement);
  json::Object kept;
  for (json::Member& m : params.as_object()) {
    // The Authorization value is left out so that the answer does not echo the caller's
    // credentials.
    if (m.first != "Authorization") kept.push_back(std::move(m));
  }
  r.QueryParams = json::Value(std::move(kept));
  json::Object features;
  for (const auto& d : cfg::DescriptorsOf(&cfg::Feature)) {
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          // Only bool, integer and string settings are listed. The test is made at compile time,
          // so a member of another type is skipped and needs no conversion to a JSON value.
          if constexpr (std::is_same_v<M, bool cfg::FeatureConfig::*> ||
                        std::is_same_v<M, int64_t cfg::FeatureConfig::*> ||
                        std::is_same_v<M, std::string cfg::FeatureConfig::*>) {
            features.push_back({std::string(d.name), json::Value(cfg::Feature.*member)});
          }
        },
        d.member);
  }
  r.FeaturesConfig = json::Value(std::move(features));
  r.ServiceInfo = models::ServiceVersionInfo{cfg::GitBranch, cfg::BuildTime, cfg::GitCommit};
  return ops::DebugQueryOK{}.WithPayload(std::move(r));
}

}  // namespace ambry::handlers
