// SQL commands: one statement (`Command`) or statements that run in one
// transaction (`CommandSet`), with the forms in which they are logged. The
// statement builders make them; `DB` runs them and the operation observer
// logs their logged form (redacted for sensitive commands, cut to a byte
// budget for commands marked `Truncate`).
// Not thread-safe: a command is built by one task and not changed while it
// runs; logged forms are separate copies (or the unchanged original).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/format/format.h"
#include "lib/json/value.h"
#include "lib/sql/pg/params.h"

namespace lib::sql::sqlx {

// Byte budget of a logged command.
inline constexpr int LoggingTruncationLimit = 1000;

// A byte string argument; the server reads its bytes as the parameter's
// text form. Logged as base64.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A text[] argument; std::nullopt elements are NULL. Logged as {"len":N},
// never with its values.
struct TextArray {
  std::vector<std::optional<std::string>> values;
  bool operator==(const TextArray&) const = default;
};

// A credential (a password, a token) sent as text. A command that holds one
// is always logged as sensitive: neither its text nor its arguments appear.
struct Secret {
  std::string value;
  bool operator==(const Secret&) const = default;
};

// One positional argument value.
class Arg {
 public:
  using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, lib::json::Number, std::string, Bytes,
                             TextArray, Secret>;

  Arg() : v_(nullptr) {}
  Arg(std::nullptr_t) : v_(nullptr) {}  // NOLINT
  Arg(std::nullopt_t) : v_(nullptr) {}  // NOLINT
  Arg(bool b) : v_(b) {}                // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Arg(T i) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Arg(double d) : v_(d) {}                                // NOLINT
  Arg(lib::json::Number n) : v_(std::move(n)) {}          // NOLINT
  Arg(const char* s) : v_(std::string(s)) {}              // NOLINT
  Arg(std::string s) : v_(std::move(s)) {}                // NOLINT
  Arg(std::string_view s) : v_(std::string(s)) {}         // NOLINT
  Arg(Bytes b) : v_(std::move(b)) {}                      // NOLINT
  Arg(TextArray a) : v_(std::move(a)) {}                  // NOLINT
  Arg(Secret s) : v_(std::move(s)) {}                     // NOLINT
  template <class T>
  Arg(std::optional<T> o) : Arg() {  // NOLINT
    if (o) *this = Arg(std::move(*o));
  }

  const Value& value() const { return v_; }
  bool IsSecret() const { return std::holds_alternative<Secret>(v_); }
  // The parameter text the server receives; std::nullopt for NULL.
  pg::Param Param() const;
  // Appends the JSON of the logged value.
  void AppendJSON(std::string& out) const;
  bool operator==(const Arg&) const = default;

 private:
  Value v_;
};

using Args = std::vector<Arg>;

class Command;
class CommandSet;
struct CommandTruncation;

// The logged form of a command or set: the original itself when nothing had
// to be cut or redacted, otherwise a copy.
template <class T>
class Logged {
 public:
  static Logged Original(const T& original) {
    Logged l;
    l.original_ = &original;
    return l;
  }
  static Logged Copy(T copy) {
    Logged l;
    l.copy_.emplace(std::move(copy));
    return l;
  }
  const T& operator*() const { return original_ != nullptr ? *original_ : *copy_; }
  const T* operator->() const { return &**this; }
  // True when the form is a copy.
  bool copied() const { return original_ == nullptr; }

 private:
  Logged() = default;
  const T* original_ = nullptr;
  std::optional<T> copy_;
};

// What the operation observer needs of a command: its name and its logged
// form (implemented by Command and CommandSet).
class observableCommand {
 public:
  virtual ~observableCommand() = default;
  virtual std::string_view operation() const = 0;
  // Appends the JSON of the logged form for the byte budget maxBytes.
  virtual void appendObservable(std::string& out, int maxBytes) const = 0;
};

// One statement. JSON form (also its logged form, with the rules of
// observable): "operation" (left out when empty), "query", "args" (left out
// when empty), "sensitive", "truncated".
class Command : public observableCommand {
 public:
  Command() = default;
  Command(std::string operation, std::string query, sqlx::Args args = {})
      : Operation(std::move(operation)), Query(std::move(query)), Args(std::move(args)) {}

  std::string Operation;     // name for logs, span tags and the histogram label
  std::string Query;         // SQL text with $1, $2, ...
  sqlx::Args Args;           // positional arguments in parameter order
  bool Sensitive = false;    // logs carry neither text nor arguments
  bool Truncated = false;    // set only on a logged form that was cut
  bool Truncate = false;     // the logged form is cut to the byte budget

  Command& Add(Arg arg);
  Command& Append(sqlx::Args args);

  // Sensitive, or carrying a credential: a Secret argument or a PASSWORD
  // clause in its text.
  bool IsSensitive() const;

  // The logged form for the byte budget maxBytes.
  Logged<Command> observable(int maxBytes) const;
  // (command, bytes used, whether cut); see the .cc for the budget rules.
  CommandTruncation truncate(int maxBytes) const;

  // The parameters as the server receives them.
  pg::Params Params() const;

  // The JSON form; a sensitive command is written redacted.
  void AppendJSON(std::string& out) const;
  std::string JSON() const;

  std::string_view operation() const override { return Operation; }
  void appendObservable(std::string& out, int maxBytes) const override;
};

struct CommandTruncation {
  Logged<Command> command;
  int used;
  bool cut;
};

// Statements that run in order in one transaction. JSON form: "operation"
// (left out when empty), "commands", "truncated".
class CommandSet : public observableCommand {
 public:
  CommandSet() = default;

  std::string Operation;
  std::vector<std::shared_ptr<Command>> Commands;
  bool Truncated = false;
  bool Truncate = false;

  // Appends a command without an operation name and returns it, so that the
  // caller can add arguments or flags.
  Command& Add(std::string query, sqlx::Args args = {});
  CommandSet& AddCommand(Command cmd);
  CommandSet& AddCommand(std::shared_ptr<Command> cmd);

  Logged<CommandSet> observable(int maxBytes) const;

  void AppendJSON(std::string& out) const;
  std::string JSON() const;

  std::string_view operation() const override { return Operation; }
  void appendObservable(std::string& out, int maxBytes) const override;
};

// A command with those fields and all flags clear.
template <class... A>
Command NewCommand(std::string operation, std::string query, A&&... args) {
  Command c(std::move(operation), std::move(query));
  c.Args.reserve(sizeof...(A));
  (c.Args.emplace_back(std::forward<A>(args)), ...);
  return c;
}

// An empty set named operation; capacity only reserves room.
CommandSet NewCommandSet(std::string operation, size_t capacity);

// Canonical one-line SQL text: newlines and tabs become spaces, then runs of
// spaces become one. Nothing is trimmed and quoted literals are not spared.
std::string CanonQ(std::string_view text);

// CanonQ of the printf-style formatted text. Only for names and fixed SQL:
// values travel as arguments.
template <class... A>
std::string Queryf(std::string_view format, const A&... args) {
  return CanonQ(lib::format::Sprintf(format, args...));
}

// Log values: the JSON forms above.
void AppendLogValue(std::string& out, const Command& cmd);
void AppendLogValue(std::string& out, const CommandSet& set);

}  // namespace lib::sql::sqlx
