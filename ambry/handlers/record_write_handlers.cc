/*
 * Answers the operations that write records of one collection: insert, put, delete, truncate, and
 * conditional update or delete. A handler opens a RequestFrame, checks access, turns the request
 * away while the tenant is migrating, and then makes its store calls with the frame's context.
 * Errors go through Fail into the operation's default answer; results are mapped to its success
 * type. Access is checked before migration, so a caller without access gets the access error in
 * either state. Truncation is the one operation here that takes no owner from the request.
 */
#include "ambry/handlers/record_write_handlers.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/request_values.h"
#include "ambry/record_writes.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;

constexpr Scope kUpdateScope = "ambry.records.update";

// The setting is read at each call and not kept, so a change applies from the next store call on.
bool unfold() { return cfg::Feature.UseJsonpathToUnfoldArrays; }

// A signed decimal 64-bit integer: an optional sign, then digits only.
std::optional<int64_t> parseVersion(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // std::from_chars takes a leading minus but no plus, so the plus is cut off by hand: "+7" gives
  // 7, while "++7" is refused.
  const bool plus = text[0] == '+';
  std::string_view digits = plus ? text.substr(1) : text;
  if (digits.empty() || digits[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Parsing stops at the first character that is no digit without reporting an error, so "12abc"
  // is caught by ptr falling short of the end. A number out of range, such as 9223372036854775808,
  // is caught by ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Conditional updates and deletes share this result. One key written gives
// {"recordsUpdated":1,"_key":"k1"}; with none or several the count tells how many and "_key" is
// null, as no single key could stand for them.
json::Value conditionalResult(const WrittenKeys& written) {
  json::Object o;
  o.push_back({"recordsUpdated", json::Value(static_cast<int64_t>(written.keys.size()))});
  o.push_back({"_key", written.keys.size() == 1 ? json::Value(written.keys[0]) : json::Value()});
  return json::Value(std::move(o));
}

}  // namespace

ops::ResponderPtr InsertRecordHandler(const Services& s, ops::InsertRecordParams p) {
  RequestFrame f(s, "insertRecord", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::InsertRecordDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::InsertRecordServiceUnavailable{};
  const std::string owner = OwnerOf(p.OstrelUserID);
  std::vector<json::Value> records;
  // A single record travels through the batch call as a list of one, with updates switched off.
  records.push_back(std::move(p.Record));
  lib::Result<WrittenKeys> written = InsertRecords(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, false, owner,
                                                   std::move(records), p.UpdateLastModifiedTime.value_or(true));
  if (!written.ok()) return Fail<ops::InsertRecordDefault>(written.error());
  models::Record r;
  // Key and owner are taken from what the store reports as written, not from the request. One
  // record went in, so the first entry is the one wanted.
  r.Key = written->keys.front();
  r.User = written->owners.front();
  return ops::InsertRecordCreated{}.WithPayload(std::move(r));
}

ops::ResponderPtr InsertRecordsHandler(const Services& s, ops::InsertRecordsParams p) {
  RequestFrame f(s, "insertRecords", p.HTTPRequest);
  const bool allowUpdates = p.AllowUpdates.value_or(false);
  std::vector<Scope> extra;
  // Overwriting existing records needs the update scope as well. It is asked for only when the
  // flag is set, so callers that merely insert can do without it.
  if (allowUpdates) extra.push_back(kUpdateScope);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection, extra)) return Fail<ops::InsertRecordsDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::InsertRecordsServiceUnavailable{};
  std::vector<json::Value> records;
  // An absent body leaves the list empty, and the store is still called with it. The elements are
  // moved out, so p.Records must not be read after this line.
  if (p.Records) records.assign(std::make_move_iterator(p.Records->begin()), std::make_move_iterator(p.Records->end()));
  lib::Result<WrittenKeys> written =
      InsertRecords(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, allowUpdates, OwnerOf(p.OstrelUserID),
                    std::move(records), p.UpdateLastModifiedTime.value_or(true));
  if (!written.ok()) return Fail<ops::InsertRecordsDefault>(written.error());
  // The status reflects the mode: 200 when existing records may have been updated, 201 when the
  // call could only insert.
  if (allowUpdates) return ops::InsertRecordsOK{}.WithPayload(std::move(written->keys));
  return ops::InsertRecordsCreated{}.WithPayload(std::move(written->keys));
}

ops::ResponderPtr PutRecordHandler(const Services& s, ops::PutRecordParams p) {
  RequestFrame f(s, "putRecord", p.HTTPRequest);
  const lib::http::Headers& headers = p.HTTPRequest->headers;
  // These conditions are refused and not ignored, because dropping one would carry out a write the
  // caller meant to restrict. The test stands before the access check, so such a request gets this
  // error whatever its scopes are.
  if (headers.Has("If-None-Match") || headers.Has("If-Range")) {
    return Fail<ops::PutRecordDefault>(errors::New("InvalidHeader", "PUT method only supports If-Match header"));
  }
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::PutRecordDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::PutRecordServiceUnavailable{};
  // Left empty, this makes the put unconditional; it is set only from an If-Match header.
  std::optional<int64_t> version;
  if (headers.Has("If-Match")) {
    // Just the first If-Match value counts, and it must be a bare number such as 3; a quoted "3"
    // or a * is refused as invalid.
    version = parseVersion(headers.Values("If-Match").front());
    if (!version) return Fail<ops::PutRecordDefault>(errors::New("InvalidHeader", "Invalid If-Match header"));
    // A negative number is well formed, so it is answered as a failed precondition and not as a
    // bad header, without calling the store.
    if (*version < 0) return Fail<ops::PutRecordDefault>(errors::ErrPreconditionFailed);
  }
  const std::string owner = OwnerOf(p.OstrelUserID);
  if (lib::Error err = PutRecordWithVersion(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, version, owner, p.Key,
                                            owner, std::move(p.Record), p.UpdateLastModifiedTime.value_or(true))) {
    return Fail<ops::PutRecordDefault>(err);
  }
  // The store call returns nothing but an error, so the answer is built from the request's key and
  // owner.
  models::Record r;
  r.Key = p.Key;
  r.User = owner;
  return ops::PutRecordOK{}.WithPayload(std::move(r));
}

ops::ResponderPtr DeleteRecordByKeyHandler(const Services& s, ops::DeleteRecordByKeyParams p) {
  RequestFrame f(s, "deleteRecordByKey", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::DeleteRecordByKeyDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::DeleteRecordByKeyServiceUnavailable{};
  lib::Result<bool> missing = DeleteRecordByKeyImproved(f.ctx(), p.Tenant, kTenantNamespace, p.Collection,
                                                        p.UpdateLastModifiedTime.value_or(true),
                                                        OwnerOf(p.OstrelUserID), p.Key);
  if (!missing.ok()) return Fail<ops::DeleteRecordByKeyDefault>(missing.error());
  // The store call succeeds even when there was nothing to delete and says so with true, which
  // becomes the not-found answer here.
  if (*missing) return Fail<ops::DeleteRecordByKeyDefault>(errors::ErrObjectNotFound);
  return ops::DeleteRecordByKeyNoContent{};
}

ops::ResponderPtr DeleteRecordsHandler(const Services& s, ops::DeleteRecordsParams p) {
  RequestFrame f(s, "deleteRecords", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::DeleteRecordsDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::DeleteRecordsServiceUnavailable{};
  // Starts as an empty object, not null: null is what truncateRecords passes to remove the records
  // of all owners.
  json::Value filter = json::Object{};
  if (p.Query) {
    // Anything but an object is refused, null too: an absent filter would
    // empty the collection for every owner.
    lib::Result<json::Value> parsed = ParseQueryObject(*p.Query);
    if (!parsed.ok()) return Fail<ops::DeleteRecordsDefault>(parsed.error());
    filter = std::move(*parsed);
  } else if (!ParseRawQuery(p.HTTPRequest->RawQuery()).ok()) {
    // With no query parameter the raw query string is parsed only to detect damage. A broken
    // string may be why the filter is missing, and going on would delete all of the owner's
    // records instead of the chosen ones.
    return Fail<ops::DeleteRecordsDefault>(errors::New("InvalidQuery", "Unable to parse request query parameters."));
  }
  // A filter without "_user" is narrowed to the request's owner: {"a":1} sent by alice becomes
  // {"a":1,"_user":"alice"}. One that already names "_user" is left as it is. Either way the
  // filter is not empty when it reaches the store.
  if (filter.Find("_user") == nullptr) filter.Set("_user", json::Value(OwnerOf(p.OstrelUserID)));
  if (lib::Error err = DeleteRecords(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, filter,
                                     p.EnableMvl.value_or(false), unfold(), p.UpdateLastModifiedTime.value_or(true))) {
    return Fail<ops::DeleteRecordsDefault>(err);
  }
  return ops::DeleteRecordsNoContent{};
}

ops::ResponderPtr TruncateRecordsHandler(const Services& s, ops::TruncateRecordsParams p) {
  RequestFrame f(s, "truncateRecords", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::TruncateRecordsDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::TruncateRecordsServiceUnavailable{};
  // The null filter carries no owner condition, unlike the one deleteRecords builds, so the whole
  // collection is emptied.
  if (lib::Error err = DeleteRecords(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, json::Value(), false, unfold(),
                                     p.UpdateLastModifiedTime.value_or(true))) {
    return Fail<ops::TruncateRecordsDefault>(err);
  }
  return ops::TruncateRecordsNoContent{};
}

ops::ResponderPtr ConditionalUpdateRecordsHandler(const Services& s, ops::ConditionalUpdateRecordsParams p) {
  using Default = ops::ConditionalUpdateRecordsDefault;
  RequestFrame f(s, "conditionalUpdateRecords", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  if (f.Migrating(p.Tenant)) return Fail<Default>(errors::ErrServerUnavailable);
  const std::string owner = OwnerOf(p.OstrelUserID);
  std::vector<json::Value> results;
  if (p.Body) {
    // Elements are checked and applied one after the other, so results keep the order of the
    // request. If the third element is bad, the first two have already been handed to the store,
    // and the answer carries the error without their results.
    for (std::optional<models::ConditionalUpdateDefinition>& element : *p.Body) {
      // A null in the request's list arrives as an empty optional and must be caught before it is
      // dereferenced.
      if (!element) return Fail<Default>(errors::New("InvalidJSON", "Conditional update query requires an object"));
      const json::Value& condition = element->Condition;
      const json::Value& update = element->Update;
      if (!condition.is_object()) {
        return Fail<Default>(errors::New(
            "InvalidJSON", "Expected object for conditional update condition but received %s", TypedText(condition)));
      }
      // An empty object passes the type check but would select records by owner alone, so it is
      // refused separately, with the code InvalidQuery.
      if (condition.as_object().empty()) {
        return Fail<Default>(errors::New("InvalidQuery", "Conditional update requires a non-empty condition"));
      }
      if (!update.is_object()) {
        return Fail<Default>(errors::New("InvalidJSON", "Expected object for conditional update body but received %s",
                                         TypedText(update)));
      }
      if (update.as_object().empty()) {
        return Fail<Default>(errors::New("InvalidQuery", "Conditional update requires a non-empty update"));
      }
      lib::Result<WrittenKeys> written =
          ConditionalUpdateRecords(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, condition, owner, update,
                                   p.EnableMvl.value_or(false), unfold(), p.UpdateLastModifiedTime.value_or(true));
      if (!written.ok()) return Fail<Default>(written.error());
      results.push_back(conditionalResult(*written));
    }
  }
  return ops::ConditionalUpdateRecordsOK{}.WithPayload(std::move(results));
}

// Checks one element of a conditional delete and returns a copy of its condition, which the caller
// can move on to the store. Members beside "condition" are ignored.
lib::Result<json::Value> parseConditionalDeleteQuery(const json::Value& raw) {
  if (!raw.is_object()) {
    return errors::New("InvalidJSON", "Expected object for conditional delete query but received %s", TypedText(raw));
  }
  const json::Value* condition = raw.Find("condition");
  // Find gives null only for an absent member. A present {"condition":null} passes this line and
  // is refused by the type check below, which names the type received.
  if (condition == nullptr) return errors::New("InvalidJSON", "Conditional delete query requires a 'condition' object");
  if (!condition->is_object()) {
    return errors::New("InvalidJSON", "Expected object for conditional delete condition but received %s",
                       TypedText(*condition));
  }
  if (condition->as_object().empty()) {
    return errors::New("InvalidQuery", "Conditional delete requires a non-empty condition");
  }
  return *condition;
}

ops::ResponderPtr ConditionalDeleteRecordsHandler(const Services& s, ops::ConditionalDeleteRecordsParams p) {
  using Default = ops::ConditionalDeleteRecordsDefault;
  RequestFrame f(s, "conditionalDeleteRecords", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  if (f.Migrating(p.Tenant)) return Fail<Default>(errors::ErrServerUnavailable);
  const std::string owner = OwnerOf(p.OstrelUserID);
  std::vector<json::Value> results;
  if (p.Body) {
    for (const json::Value& element : *p.Body) {
      // An element is checked just before its own delete, so an error stops the loop but does not
      // hold back the deletes of earlier elements.
      lib::Result<json::Value> condition = parseConditionalDeleteQuery(element);
      if (!condition.ok()) return Fail<Default>(condition.error());
      lib::Result<WrittenKeys> written =
          ConditionalDeleteRecords(f.ctx(), p.Tenant, kTenantNamespace, p.Collection, std::move(*condition), owner,
                                   p.EnableMvl.value_or(false), unfold(), p.UpdateLastModifiedTime.value_or(true));
      if (!written.ok()) return Fail<Default>(written.error());
      // The count of deleted records is reported under the same "recordsUpdated" member as for
      // updates.
      results.push_back(conditionalResult(*written));
    }
  }
  return ops::ConditionalDeleteRecordsOK{}.WithPayload(std::move(results));
}

}  // namespace ambry::handlers
