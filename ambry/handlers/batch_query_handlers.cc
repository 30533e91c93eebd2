/*
 * Turns the two batch-query parameter shapes into one BatchParams, prepares the options of each
 * query and writes one JSON array with a result per query, in request order. Access and option
 * building come first, so a malformed query ends the request before a lease is taken. Then there
 * are two roads: with a limiter, run() fills each query's records and write() copies them out;
 * without one, check() builds each statement and write() runs the query while the body is being
 * sent. The closure given to StreamedAnswer shares ownership of the Batch, which keeps frame,
 * options and metadata alive until then.
 */
#include "ambry/handlers/batch_query_handlers.h"

#include <memory>
#include <string>
#include <utility>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/request_values.h"
#include "ambry/handlers/streamed_answer.h"
#include "ambry/large_in_batching.h"
#include "ambry/record_search.h"
#include "ambry/result_limits.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;

struct BatchParams {
  const lib::http::Request* request = nullptr;
  std::string tenant;
  std::string collection;
  std::string owner;
  bool enableMvl = false;
  std::optional<std::string> largeBatchOpt;
  std::optional<int64_t> maxRowsPerQuery;
  std::optional<int64_t> maxSizePerResultMb;
  int64_t maxSizePerBatchResultMb = 0;
  // An element without a value is prepared as an empty definition, not refused.
  std::vector<std::optional<models::QueryDefinition>> queries;
};

// Moves the strings out of p but leaves the query list in place, because the two operations keep
// it in different members. The callers therefore take the list from p afterwards and must not read
// the moved strings again.
template <class P>
BatchParams batchParams(P& p) {
  BatchParams b;
  b.request = p.HTTPRequest;
  b.tenant = std::move(p.Tenant);
  b.collection = std::move(p.Collection);
  b.owner = OwnerOf(p.OstrelUserID);
  b.enableMvl = p.EnableMvl.value_or(false);
  b.largeBatchOpt = std::move(p.LargeBatchOpt);
  b.maxRowsPerQuery = p.MaxRowsPerQuery;
  b.maxSizePerResultMb = p.MaxSizePerResultMb;
  b.maxSizePerBatchResultMb = p.MaxSizePerBatchResultMb.value_or(0);
  return b;
}

struct OneQuery {
  std::vector<QueryOption> options;
  // Set only when the batch collects metadata. The query option is given the raw address, so the
  // object lives on the heap and stays put even if the OneQuery itself is moved.
  std::unique_ptr<QueryResultMetadata> metadata;
  json::Value filter;  // for messages
  std::vector<Record> records;  // held answers only
};

// The whole batch, prepared: every query's options are built (and so
// checked) before the first one runs.
struct Batch {
  std::shared_ptr<RequestFrame> frame;
  BatchParams params;
  bool collectMetadata = false;
  // Null means no batch budget, and answer() then streams. The same limiter goes into the options
  // of each query, which is how they draw on one budget.
  std::shared_ptr<BatchConfigLimiter> limiter;
  std::vector<OneQuery> queries;

  // Query i under its own lease; records go to sink, or are held.
  lib::Error run(size_t i, const RecordSink& sink) {
    // An empty sink selects hold, which appends to q.records; a second run without a sink would
    // therefore hold the records twice.
    OneQuery& q = queries[i];
    const RecordSink hold = [&q](const Record& r) {
      q.records.push_back(r);
      return lib::Error();
    };
    lib::Error err = frame->Leased(params.tenant, [&](const lib::Context& ctx) -> lib::Error {
      lib::Result<FindResult> r = FindRecordsTo(ctx, params.tenant, kTenantNamespace, params.collection, params.owner,
                                                false, q.options, sink ? sink : hold);
      return r.ok() ? lib::Error() : r.error();
    });
    return failure(i, err);
  }

  // Query i's statement built without running it: what the query itself can
  // fail with is found before an answer starts.
  lib::Error check(size_t i) {
    // SetDebug goes on a copy, since run() later uses the stored options and must really execute
    // them. The call uses the frame's context directly instead of Leased(), so checking takes no
    // lease.
    std::vector<QueryOption> options = queries[i].options;
    options.push_back(SetDebug(true));
    lib::Result<FindResult> r = FindRecords(frame->ctx(), params.tenant, kTenantNamespace, params.collection,
                                            params.owner, false, options);
    return failure(i, r.ok() ? lib::Error() : r.error());
  }

  // Puts the query's text and zero-based index before the message but keeps the error code, so the
  // answer's status still fits the cause. A filter {"a":{"$nope":1}} in third place gives "Error
  // processing query {"a":{"$nope":1}} at index 2 - " and then the original message. Errors that
  // are not AmbryErrors pass unchanged.
  lib::Error failure(size_t i, const lib::Error& err) const {
    if (!err) return {};
    // Running out of the budget is answered as the failure it is.
    if (err.Is(errors::ErrExceededMaxBatchSizeLimit)) return err;
    if (const errors::AmbryError* e = errors::AsAmbryError(err)) {
      return errors::New(e->Code(), "Error processing query %s at index %d - %s", PlainText(queries[i].filter),
                         static_cast<int64_t>(i), e->Message());
    }
    return err;
  }

  // One query's result in the answer's form.
  lib::Error write(json::StreamWriter& w, size_t i, bool streamed) {
    // With metadata a result is an object around the records array, otherwise the bare array. An
    // error returns at once and leaves the JSON unclosed.
    OneQuery& q = queries[i];
    if (collectMetadata) {
      w.BeginObject();
      w.Name("records");
    }
    w.BeginArray();
    if (streamed) {
      if (lib::Error err = run(i, [&w](const Record& r) { return r.WriteJSON(w); })) return err;
    } else {
      for (const Record& r : q.records) {
        if (lib::Error err = r.WriteJSON(w)) return err;
      }
    }
    w.EndArray();
    if (collectMetadata) {
      // Written after the array because a streamed query knows its count only once it has run.
      // Five matches under a cap of 2 rows give two records and recordsTruncated 3; a zero count
      // is left out.
      if (q.metadata->RecordsTruncated != 0) {
        w.Name("recordsTruncated");
        w.Number(std::to_string(q.metadata->RecordsTruncated));
      }
      w.EndObject();
    }
    return w.error();
  }
};

lib::Result<std::shared_ptr<Batch>> batchQueryRecordsHandler(std::shared_ptr<RequestFrame> frame, bool collectMetadata,
                                                             BatchParams p) {
  if (lib::Error err = frame->CheckAccess(p.tenant, p.collection)) return err;
  lib::Result<LargeBatchOpt> large =
      ParseLargeBatchOpt(p.largeBatchOpt ? std::optional<std::string_view>(*p.largeBatchOpt) : std::nullopt);
  if (!large.ok()) return large.error();
  // The same for each query, so built once and appended to each option list below. An enabled
  // large-batch option turns the projection optimisation on even when the feature flag is off.
  std::vector<QueryOption> optimisation = {
      SetFirstLevelProjectionFieldsOptimization(large->enabled || cfg::Feature.UseFirstLevelProjectionOptimization)};
  if (large->enabled) optimisation.push_back(SetLargeInBatchSize(large->size));
  lib::Result<std::shared_ptr<BatchConfigLimiter>> limiter = NewBatchConfigLimiter(frame->ctx(), p.maxSizePerBatchResultMb);
  if (!limiter.ok()) return limiter.error();

  auto batch = std::make_shared<Batch>();
  batch->collectMetadata = collectMetadata;
  batch->limiter = *limiter;
  // Sized before the loop, so the references q and o are not invalidated by growth.
  batch->queries.resize(p.queries.size());
  for (size_t i = 0; i < p.queries.size(); ++i) {
    OneQuery& q = batch->queries[i];
    std::vector<QueryOption>& o = q.options;
    const models::QueryDefinition def = p.queries[i].value_or(models::QueryDefinition{});
    if (!def.Query.is_null()) {
      if (!def.Query.is_object()) {
        return errors::New("UnprocessableEntity", "body[%d].Query should be JSON, not a %s", static_cast<int64_t>(i),
                           KindName(def.Query));
      }
      // Kept only for the text failure() builds; without a Query it stays null and no Query option
      // is added.
      q.filter = def.Query;
      o.push_back(Query(def.Query, cfg::Feature.UseJsonpathToUnfoldArrays));
    }
    if (!def.Fields.is_null()) {
      lib::Result<std::vector<std::string>> fields = ConvertFieldAPIFormatsToSingleFormat(def.Fields);
      if (!fields.ok()) return fields.error();
      o.push_back(Fields(std::move(*fields), true));
    }
    if (def.Sort) {
      lib::Result<std::vector<std::string>> sort = sortTexts(*def.Sort, i);
      if (!sort.ok()) return sort.error();
      o.push_back(OrderBy(std::move(*sort)));
    }
    if (def.Shared) o.push_back(Shared(*def.Shared));
    if (def.Limit) o.push_back(Count(*def.Limit));
    if (def.Skip) o.push_back(Offset(*def.Skip));
    // These two caps apply to each query alone, unlike the limiter added below, which counts
    // across the batch.
    if (p.maxRowsPerQuery) o.push_back(MaxRowsPerQuery(*p.maxRowsPerQuery));
    if (p.maxSizePerResultMb) o.push_back(MaxSizePerResultMb(*p.maxSizePerResultMb));
    o.push_back(SetJsonContainmentOp(p.enableMvl));
    o.insert(o.end(), optimisation.begin(), optimisation.end());
    o.push_back(BatchConfigLimiterOption(batch->limiter));
    if (collectMetadata) {
      q.metadata = std::make_unique<QueryResultMetadata>();
      o.push_back(WithQueryResultMetadata(q.metadata.get()));
    }
  }
  // Moved only now, because the loop above still reads p.
  batch->frame = std::move(frame);
  batch->params = std::move(p);
  return batch;
}

// Default selects the operation's own error answer; everything else is common to both operations.
template <class Default>
ops::ResponderPtr answer(const Services& s, std::string_view op, bool collectMetadata, BatchParams p) {
  auto frame = std::make_shared<RequestFrame>(s, op, p.request);
  lib::Result<std::shared_ptr<Batch>> made = batchQueryRecordsHandler(frame, collectMetadata, std::move(p));
  if (!made.ok()) return Fail<Default>(made.error());
  std::shared_ptr<Batch> batch = *made;
  auto fail = [](const lib::Error& err) { return Fail<Default>(err); };
  if (batch->limiter) {
    // Held until the last query: a budget overrun is then still a failure
    // answer, not a begun 200.
    for (size_t i = 0; i < batch->queries.size(); ++i) {
      if (lib::Error err = batch->run(i, nullptr)) return Fail<Default>(err);
    }
  }
  // Tells write() whether the query has still to run or its records are already held.
  const bool streamed = batch->limiter == nullptr;
  if (streamed) {
    // A failure after the first bytes can only cut the answer.
    for (size_t i = 0; i < batch->queries.size(); ++i) {
      if (lib::Error err = batch->check(i)) return Fail<Default>(err);
    }
  }
  return StreamedAnswer(
      200,
      [batch, streamed](json::StreamWriter& w) -> lib::Error {
        w.BeginArray();
        for (size_t i = 0; i < batch->queries.size(); ++i) {
          if (lib::Error err = batch->write(w, i, streamed)) return err;
        }
        w.EndArray();
        return w.error();
      },
      fail);
}

}  // namespace

// Flattens the elements into one list, so {"b":1,"a":-1.50} followed by {"t":"asc"} gives "b:1",
// "a:-1.50", "t:asc". The index query serves only the error text, and an empty object adds
// nothing.
lib::Result<std::vector<std::string>> sortTexts(const std::vector<json::Value>& sort, size_t query) {
  std::vector<std::string> out;
  for (size_t j = 0; j < sort.size(); ++j) {
    const json::Value& element = sort[j];
    if (!element.is_object()) {
      return errors::New("UnprocessableEntity", "body[%d].Sort[%d] should be JSON, not a %s",
                         static_cast<int64_t>(query), static_cast<int64_t>(j), KindName(element));
    }
    for (const json::Member& m : element.as_object()) out.push_back(m.first + ":" + PlainText(m.second));
  }
  return out;
}

// An absent list leaves the batch empty and the answer is an empty array. Without metadata each
// result is a bare array of records.
ops::ResponderPtr BatchQueryRecordsV1Handler(const Services& s, ops::BatchQueryRecordsV1Params p) {
  BatchParams b = batchParams(p);
  if (p.Queries) b.queries = std::move(*p.Queries);
  return answer<BatchQueryRecordsV1Default>(s, "batchQueryRecordsV1", false, std::move(b));
}

// Here the list sits inside the body, so both body and list may be absent; either way the batch is
// empty. Metadata is collected, so each result is an object.
ops::ResponderPtr BatchQueryRecordsHandler(const Services& s, ops::BatchQueryRecordsParams p) {
  BatchParams b = batchParams(p);
  if (p.Body && p.Body->Queries) b.queries = std::move(*p.Body->Queries);
  return answer<BatchQueryRecordsDefault>(s, "batchQueryRecords", true, std::move(b));
}

}  // namespace ambry::handlers
