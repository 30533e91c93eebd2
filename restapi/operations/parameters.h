// Declares an operation's parameter record <Op>Params from one list of its
// parameters, each entry P(Field, Kind, Spec), one per line of a macro:
//   P(Authorization, OptionalText, Header("Authorization").Pattern("^Bearer .+"))
//   P(Tenant, Text, Path("tenant"))
// then AMBRY_PARAMETERS(Ping, AMBRY_PING_PARAMETERS).
// The record has HTTPRequest and one field per entry (type from the kind,
// starting value from the spec's default), BindRequest, ToJSON and the
// parameter table; New<Op>Params() gives a record with the defaults set.
// Kinds are those of binding.h. Kind and spec are looked up in
// restapi::operations (a spec starts with Header, Path, Query or Body), so
// field names such as Body or Query cannot hide them.
// Not thread-safe: a record is one per request.
#pragma once

#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/json/value.h"
#include "restapi/operations/binding.h"
#include "restapi/operations/param_spec.h"
#include "restapi/operations/route.h"

#define AMBRY_DETAIL_PARAM_FIELD(Name, Kind, Spec) \
  ::restapi::operations::Kind::Field Name = ::restapi::operations::Kind::Initial(::restapi::operations::Spec);
#define AMBRY_DETAIL_PARAM_ENTRY(Name, Kind, Spec) \
  ::restapi::operations::detail::Entry<::restapi::operations::Kind, &Self::Name>(#Name, ::restapi::operations::Spec),

#define AMBRY_PARAMETERS(Op, LIST)                                                                              \
  struct Op##Params {                                                                                           \
    ::lib::http::Request* HTTPRequest = nullptr;                                                                \
    LIST(AMBRY_DETAIL_PARAM_FIELD)                                                                              \
                                                                                                                \
    /* Fills the record from the request; nothing, or one failure (list). */                                    \
    ::lib::Error BindRequest(::lib::http::Request& request, const ::restapi::operations::MatchedRoute& route) { \
      HTTPRequest = &request;                                                                                   \
      return ::restapi::operations::BindRecord(Table(), this, request, route);                                  \
    }                                                                                                           \
    ::lib::json::Value ToJSON() const { return ::restapi::operations::RecordJSON(Table(), this); }              \
    static const ::restapi::operations::ParamTable& Table() {                                                   \
      using Self [[maybe_unused]] = Op##Params;                                                                 \
      static const ::restapi::operations::ParamTable table({LIST(AMBRY_DETAIL_PARAM_ENTRY)});                   \
      return table;                                                                                             \
    }                                                                                                           \
  };                                                                                                            \
  inline Op##Params New##Op##Params() { return Op##Params{}; }

namespace restapi::operations::detail {

template <class Kind, auto Member>
ParamEntry Entry(std::string_view field, const ParamSpec& spec) {
  using Record = typename MemberOf<decltype(Member)>::Class;
  static_assert(std::is_same_v<typename MemberOf<decltype(Member)>::Field, typename Kind::Field>);
  ParamEntry e;
  e.spec = spec;
  e.field = field;
  e.shape = Kind::kShape;
  e.required = Kind::kRequired || spec.required;
  e.bind = [](void* record, const ParamEntry& entry, BindState& st) {
    Kind::Bind(static_cast<Record*>(record)->*Member, entry, st);
  };
  e.to_json = [](const void* record) { return Kind::ToJSON(static_cast<const Record*>(record)->*Member); };
  return e;
}

}  // namespace restapi::operations::detail
