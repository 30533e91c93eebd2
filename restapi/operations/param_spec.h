// How one parameter of an operation is declared: where it is read (header,
// path, query, body), its wire name, default, pattern and limits. Written as
// constant expressions in an operation's parameter list:
//   Header("Ostrel-User-Id").DefaultText("nobody").Pattern("^[^\\/\\s]*$")
//   Query("maxRowsPerQuery").DefaultInt(50000)
//   Body("records").Required().MaxItems(10000)
// Thread-safe: immutable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace restapi::operations {

enum class In : uint8_t { kHeader, kPath, kQuery, kBody };

// "header", "path", "query", "body".
std::string_view InName(In in);

struct ParamSpec {
  std::string_view name;  // as in the request: "Ostrel-User-Id", "enable_mvl", "body"
  In in = In::kQuery;
  bool required = false;  // bodies only: scalar kinds say it by their type
  bool non_null = false;  // a JSON null body is refused as missing
  // Space-separated member paths ("indexes indexes.fields"; "." is the body
  // itself) whose array elements must not be JSON null.
  std::string_view non_null_elements;
  std::string_view pattern;
  bool has_default = false;
  std::string_view default_text;
  int64_t default_int = 0;
  bool default_bool = false;
  std::optional<int64_t> min_length;  // in characters
  std::optional<int64_t> max_length;
  std::optional<int64_t> minimum;
  std::optional<int64_t> min_items;
  std::optional<int64_t> max_items;

  constexpr ParamSpec Required() const {
    ParamSpec s = *this;
    s.required = true;
    return s;
  }
  constexpr ParamSpec NonNull() const {
    ParamSpec s = *this;
    s.non_null = true;
    return s;
  }
  constexpr ParamSpec NonNullElements(std::string_view paths) const {
    ParamSpec s = *this;
    s.non_null_elements = paths;
    return s;
  }
  constexpr ParamSpec Pattern(std::string_view p) const {
    ParamSpec s = *this;
    s.pattern = p;
    return s;
  }
  constexpr ParamSpec DefaultText(std::string_view v) const {
    ParamSpec s = *this;
    s.has_default = true;
    s.default_text = v;
    return s;
  }
  constexpr ParamSpec DefaultInt(int64_t v) const {
    ParamSpec s = *this;
    s.has_default = true;
    s.default_int = v;
    return s;
  }
  constexpr ParamSpec DefaultBool(bool v) const {
    ParamSpec s = *this;
    s.has_default = true;
    s.default_bool = v;
    return s;
  }
  constexpr ParamSpec MinLength(int64_t n) const {
    ParamSpec s = *this;
    s.min_length = n;
    return s;
  }
  constexpr ParamSpec MaxLength(int64_t n) const {
    ParamSpec s = *this;
    s.max_length = n;
    return s;
  }
  constexpr ParamSpec Minimum(int64_t n) const {
    ParamSpec s = *this;
    s.minimum = n;
    return s;
  }
  constexpr ParamSpec MinItems(int64_t n) const {
    ParamSpec s = *this;
    s.min_items = n;
    return s;
  }
  constexpr ParamSpec MaxItems(int64_t n) const {
    ParamSpec s = *this;
    s.max_items = n;
    return s;
  }
};

constexpr ParamSpec Header(std::string_view name) { return ParamSpec{.name = name, .in = In::kHeader}; }
constexpr ParamSpec Path(std::string_view name) { return ParamSpec{.name = name, .in = In::kPath}; }
constexpr ParamSpec Query(std::string_view name) { return ParamSpec{.name = name, .in = In::kQuery}; }
constexpr ParamSpec Body(std::string_view name) { return ParamSpec{.name = name, .in = In::kBody}; }

}  // namespace restapi::operations
