// Binding of a parameter record from a request, driven by the record's
// parameter table. Each table entry pairs a ParamSpec with a kind, which
// fixes the field's C++ type and how the value is read:
//   Text, Int64, Bool             a required value (plain field); path values are Text
//   OptionalText, OptionalInt64,  an optional value (nullable field; a default
//   OptionalBool                  from the spec is its starting value)
//   TextList                      a comma-separated list, empty when absent
//   ValueBody                     one JSON value of any kind (null when absent;
//                                 NonNull() refuses a JSON null as missing)
// Model bodies refuse JSON null elements of the arrays named by
// NonNullElements(...) as missing, naming the element.
//   ValueListBody                 a list of JSON values
//   ModelBody<M>                  a model or an inline body type
//   ModelListBody<M>              a list of model references
//   StreamBody                    the unread request body stream
// Records and their tables come from AMBRY_PARAMETERS (parameters.h).
// Thread-safe: tables are built once and only read; a record and its
// BindState are one per request.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/json/value.h"
#include "restapi/operations/failures.h"
#include "restapi/operations/param_spec.h"
#include "restapi/operations/query_values.h"
#include "restapi/operations/route.h"

namespace restapi::operations {

class BindState;

enum class Shape : uint8_t { kText, kInt, kBool, kList, kBody, kStream };

struct ParamEntry {
  ParamSpec spec;
  std::string_view field;  // the record's field name, also its name in the JSON form
  Shape shape = Shape::kText;
  bool required = false;
  const RE2* pattern = nullptr;  // spec.pattern compiled
  void (*bind)(void* record, const ParamEntry& entry, BindState& state) = nullptr;
  lib::json::Value (*to_json)(const void* record) = nullptr;
};

// The parameters of one operation in record order: header parameters first,
// then the others, each group in byte order of the wire names. That order is
// the binding order, and so the order of the collected failures.
class ParamTable {
 public:
  // Orders the entries, compiles their patterns and checks the declarations
  // (a mismatch of kind and location is a programming error:
  // std::invalid_argument).
  explicit ParamTable(std::vector<ParamEntry> entries);

  std::span<const ParamEntry> entries() const { return entries_; }
  // True when a body is decoded through the consumer (not kept as a stream).
  bool reads_body() const { return reads_body_; }

 private:
  std::vector<ParamEntry> entries_;
  bool reads_body_ = false;
};

// One request's binding: the request, its route, the query decoded once, and
// the failures so far.
class BindState {
 public:
  BindState(lib::http::Request& request, const MatchedRoute& route);

  lib::http::Request& request() { return request_; }
  const MatchedRoute& route() const { return route_; }
  const QueryValues& query() const { return query_; }

  void Fail(lib::Error failure) { failures_.push_back(std::move(failure)); }
  // Ends binding at once; the result is this failure alone.
  void Stop(lib::Error failure) { stop_ = std::move(failure); }
  bool clean() const { return failures_.empty(); }
  bool stopped() const { return static_cast<bool>(stop_); }

  // Nothing, the stopping failure, or the failure list (422).
  lib::Error Result();

 private:
  lib::http::Request& request_;
  const MatchedRoute& route_;
  QueryValues query_;
  std::vector<lib::Error> failures_;
  lib::Error stop_;
};

// Binds every entry of table into record, in order; a request body that was
// decoded is closed afterwards, whatever the outcome.
lib::Error BindRecord(const ParamTable& table, void* record, lib::http::Request& request, const MatchedRoute& route);

// The record's JSON form: one member per field, named as the field; absent
// values and unfilled lists are null; "Authorization" is always null so that
// a caller's token never reaches an answer.
lib::json::Value RecordJSON(const ParamTable& table, const void* record);

namespace detail {

// The last non-empty value of a header or query parameter; nullopt when
// absent or empty (a required failure first when required). A path value:
// percent-decoded, empty when the route has none.
std::optional<std::string> ScalarValue(const ParamEntry& e, BindState& st);
// Length and pattern checks of a text value; path values are not checked.
void CheckText(const ParamEntry& e, std::string_view value, BindState& st);
// A strict base-10 signed 64-bit integer, else an invalid-type failure.
std::optional<int64_t> ParseInt(const ParamEntry& e, std::string_view raw, BindState& st);
void CheckMinimum(const ParamEntry& e, int64_t value, BindState& st);
bool TrueWord(std::string_view value);
// The last value split at ",", items trimmed, empty items dropped.
std::vector<std::string> ListValue(const ParamEntry& e, BindState& st);

enum class BodyRead { kAbsent, kRead, kFailed };
// Decodes the body through the route's consumer. kAbsent without a body (a
// required failure first when required); kFailed after a failure was added.
BodyRead ReadBody(const ParamEntry& e, BindState& st, lib::json::Value& out);
// A decoded body of the wrong JSON type, or one its model could not take.
void BodyTypeMismatch(const ParamEntry& e, BindState& st, const lib::json::Value& v, std::string_view want);
void BodyParseFailure(const ParamEntry& e, BindState& st, const lib::Error& reason);
// The element count limits of a list body: too many, too few (added).
void CheckItems(const ParamEntry& e, BindState& st, size_t count);
lib::Error TooManyItemsFailure(const ParamEntry& e, size_t count);
// False after a required failure naming the first JSON null element found
// under the spec's non-null element paths ("collection.indexes.0").
bool CheckNullElements(const ParamEntry& e, BindState& st, const lib::json::Value& v);

template <class T>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

// The value of a text or integer parameter, checked; F is the field's type,
// plain or optional.
template <class F>
void BindText(F& f, const ParamEntry& e, BindState& st) {
  if (std::optional<std::string> v = ScalarValue(e, st)) {
    CheckText(e, *v, st);
    f = std::move(*v);
  }
}
template <class F>
void BindInt(F& f, const ParamEntry& e, BindState& st) {
  if (std::optional<std::string> v = ScalarValue(e, st)) {
    if (std::optional<int64_t> n = ParseInt(e, *v, st)) {
      f = *n;
      CheckMinimum(e, *n, st);
    }
  }
}

}  // namespace detail

// ---- kinds ----

struct Text {
  using Field = std::string;
  static constexpr Shape kShape = Shape::kText;
  static constexpr bool kRequired = true;
  static Field Initial(const ParamSpec& s) { return std::string(s.default_text); }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) { detail::BindText(f, e, st); }
  static lib::json::Value ToJSON(const Field& f) { return lib::json::Value(f); }
};

struct OptionalText {
  using Field = std::optional<std::string>;
  static constexpr Shape kShape = Shape::kText;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec& s) { return s.has_default ? Field(std::string(s.default_text)) : Field(); }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) { detail::BindText(f, e, st); }
  static lib::json::Value ToJSON(const Field& f) { return f ? lib::json::Value(*f) : lib::json::Value(); }
};

struct Int64 {
  using Field = int64_t;
  static constexpr Shape kShape = Shape::kInt;
  static constexpr bool kRequired = true;
  static Field Initial(const ParamSpec& s) { return s.default_int; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) { detail::BindInt(f, e, st); }
  static lib::json::Value ToJSON(const Field& f) { return lib::json::Value(f); }
};

struct OptionalInt64 {
  using Field = std::optional<int64_t>;
  static constexpr Shape kShape = Shape::kInt;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec& s) { return s.has_default ? Field(s.default_int) : Field(); }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) { detail::BindInt(f, e, st); }
  static lib::json::Value ToJSON(const Field& f) { return f ? lib::json::Value(*f) : lib::json::Value(); }
};

struct Bool {
  using Field = bool;
  static constexpr Shape kShape = Shape::kBool;
  static constexpr bool kRequired = true;
  static Field Initial(const ParamSpec& s) { return s.default_bool; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    if (std::optional<std::string> v = detail::ScalarValue(e, st)) f = detail::TrueWord(*v);
  }
  static lib::json::Value ToJSON(const Field& f) { return lib::json::Value(f); }
};

struct OptionalBool {
  using Field = std::optional<bool>;
  static constexpr Shape kShape = Shape::kBool;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec& s) { return s.has_default ? Field(s.default_bool) : Field(); }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    if (std::optional<std::string> v = detail::ScalarValue(e, st)) f = detail::TrueWord(*v);
  }
  static lib::json::Value ToJSON(const Field& f) { return f ? lib::json::Value(*f) : lib::json::Value(); }
};

struct TextList {
  using Field = std::vector<std::string>;
  static constexpr Shape kShape = Shape::kList;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return {}; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    std::vector<std::string> items = detail::ListValue(e, st);
    if (!items.empty()) f = std::move(items);
  }
  static lib::json::Value ToJSON(const Field& f) {
    if (f.empty()) return {};
    lib::json::Array a;
    for (const std::string& s : f) a.emplace_back(s);
    return lib::json::Value(std::move(a));
  }
};

struct ValueBody {
  using Field = lib::json::Value;
  static constexpr Shape kShape = Shape::kBody;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return {}; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    lib::json::Value v;
    if (detail::ReadBody(e, st, v) != detail::BodyRead::kRead) return;
    if (v.is_null() && e.spec.non_null) return st.Fail(Required(e.spec.name, "body", lib::json::Value()));
    if (st.clean()) f = std::move(v);
  }
  static lib::json::Value ToJSON(const Field& f) { return f; }
};

struct ValueListBody {
  using Field = std::optional<lib::json::Array>;
  static constexpr Shape kShape = Shape::kBody;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return {}; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    lib::json::Value v;
    if (detail::ReadBody(e, st, v) != detail::BodyRead::kRead) return;
    if (!v.is_null() && !v.is_array()) return detail::BodyTypeMismatch(e, st, v, "array");
    detail::CheckItems(e, st, v.is_null() ? 0 : v.as_array().size());
    if (st.clean() && !v.is_null()) f = std::move(v.as_array());
  }
  static lib::json::Value ToJSON(const Field& f) { return f ? lib::json::Value(*f) : lib::json::Value(); }
};

template <class M>
struct ModelBody {
  using Field = std::optional<M>;
  static constexpr Shape kShape = Shape::kBody;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return {}; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    lib::json::Value v;
    if (detail::ReadBody(e, st, v) != detail::BodyRead::kRead) return;
    if (!detail::CheckNullElements(e, st, v)) return;
    lib::Result<M> m = M::FromJSON(v);
    if (!m.ok()) return detail::BodyParseFailure(e, st, m.error());
    if (lib::Error err = m->Validate()) st.Fail(std::move(err));
    if (lib::Error err = m->ContextValidate()) st.Fail(std::move(err));
    if (st.clean()) f = std::move(*m);
  }
  static lib::json::Value ToJSON(const Field& f) { return f ? f->ToJSON() : lib::json::Value(); }
};

// More elements than the declared maximum end binding at once with that one
// failure; otherwise the first element whose Validate fails adds its failure.
template <class M>
struct ModelListBody {
  using Field = std::optional<std::vector<std::optional<M>>>;
  static constexpr Shape kShape = Shape::kBody;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return {}; }
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    lib::json::Value v;
    if (detail::ReadBody(e, st, v) != detail::BodyRead::kRead) return;
    if (!v.is_null() && !v.is_array()) return detail::BodyTypeMismatch(e, st, v, "array");
    const size_t n = v.is_null() ? 0 : v.as_array().size();
    if (e.spec.max_items && static_cast<int64_t>(n) > *e.spec.max_items) {
      return st.Stop(detail::TooManyItemsFailure(e, n));
    }
    if (!detail::CheckNullElements(e, st, v)) return;
    std::vector<std::optional<M>> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const lib::json::Value& item = v.as_array()[i];
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      lib::Result<M> m = M::FromJSON(item);
      if (!m.ok()) return detail::BodyParseFailure(e, st, m.error());
      list.emplace_back(std::move(*m));
    }
    detail::CheckItems(e, st, n);
    for (const std::optional<M>& m : list) {
      if (!m) continue;
      if (lib::Error err = m->Validate()) {
        st.Fail(std::move(err));
        break;
      }
    }
    if (st.clean() && !v.is_null()) f = std::move(list);
  }
  static lib::json::Value ToJSON(const Field& f) {
    if (!f) return {};
    lib::json::Array a;
    for (const std::optional<M>& m : *f) a.push_back(m ? m->ToJSON() : lib::json::Value());
    return lib::json::Value(std::move(a));
  }
};

struct StreamBody {
  using Field = std::shared_ptr<lib::http::BodyReader>;
  static constexpr Shape kShape = Shape::kStream;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return {}; }
  static void Bind(Field& f, const ParamEntry&, BindState& st) {
    if (st.route().has_body) f = st.request().body;
  }
  static lib::json::Value ToJSON(const Field&) { return {}; }
};

}  // namespace restapi::operations
