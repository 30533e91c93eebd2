/*
 * Turns the calling thread's return addresses into text, one line per frame, by rewriting the
 * strings that backtrace_symbols makes.
 */
#include "lib/observability/logging/callstack.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "lib/format/type_name.h"

namespace lib::observability::logging {

namespace {

constexpr int kMaxFrames = 64;

// backtrace_symbols gives "module(symbol+0xoff) [0xaddr]"; the symbol is
// demangled when it can be.
void appendFrame(std::string& out, std::string_view frame) {
  const size_t open = frame.find('(');
  const size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  const size_t close = frame.find(')', open == std::string_view::npos ? 0 : open);
  // A frame of another shape, or with its '+' behind the ')', is copied through unchanged.
  if (open == std::string_view::npos || close == std::string_view::npos || plus == std::string_view::npos ||
      plus > close) {
    out.append(frame);
    return;
  }
  const std::string_view module = frame.substr(0, open);
  // From "app(run+0x1a) [0x4011]" this takes "run", and the line ends in " (app+0x1a)".
  const std::string symbol(frame.substr(open + 1, plus - open - 1));
  const std::string_view offset = frame.substr(plus, close - plus);
  if (symbol.empty()) {
    out += "??";
  } else {
    out += format::Demangle(symbol);
  }
  out += " (";
  out.append(module);
  out.append(offset);
  out += ')';
}

}  // namespace

[[gnu::noinline]] std::string Callstack(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::string out;
  // Frame 0 is this function, so skip = 2 starts at frame 3; a negative skip counts as 0.
  const int first = 1 + (skip > 0 ? skip : 0);
  if (first >= n) return out;
  // The pointers and their strings share one malloc'ed block, so a single free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames + first, n - first), &std::free);
  if (!symbols) return out;
  for (int i = 0; i < n - first; ++i) {
    if (i > 0) out.push_back('\n');
    appendFrame(out, symbols.get()[i]);
  }
  return out;
}

}  // namespace lib::observability::logging
