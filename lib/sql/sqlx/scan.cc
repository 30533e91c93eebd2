/*
 * Converts columns from PostgreSQL's text form into typed destinations. Each ScanColumn overload
 * here first gets the text through columnText, which refuses a bad index or a NULL, then parses it
 * and writes dest only on success, so a failed scan leaves dest as it was. The std::optional
 * overload in the header handles NULL itself and passes other values on to these. Conversion
 * errors go through scanError, which adds the column's index and name.
 */
#include "lib/sql/sqlx/scan.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::sql::sqlx {

namespace {

Error scanError(const pg::RowView& row, int col, std::string_view what) {
  return errors::Errorf("sql: Scan error on column index %d, name %q: %s", col, row.ColumnName(col), what);
}

// The column's text; an error for a missing column or NULL.
Error columnText(const pg::RowView& row, int col, std::string_view type, std::string_view& text) {
  // Comes before any other access by col. An index outside the row has no column name, so this
  // error does not go through scanError.
  if (col < 0 || col >= row.ColumnCount()) {
    return errors::Errorf("sql: column index %d out of range [0, %d)", col, row.ColumnCount());
  }
  if (row.IsNull(col)) return scanError(row, col, lib::format::Sprintf("converting NULL to %s is unsupported", type));
  // Only a view, so callers must parse or copy it while the row's data is still valid.
  text = row.Text(col);
  return Error();
}

// T sets the accepted range: "3000000000" fits int64_t but fails for int32_t, and "-1" fails for
// uint64_t.
template <class T>
Error scanInteger(const pg::RowView& row, int col, std::string_view type, T& dest) {
  std::string_view text;
  if (Error err = columnText(row, col, type, text)) return err;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "12a" yields 12 without an error
  // code; only the check of end rejects it. Empty text and overflow are caught by ec, with the
  // same message.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return scanError(row, col, lib::format::Sprintf("converting %q to a %s: invalid syntax", text, type));
  }
  dest = v;
  return Error();
}

}  // namespace

Error ScanColumn(const pg::RowView& row, int col, std::string& dest) {
  std::string_view text;
  if (Error err = columnText(row, col, "string", text)) return err;
  dest.assign(text);
  return Error();
}

Error ScanColumn(const pg::RowView& row, int col, int64_t& dest) { return scanInteger(row, col, "int64", dest); }
Error ScanColumn(const pg::RowView& row, int col, int32_t& dest) { return scanInteger(row, col, "int32", dest); }
Error ScanColumn(const pg::RowView& row, int col, uint64_t& dest) { return scanInteger(row, col, "uint64", dest); }

Error ScanColumn(const pg::RowView& row, int col, bool& dest) {
  std::string_view text;
  if (Error err = columnText(row, col, "bool", text)) return err;
  // PostgreSQL sends a boolean as "t" or "f"; the full words appear when it is cast to text.
  if (text == "t" || text == "true") {
    dest = true;
  } else if (text == "f" || text == "false") {
    dest = false;
  } else {
    return scanError(row, col, lib::format::Sprintf("converting %q to a bool: invalid syntax", text));
  }
  return Error();
}

Error ScanColumn(const pg::RowView& row, int col, double& dest) {
  std::string_view text;
  if (Error err = columnText(row, col, "float64", text)) return err;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // PostgreSQL's three special spellings are matched first and set explicitly, whatever from_chars
  // made of them. Other text must parse to its end and fit a double, so "1e400" is an error.
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") {
    v = text == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                      : (text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity());
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return scanError(row, col, lib::format::Sprintf("converting %q to a float64: invalid syntax", text));
  }
  dest = v;
  return Error();
}

Error ScanColumn(const pg::RowView& row, int col, lib::json::Value& dest) {
  std::string_view text;
  if (Error err = columnText(row, col, "json", text)) return err;
  // Parsed into a temporary, so invalid JSON leaves dest alone and the parser's message ends the
  // scan error.
  auto parsed = lib::json::Parse(text);
  if (!parsed) return scanError(row, col, parsed.error().Message());
  dest = std::move(*parsed);
  return Error();
}

namespace detail {
// For example, three columns scanned into two destinations give "expected 3 destination arguments
// in Scan, not 2".
Error scanCountMismatch(int columns, int destinations) {
  return errors::Errorf("sql: expected %d destination arguments in Scan, not %d", columns, destinations);
}
}  // namespace detail

}  // namespace lib::sql::sqlx
