// The broker's OpenAPI 3.0 document, carried as base64 pieces of one gzip
// stream and decoded once at process start.
// Thread-safe: decodeSpecCached's function may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "lib/errors/result.h"

namespace lib::brokerclient {

lib::Result<std::string> decodeSpec();
// Runs decodeSpec once; the function gives that same result every time.
std::function<lib::Result<std::string>()> decodeSpecCached();
// The process's decoded document.
lib::Result<std::string> GetSpec();

}  // namespace lib::brokerclient
