/*
 * Turns SQL commands into two kinds of output: the parameter texts the server receives and the
 * JSON that logs show. The first carries argument values in the clear, while the second hides
 * credentials and the contents of lists. A logged form is made by redacting a sensitive command
 * or, failing that, by cutting one marked for it to a byte budget. A set does this for its members
 * and can then spread one budget over the whole list. Logged forms are new objects or point at the
 * original, so making one never changes the command that runs.
 */
#include "lib/sql/sqlx/command.h"

#include <charconv>
#include <cmath>

#include "lib/base64/base64.h"
#include "lib/observability/logging/fields.h"

namespace lib::sql::sqlx {

namespace {

// Size of an argument in the logged-form budget: texts and byte strings by
// their length, every other value 8.
int argSize(const Arg& a) {
  if (const auto* s = std::get_if<std::string>(&a.value())) return static_cast<int>(s->size());
  if (const auto* b = std::get_if<Bytes>(&a.value())) return static_cast<int>(b->data.size());
  return 8;
}

// Matches the word in either letter case and without word boundaries, so a column called
// password_hash also makes a statement sensitive. Setting bit 0x20 turns an ASCII capital into its
// small letter ('P', 0x50, becomes 'p', 0x70) and leaves small letters as they are.
bool hasPasswordClause(std::string_view text) {
  static constexpr std::string_view kWord = "password";
  if (text.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < kWord.size() && (text[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

// Spells the special values the way PostgreSQL reads them; other values get the shortest text that
// reads back as the same double.
void appendDoubleText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    // The shortest form of a double takes at most 24 characters, so it fits. to_chars writes no
    // terminator, hence the append by range.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, end);
  }
}

}  // namespace

pg::Param Arg::Param() const {
  struct Visitor {
    pg::Param operator()(std::nullptr_t) const { return std::nullopt; }
    pg::Param operator()(bool b) const { return std::string(b ? "true" : "false"); }
    pg::Param operator()(int64_t i) const { return std::to_string(i); }
    pg::Param operator()(uint64_t i) const { return std::to_string(i); }
    pg::Param operator()(double d) const {
      std::string s;
      appendDoubleText(s, d);
      return s;
    }
    // The number's own text is sent, so 1.50 keeps its trailing zero.
    pg::Param operator()(const lib::json::Number& n) const { return n.text; }
    pg::Param operator()(const std::string& s) const { return s; }
    pg::Param operator()(const Bytes& b) const { return b.data; }
    pg::Param operator()(const TextArray& a) const { return pg::TextArray(a.values); }
    // The server needs the real value; hiding it is left to the logged forms.
    pg::Param operator()(const Secret& s) const { return s.value; }
  };
  return std::visit(Visitor{}, v_);
}

void Arg::AppendJSON(std::string& out) const {
  namespace ld = lib::observability::logging::detail;
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(uint64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { ld::AppendDouble(out, d, false); }
    void operator()(const lib::json::Number& n) const {
      // Numbers from documents are valid JSON numbers; anything else is
      // written as text so the line stays valid JSON.
      auto parsed = lib::json::Parse(n.text);
      // Text such as true parses as JSON but is no number, so the type is checked too and the text
      // gets quoted.
      if (parsed && parsed->is_number()) {
        out += n.text;
      } else {
        lib::json::AppendQuoted(out, n.text);
      }
    }
    void operator()(const std::string& s) const { lib::json::AppendQuoted(out, s); }
    void operator()(const Bytes& b) const {
      out.push_back('"');
      lib::base64::AppendBase64(out, std::string_view(reinterpret_cast<const char*>(b.data.data()), b.data.size()));
      out.push_back('"');
    }
    // Lists carry query values (an "$in" list): logs show their length only.
    void operator()(const TextArray& a) const {
      out += "{\"len\":";
      out += std::to_string(a.values.size());
      out.push_back('}');
    }
    // Never written in the clear; commands holding one are logged redacted.
    void operator()(const Secret&) const { out += "\"[REDACTED]\""; }
  };
  std::visit(Visitor{out}, v_);
}

Command& Command::Add(Arg arg) {
  Args.push_back(std::move(arg));
  return *this;
}

// The type is written sqlx::Args because inside the class plain Args names the member.
Command& Command::Append(sqlx::Args args) {
  Args.reserve(Args.size() + args.size());
  for (auto& a : args) Args.push_back(std::move(a));
  return *this;
}

// Worked out afresh on each call, so a Secret added or a text changed after construction still
// counts.
bool Command::IsSensitive() const {
  if (Sensitive) return true;
  for (const Arg& a : Args) {
    if (a.IsSecret()) return true;
  }
  return hasPasswordClause(Query);
}

// Redaction comes before cutting because truncate copies text and arguments without asking whether
// they are sensitive. When nothing has to change, the result only points at this command, which
// must then outlive it.
Logged<Command> Command::observable(int maxBytes) const {
  if (IsSensitive()) {
    Command c;
    c.Operation = Operation;
    c.Sensitive = true;
    return Logged<Command>::Copy(std::move(c));
  }
  if (Truncate) return std::move(truncate(maxBytes).command);
  return Logged<Command>::Original(*this);
}

// A negative budget means no limit. The text is charged first, then the arguments in order; the
// first one that does not fit ends the list, even if a later one would fit. The used count covers
// the arguments kept and not the text, except when the text itself is cut.
CommandTruncation Command::truncate(int maxBytes) const {
  if (maxBytes < 0) return {Logged<Command>::Original(*this), 0, false};
  // A text over the budget takes all of it, so no argument is kept: 1200 bytes against 1000 leave
  // the first 1000 and a used count of 1000.
  if (Query.size() > static_cast<size_t>(maxBytes)) {
    Command c;
    c.Operation = Operation;
    c.Query = Query.substr(0, static_cast<size_t>(maxBytes));
    c.Sensitive = Sensitive;
    c.Truncate = Truncate;
    c.Truncated = true;
    return {Logged<Command>::Copy(std::move(c)), maxBytes, true};
  }
  // Not negative, because a longer text has returned above. With 1000 bytes and a text of 900, 100
  // are left: an argument of 60 fits, a following one of 50 would make 110 and is dropped, and
  // used is 60.
  const int budget = maxBytes - static_cast<int>(Query.size());
  int total = 0;
  for (size_t i = 0; i < Args.size(); ++i) {
    const int size = argSize(Args[i]);
    if (total + size > budget) {
      Command c;
      c.Operation = Operation;
      c.Query = Query;
      c.Args.assign(Args.begin(), Args.begin() + static_cast<std::ptrdiff_t>(i));
      c.Sensitive = Sensitive;
      c.Truncate = Truncate;
      c.Truncated = true;
      return {Logged<Command>::Copy(std::move(c)), total, true};
    }
    total += size;
  }
  return {Logged<Command>::Original(*this), total, false};
}

pg::Params Command::Params() const {
  pg::Params params;
  params.reserve(Args.size());
  for (const Arg& a : Args) params.push_back(a.Param());
  return params;
}

// A command that still has something to hide is written through its redacted copy. That copy has
// no text, no arguments and the flag set, so the condition is false for it and the recursion ends
// after one step. The budget passed on has no effect, as redaction returns before any cutting.
void Command::AppendJSON(std::string& out) const {
  if (IsSensitive() && (!Query.empty() || !Args.empty() || !Sensitive)) {
    observable(LoggingTruncationLimit)->AppendJSON(out);
    return;
  }
  out.push_back('{');
  if (!Operation.empty()) {
    out += "\"operation\":";
    lib::json::AppendQuoted(out, Operation);
    out.push_back(',');
  }
  out += "\"query\":";
  lib::json::AppendQuoted(out, Query);
  if (!Args.empty()) {
    out += ",\"args\":[";
    for (size_t i = 0; i < Args.size(); ++i) {
      if (i > 0) out.push_back(',');
      Args[i].AppendJSON(out);
    }
    out.push_back(']');
  }
  out += Sensitive ? ",\"sensitive\":true" : ",\"sensitive\":false";
  out += Truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
}

std::string Command::JSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

void Command::appendObservable(std::string& out, int maxBytes) const { observable(maxBytes)->AppendJSON(out); }

// Returns the new command, not the set, so a chained Add appends an argument to it. The reference
// stays valid when the list grows, because the vector holds only pointers.
Command& CommandSet::Add(std::string query, sqlx::Args args) {
  Commands.push_back(std::make_shared<Command>(std::string(), std::move(query), std::move(args)));
  return *Commands.back();
}

CommandSet& CommandSet::AddCommand(Command cmd) {
  Commands.push_back(std::make_shared<Command>(std::move(cmd)));
  return *this;
}

// The command is shared, not copied, so later changes to it show in the set. The pointer must not
// be null: the logging methods dereference it.
CommandSet& CommandSet::AddCommand(std::shared_ptr<Command> cmd) {
  Commands.push_back(std::move(cmd));
  return *this;
}

// Works in two passes: first each member gets its own logged form, then a set marked Truncate cuts
// the resulting list. One marked member is enough to make the result a copy, even if nothing is
// cut.
Logged<CommandSet> CommandSet::observable(int maxBytes) const {
  bool marked = false;
  for (const auto& c : Commands) {
    if (c->IsSensitive() || c->Truncate) {
      marked = true;
      break;
    }
  }
  if (!marked && !Truncate) return Logged<CommandSet>::Original(*this);

  // The list of logged forms; changes are made on copies only.
  std::optional<CommandSet> copy;
  if (marked) {
    copy.emplace();
    copy->Operation = Operation;
    copy->Truncate = Truncate;
    copy->Truncated = Truncated;
    copy->Commands.reserve(Commands.size());
    for (const auto& c : Commands) {
      // Each member is measured against the full budget here. Members that need no change are
      // shared with the original set.
      Logged<Command> form = c->observable(maxBytes);
      copy->Commands.push_back(form.copied() ? std::make_shared<Command>(*form) : c);
    }
  }
  if (Truncate) {
    // Cutting must start from the redacted list when there is one, since truncate does not redact.
    const CommandSet& list = copy ? *copy : *this;
    int remaining = maxBytes;
    for (size_t i = 0; i < list.Commands.size(); ++i) {
      CommandTruncation t = list.Commands[i]->truncate(remaining);
      // With a budget of zero or more this never drops below zero, because used is at most the
      // budget passed in. That matters, as truncate reads a negative number as no limit.
      remaining -= t.used;
      if (t.cut) {
        CommandSet cut;
        cut.Operation = Operation;
        cut.Truncate = Truncate;
        cut.Truncated = true;
        cut.Commands.assign(list.Commands.begin(), list.Commands.begin() + static_cast<std::ptrdiff_t>(i));
        cut.Commands.push_back(std::make_shared<Command>(*t.command));
        return Logged<CommandSet>::Copy(std::move(cut));
      }
    }
  }
  if (copy) return Logged<CommandSet>::Copy(std::move(*copy));
  return Logged<CommandSet>::Original(*this);
}

// Does no redaction itself; it relies on each member's AppendJSON for that.
void CommandSet::AppendJSON(std::string& out) const {
  out.push_back('{');
  if (!Operation.empty()) {
    out += "\"operation\":";
    lib::json::AppendQuoted(out, Operation);
    out.push_back(',');
  }
  out += "\"commands\":[";
  for (size_t i = 0; i < Commands.size(); ++i) {
    if (i > 0) out.push_back(',');
    Commands[i]->AppendJSON(out);
  }
  out += Truncated ? "],\"truncated\":true}" : "],\"truncated\":false}";
}

std::string CommandSet::JSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

void CommandSet::appendObservable(std::string& out, int maxBytes) const { observable(maxBytes)->AppendJSON(out); }

CommandSet NewCommandSet(std::string operation, size_t capacity) {
  CommandSet set;
  set.Operation = std::move(operation);
  set.Commands.reserve(capacity);
  return set;
}

// Blanks are converted before the check for a repeat, so a newline, a tab and two spaces in a row
// end up as one space. Since line ends vanish, a "--" comment in the text would swallow everything
// after it.
std::string CanonQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n' || ch == '\t') ch = ' ';
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(ch);
  }
  return out;
}

// These redact but do not cut: a command marked Truncate is written whole here, and the byte
// budget applies only through observable.
void AppendLogValue(std::string& out, const Command& cmd) { cmd.AppendJSON(out); }
void AppendLogValue(std::string& out, const CommandSet& set) { set.AppendJSON(out); }

}  // namespace lib::sql::sqlx
