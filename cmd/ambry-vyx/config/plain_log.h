// The plain log of the plugin's start-up: "YYYY/MM/DD hh:mm:ss message"
// lines in local time on standard error.
// Thread-safe: lines may be written from any thread; SetPlainLogSink is for
// tests and is called before the lines it should catch.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/format/format.h"

namespace ambry_vyx::config {

void PlainLog(std::string_view message);

template <class... Args>
void PlainLogf(std::string_view format, const Args&... args) {
  PlainLog(lib::format::Sprintf(format, args...));
}

// Receives each whole line (with its line feed) instead of standard error;
// an empty sink restores standard error.
void SetPlainLogSink(std::function<void(std::string_view line)> sink);

}  // namespace ambry_vyx::config
