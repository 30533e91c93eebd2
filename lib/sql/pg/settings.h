// Connection settings: keyword/value pairs as in a libpq connection string
// ("host=db port=5432 dbname=t password='a b'"). Keys that libpq knows go to
// libpq as keywords; "binary_parameters" is accepted and has no effect (this
// driver always sends parameters as text); every other key is a run-time
// parameter of the new session (sent as "-c key=value" in libpq's "options").
// Every session runs with standard_conforming_strings on.
// Thread-safe: plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"

namespace lib::sql::pg {

struct Setting {
  std::string key;
  std::string value;
};

// Settings in order; a later key overrides an earlier one (as in libpq).
using Settings = std::vector<Setting>;

// Parses a keyword/value connection string by libpq's rules: pairs separated
// by white space, "key = value", values optionally in single quotes, with \'
// and \\ escapes. URIs ("postgresql://...") are not accepted.
Result<Settings> ParseConnString(std::string_view text);

// The keyword and value arrays for PQconnectStartParams: libpq keywords as
// they are, run-time parameters folded into "options" followed by
// standard_conforming_strings=on (always, whatever the settings say),
// client_encoding UTF8 unless given. Fails on a key that is neither a libpq keyword nor a valid
// run-time parameter name, and on a 0 byte anywhere.
struct LibpqParams {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};
Result<LibpqParams> ToLibpqParams(const Settings& settings);

// The value of key (the last one given), or empty.
std::string SettingValue(const Settings& settings, std::string_view key);

}  // namespace lib::sql::pg
