// The generic record loader: each record is described once by a table of
// field descriptors (field name, tag text, member), and UnmarshalFields
// fills the tagged fields from the environment.
//
// Tag text: "VARIABLE[,default=WORD][,required][,postgres_version<op><n>]";
// an empty tag or "-" leaves the field alone. A switch with a version rule
// defaults to true when the server version satisfies the rule.
// Not thread-safe: used on the start-up path only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ambry/cfg/env.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/format/format.h"

namespace ambry::cfg {

struct Tag {
  std::string variable;
  std::string def;
  bool required = false;
  int64_t version = -1;  // -1 without a postgres_version part
  std::string op;        // the version comparator
};

// Splits one tag part into its keyword and operator (">", "<", "=", "!",
// two characters when followed by "=").
std::pair<std::string_view, std::string_view> parseTag(std::string_view part);
// The tag's settings; nullopt for a field without a usable tag.
lib::Result<std::optional<Tag>> ParseFieldTag(std::string_view tag);
// Whether server compares to tag as op says.
lib::Result<bool> isPostgresVersionCorrect(int64_t server, int64_t tag, std::string_view op);

lib::Result<bool> LoadFlag(const EnvSource& env, const Tag& tag, int64_t server_version);
lib::Result<int64_t> LoadInt64(const EnvSource& env, const Tag& tag);
lib::Result<std::string> LoadText(const EnvSource& env, const Tag& tag);

// A field kind the loader cannot fill (durations, lists).
struct OtherKind {
  std::string_view type_name;
};

template <class R>
struct FieldDescriptor {
  std::string_view name;
  std::string_view tag;
  std::variant<bool R::*, int64_t R::*, std::string R::*, OtherKind> member;
};

// Fills record's tagged fields in table order; the first failure stops.
template <class R>
lib::Error UnmarshalFields(const EnvSource& env, R& record, std::span<const FieldDescriptor<R>> fields,
                           int64_t server_version) {
  for (const FieldDescriptor<R>& f : fields) {
    lib::Result<std::optional<Tag>> tag = ParseFieldTag(f.tag);
    if (!tag.ok()) return tag.error();
    if (!tag->has_value()) continue;
    const Tag& t = **tag;
    lib::Error err = std::visit(
        [&](const auto& m) -> lib::Error {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, bool R::*>) {
            lib::Result<bool> v = LoadFlag(env, t, server_version);
            if (!v.ok()) return v.error();
            record.*m = *v;
          } else if constexpr (std::is_same_v<M, int64_t R::*>) {
            lib::Result<int64_t> v = LoadInt64(env, t);
            if (!v.ok()) return v.error();
            record.*m = *v;
          } else if constexpr (std::is_same_v<M, std::string R::*>) {
            lib::Result<std::string> v = LoadText(env, t);
            if (!v.ok()) return v.error();
            record.*m = std::move(*v);
          } else {
            return lib::errors::Errorf("unhandled config field type: %s", m.type_name);
          }
          return {};
        },
        f.member);
    if (err) return err;
  }
  return {};
}

}  // namespace ambry::cfg
