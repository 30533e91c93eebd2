// The client address of a request for the access log: the first public
// address of "X-Forwarded-For" with the peer's port, else the peer address.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace lib::observability::logging {

// forwarded_for is the "X-Forwarded-For" header, remote_addr the peer
// address as the server received it ("host:port" or "[host]:port"). The first
// entry of the comma-separated list, trimmed of blanks, that is a global
// unicast IP address outside 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 and fc00::/7 is joined with the peer's port; when there is
// none, or the peer address has no host or no port, the peer address.
std::string realClientIP(std::string_view forwarded_for, std::string_view remote_addr);

namespace detail {
// Splits "host:port" or "[host]:port"; false when it is neither.
bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port);
// "host:port", or "[host]:port" when host contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
// True for a global unicast address outside the loopback and private ranges.
bool IsPublicIP(std::string_view text);
}  // namespace detail

}  // namespace lib::observability::logging
