// Fuzz target: arbitrary bytes parsed as JSON and translated by ParseWhere
// under every combination of the statement and configuration switches. The
// translation may refuse a document, but it must never crash, and what it
// writes must be well-formed: literals closed, parentheses balanced, every
// placeholder bound to an argument and no U+0000 in the text or arguments.
// Built with libFuzzer by scripts/fuzz; replay_main.cc runs the corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/query/statement.h"
#include "lib/json/value.h"

namespace {

[[noreturn]] void fail(const char* what, const ambry::Statement& s) {
  std::fprintf(stderr, "parse_where_fuzz: %s\n  text: %s\n", what, s.Cmd.c_str());
  std::abort();
}

// Walks the text outside SQL literals and quoted identifiers.
void checkText(const ambry::Statement& s) {
  const std::string& t = s.Cmd;
  if (t.empty()) return;
  if (t.rfind(" WHERE ", 0) != 0 || t.size() == 7) fail("text is not a WHERE clause", s);
  if (t.find('\0') != std::string::npos) fail("NUL in the text", s);
  int depth = 0;
  std::vector<bool> used(s.Args.size() + 1, false);
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (true) {
        j = t.find(c, j);
        if (j == std::string::npos) fail("literal not closed", s);
        if (j + 1 < t.size() && t[j + 1] == c) {
          j += 2;
          continue;
        }
        break;
      }
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) fail("unbalanced parentheses", s);
    } else if (c == '$') {
      size_t n = 0;
      size_t j = i + 1;
      for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) n = n * 10 + static_cast<size_t>(t[j] - '0');
      if (j == i + 1 || n == 0 || n > s.Args.size()) fail("placeholder without an argument", s);
      used[n] = true;
      i = j - 1;
    }
  }
  if (depth != 0) fail("unbalanced parentheses", s);
  for (size_t n = 1; n < used.size(); ++n) {
    if (!used[n]) fail("argument without a placeholder", s);
  }
  for (const ambry::Arg& a : s.Args) {
    auto text = ambry::ArgText(a);
    if (!text) fail("argument cannot be sent", s);
    if (text->has_value() && (*text)->find('\0') != std::string::npos) fail("NUL in an argument", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto query = lib::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!query) return 0;
  for (unsigned mode = 0; mode < 64; ++mode) {
    ambry::Statement s("select");
    ambry::TranslationSwitches sw;
    sw.UseJsonpathToUnfoldArrays = mode & 1;
    sw.UseKnownScalarFieldOptimization = mode & 2;
    sw.AssumeLowerCaseForCaseInsensitive = mode & 4;
    s.setSwitches(sw);
    s.EnableArrayPathFiltering("app", "table", sw.UseJsonpathToUnfoldArrays);
    if (mode & 8) s.setJsonContainmentOp();
    if (mode & 16) s.CaseInsensitive();
    s.setStructuredData(mode & 32);
    lib::Error err = s.ParseWhere(*query);
    if (err) {
      if (ambry::errors::AsAmbryError(err) == nullptr) fail("refusal without a service error code", s);
      continue;
    }
    checkText(s);
  }
  return 0;
}
