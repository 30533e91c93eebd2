// The bootstrap record the local supervisor writes to ambry-vyx's standard
// input: the Ostrel connection with the session token, the broker's port,
// the control endpoint's port and certificates, the data-plane socket and
// certificates of the stack's folder. Byte fields hold Base64 of the PEM
// files; the session token is the record's only secret besides the keys.
// Thread-safe: a free function over files.
#pragma once

#include <string>

#include "lib/errors/result.h"

namespace ambry::testing::devstack {

struct StackPorts {
  int ostrel = 0;
  int broker = 0;
  int control = 0;
  int api = 0;
};

// The record's JSON text, from the certificates in dir.
lib::Result<std::string> LocalBootstrap(const std::string& dir, const StackPorts& ports,
                                        const std::string& session_token);

}  // namespace ambry::testing::devstack
