/*
 * Fills path formats with escaped arguments and escapes whole paths. FormatPath escapes each
 * argument as a segment, and EscapePath can then run over the result without escaping it twice.
 */
#include "lib/tavrin/httpx/path_format.h"

namespace lib::tavrin::httpx {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The high four bits come first: byte 0xC3 is written as "%C3".
void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Neither "/" nor "%" is in the set, so an argument "a/b" or "%41" stays data, as "a%2Fb" and
// "%2541".
bool keptInSegment(unsigned char c) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         kKeep.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (keptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '/' || keptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
      // Just the "%" is copied; the two hex digits follow in the next rounds as ordinary kept
      // characters.
      out.push_back('%');
    } else {
      percent(out, c);
    }
  }
  return out;
}

Result<std::string> FormatPath(std::string_view path, const std::vector<std::string>& args,
                               bool literal_without_args) {
  if (args.empty() && literal_without_args) return std::string(path);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 's') {
      if (next == args.size()) return errors::Errorf("path %q has more %%s than the %d arguments", path, args.size());
      const std::string& arg = args[next++];
      // Dot segments are refused because URL handling may resolve them and so change which path is
      // asked for.
      if (arg.empty() || arg == "." || arg == "..") return errors::Errorf("invalid path segment %q", arg);
      out += EscapeSegment(arg);
      // Skips the "s"; the loop itself steps past the "%".
      ++i;
    } else {
      out.push_back(path[i]);
    }
  }
  if (next != args.size()) return errors::Errorf("path %q has fewer %%s than the %d arguments", path, args.size());
  return out;
}

}  // namespace lib::tavrin::httpx
