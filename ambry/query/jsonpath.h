// JSONPath predicates: one comparison (field, SQL operator, value) written as
// an SQL/JSON path expression over `_doc`, so that an array field matches any
// of its elements and a dotted path runs through arrays (lax mode).
// Scalar values become an "@@" predicate check, arrays and objects an EXISTS
// test over jsonb_path_query. Used by the query translation.
// Not thread-safe: one builder per comparison, on the statement's task.
#pragma once

#include <string>
#include <string_view>

#include "ambry/query/statement.h"
#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace ambry {

class StatementJsonpathBuilder {
 public:
  StatementJsonpathBuilder(Statement& statement, std::string_view path, std::string_view op,
                           const lib::json::Value& value)
      : statement_(statement), path_(path), operator_(op), value_(value) {}

  lib::Error FormatStatement();

 private:
  lib::Error formatJsonpathStatement();
  lib::Error formatJSONBPathQueryStatementRHSNonScalarValue();
  lib::Error formatJsonpathComparisonOperators();
  lib::Error formatJsonpathRegexOperators();
  lib::Error formatJsonpathOperatorIn();
  lib::Error formatJsonpathOperatorIsDistinct();
  lib::Error formatJSONBPathQueryRHSNonScalar(bool typeCheck);
  lib::Error formatJSONBPathQueryOperatorIsDistinctRHSNonScalar();
  lib::Error formatJSONBPathQueryOperatorInRHSNonScalar();

  lib::Error writeRoot();
  // Appends the predicate "<path> <op> <value>" to out.
  lib::Error appendPredicate(std::string& out, std::string_view jsonpathOp, const lib::json::Value& value) const;
  // A text is lowered on a case-insensitive statement; a regex pattern keeps
  // its escapes.
  lib::Error appendValueText(std::string& out, const lib::json::Value& value, bool pattern = false) const;
  void writeQuoted(std::string_view predicate);
  void writeExistsCheck();
  void writeNonScalarCheck(std::string_view rhs, bool typeCheck);

  Statement& statement_;
  std::string_view path_;
  std::string_view operator_;
  const lib::json::Value& value_;
  bool isNullValue_ = false;
};

}  // namespace ambry
