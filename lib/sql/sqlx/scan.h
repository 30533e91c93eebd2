// Scanning result columns into typed destinations, for SelectOne, the
// single-row handle and row callbacks. Columns arrive in PostgreSQL's text
// form; NULL goes only into std::optional destinations.
// Thread-safe: pure functions over a row the caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/errors/error.h"
#include "lib/json/value.h"
#include "lib/sql/pg/rows.h"

namespace lib::sql::sqlx {

Error ScanColumn(const pg::RowView& row, int col, std::string& dest);
Error ScanColumn(const pg::RowView& row, int col, int64_t& dest);
Error ScanColumn(const pg::RowView& row, int col, int32_t& dest);
Error ScanColumn(const pg::RowView& row, int col, uint64_t& dest);
Error ScanColumn(const pg::RowView& row, int col, bool& dest);
Error ScanColumn(const pg::RowView& row, int col, double& dest);
// A json or jsonb column.
Error ScanColumn(const pg::RowView& row, int col, lib::json::Value& dest);

template <class T>
Error ScanColumn(const pg::RowView& row, int col, std::optional<T>& dest) {
  if (col < row.ColumnCount() && row.IsNull(col)) {
    dest.reset();
    return Error();
  }
  T value{};
  if (Error err = ScanColumn(row, col, value)) return err;
  dest = std::move(value);
  return Error();
}

namespace detail {
Error scanCountMismatch(int columns, int destinations);
}  // namespace detail

// Scans the row's columns into the destinations in order; their number must
// equal the number of columns.
template <class... D>
Error ScanRow(const pg::RowView& row, D&... dest) {
  if (row.ColumnCount() != static_cast<int>(sizeof...(D))) {
    return detail::scanCountMismatch(row.ColumnCount(), static_cast<int>(sizeof...(D)));
  }
  int col = 0;
  Error err;
  ((err ? void() : void(err = ScanColumn(row, col++, dest))), ...);
  return err;
}

}  // namespace lib::sql::sqlx
