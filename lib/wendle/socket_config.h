// Data-plane sockets of the bootstrap record: the TCP and local-socket
// records, the union value that keeps the raw JSON text of one of them, and
// their conversion into network addresses for the plugin.
// Thread-safe: plain values; a union value is not changed concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace lib::wendle {

struct TCPSocket {
  int64_t Port = 0;
  std::string Transport;  // "tcp"
};

struct UDSSocket {
  std::string Path;
  std::string Transport;  // "uds"
};

// A network address: Network "tcp" with "127.0.0.1:port", or "unix" with a
// socket path.
struct NetAddr {
  std::string Network;
  std::string Address;
  bool operator==(const NetAddr&) const = default;
};

// One member of the socket map: the raw JSON text of a TCPSocket or a
// UDSSocket.
class PackageServerDataPlaneConfigValue {
 public:
  PackageServerDataPlaneConfigValue() = default;

  lib::Result<TCPSocket> AsTCPSocket() const;
  lib::Result<UDSSocket> AsUDSSocket() const;
  lib::Error FromTCPSocket(const TCPSocket& s);
  lib::Error FromUDSSocket(const UDSSocket& s);
  // Merges the encoding of s into the raw text, member by member.
  lib::Error MergeTCPSocket(const TCPSocket& s);
  lib::Error MergeUDSSocket(const UDSSocket& s);
  // The raw text, or "null" when there is none.
  std::string MarshalJSON() const;
  // Keeps a copy of text; never fails.
  lib::Error UnmarshalJSON(std::string_view text);

  const std::string& raw() const { return raw_; }

 private:
  lib::Error merge(const std::string& patch);
  std::string raw_;
};

lib::Result<TCPSocket> DecodeTCPSocket(std::string_view text);
std::string EncodeTCPSocket(const TCPSocket& s);
std::string EncodeUDSSocket(const UDSSocket& s);

lib::Result<NetAddr> unmarshalDataPlaneConfigValue(const PackageServerDataPlaneConfigValue& v);
lib::Result<std::map<std::string, NetAddr>> transformPackageServerDataPlaneConfig(
    const std::map<std::string, PackageServerDataPlaneConfigValue>& config);

}  // namespace lib::wendle
