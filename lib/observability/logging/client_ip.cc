/*
 * Picks the address to log for a request from a forwarded list and the peer address. realClientIP
 * splits the peer address first, because its port goes into the result, then walks the list from
 * left to right until IsPublicIP accepts an entry. Without such an entry it returns the peer
 * address unchanged. The views point into the caller's text, and only the returned string owns its
 * characters.
 */
#include "lib/observability/logging/client_ip.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace lib::observability::logging {

namespace detail {

namespace {

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Expects four bytes in network order, as inet_pton stores them.
bool publicIPv4(const uint8_t* a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  const auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  if (v == 0 || v == 0xffffffffu) return false;  // unspecified, broadcast
  if (in(0x7f000000u, 8)) return false;           // loopback
  if (in(0xe0000000u, 4)) return false;           // multicast
  if (in(0xa9fe0000u, 16)) return false;          // link-local
  if (in(0x0a000000u, 8) || in(0xac100000u, 12) || in(0xc0a80000u, 16)) return false;  // private
  return true;
}

}  // namespace

bool IsPublicIP(std::string_view text) {
  // INET6_ADDRSTRLEN includes the terminating NUL that inet_pton needs, so longer text could not
  // fit buf.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET, buf, a.data()) == 1) return publicIPv4(a.data());
  if (inet_pton(AF_INET6, buf, a.data()) != 1) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) return publicIPv4(a.data() + 12);
  bool zero_prefix = true;  // :: and ::1
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (zero_prefix && a[15] <= 1) return false;
  if (a[0] == 0xff) return false;                          // multicast
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  if ((a[0] & 0xfe) == 0xfc) return false;                 // unique local
  return true;
}

// On false, host and port may already have been overwritten.
bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = hostport.substr(0, colon);
    // For "::1" the last colon leaves ":" as host, which is refused here.
    if (host.find(':') != std::string_view::npos) return false;  // an IPv6 address needs brackets
    port = hostport.substr(colon + 1);
  }
  // The port may still be empty or not a number; realClientIP tests for the empty case itself.
  return port.find_first_of("[]") == std::string_view::npos;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace detail

std::string realClientIP(std::string_view forwarded_for, std::string_view remote_addr) {
  std::string_view host;
  std::string_view port;
  if (forwarded_for.empty() || !detail::SplitHostPort(remote_addr, host, port) || host.empty() || port.empty()) {
    return std::string(remote_addr);
  }
  while (!forwarded_for.empty()) {
    const size_t comma = forwarded_for.find(',');
    // Without a comma the count is npos, so substr takes the whole rest as the last entry.
    const std::string_view entry = detail::trimBlanks(forwarded_for.substr(0, comma));
    if (detail::IsPublicIP(entry)) return detail::JoinHostPort(entry, port);
    if (comma == std::string_view::npos) break;
    forwarded_for.remove_prefix(comma + 1);
  }
  return std::string(remote_addr);
}

}  // namespace lib::observability::logging
