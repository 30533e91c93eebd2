// Pure encoders and tables: no server needed.
#include <gtest/gtest.h>

#include "lib/sql/pg/copy.h"
#include "lib/sql/pg/errcodes.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/params.h"
#include "lib/sql/pg/quote.h"
#include "lib/sql/pg/settings.h"

namespace lib::sql::pg {
namespace {

using namespace std::string_literals;

// A code missing from the table can still have a known class: 23999 has no name of its own, but
// 23000 names its class. ZZ999 has neither, and the empty code must also give two empty names.
TEST(ErrCodes, ConditionAndClassNames) {
  struct Case {
    std::string_view code, name, class_name;
  } cases[] = {
      {"23505", "unique_violation", "integrity_constraint_violation"},
      {"40P01", "deadlock_detected", "transaction_rollback"},
      {"22P02", "invalid_text_representation", "data_exception"},
      {"25006", "read_only_sql_transaction", "invalid_transaction_state"},
      {"3D000", "invalid_catalog_name", "invalid_catalog_name"},
      {"XX000", "internal_error", "internal_error"},
      {"00000", "successful_completion", "successful_completion"},
      {"23999", "", "integrity_constraint_violation"},
      {"ZZ999", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConditionName(c.code), c.name) << c.code;
    EXPECT_EQ(ClassName(c.code), c.class_name) << c.code;
  }
}

// The label comes from the SQLSTATE alone, so 23505 yields both its condition name and its class
// name, whatever the message says.
TEST(PgError, MessageCarriesSeverityAndSqlstate) {
  PgErrorFields f;
  f.severity = "ERROR";
  f.code = "23505";
  f.message = "duplicate key value violates unique constraint \"t_pkey\"";
  Error err = Error::Make<PgError>(f);
  EXPECT_EQ(err.Message(), "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)");
  // As<PgError>() gives a pointer, so the test stops here on null rather than dereference it
  // below.
  ASSERT_NE(err.As<PgError>(), nullptr);
  EXPECT_EQ(err.As<PgError>()->CodeName(), "unique_violation");
  EXPECT_EQ(err.As<PgError>()->ClassName(), "integrity_constraint_violation");
}

// The pairs that are easily confused are no elements ({}) against one empty string ({""}), and SQL
// NULL (bare) against the word NULL (quoted).
TEST(TextArray, QuotesEveryElement) {
  struct Case {
    Params in;
    std::string out;
  } cases[] = {
      {{}, "{}"},
      {{"a", "b"}, R"({"a","b"})"},
      {{""}, R"({""})"},
      {{std::nullopt, "NULL"}, R"({NULL,"NULL"})"},
      {{"a,b", "{c}", " d "}, R"({"a,b","{c}"," d "})"},
      {{R"(say "hi")", R"(back\slash)"}, R"({"say \"hi\"","back\\slash"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextArray(c.in), c.out);
}

// Tabs part the values and a newline ends the row. A NULL is written as \N, so the text \N must
// have its backslash doubled to stay text.
TEST(CopyRow, EscapesTextFormat) {
  struct Case {
    Params in;
    std::string out;
  } cases[] = {
      {{"a", "b"}, "a\tb\n"},
      {{std::nullopt, ""}, "\\N\t\n"},
      {{"\\N"}, "\\\\N\n"},
      {{"tab\there", "line\nbreak\r"}, "tab\\there\tline\\nbreak\\r\n"},
      {{R"(c:\dir)"}, "c:\\\\dir\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(AppendCopyRow(out, c.in));
    EXPECT_EQ(out, c.out);
  }
  std::string out = "kept\n";
  // The bad value comes second, after "ok" could already have been appended, so this also covers
  // undoing a partial row. The s suffix keeps the literal's full eight characters; a plain C
  // string would end at the 0 byte.
  Error err = AppendCopyRow(out, {"ok", "bad\0byte"s});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("COPY value 2 holds a 0 byte"), std::string::npos) << err.Message();
  EXPECT_EQ(out, "kept\n") << "a refused row leaves the buffer as it was";
}

TEST(QuoteIdentifier, DoublesQuotes) {
  EXPECT_EQ(QuoteIdentifier("tenant"), "\"tenant\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdentifier(""), "\"\"");
  EXPECT_EQ(QuoteIdentifier("x\0y"s), "\"x\0y\""s) << "a 0 byte is kept so the statement is refused";
}

TEST(ConnString, ParsesLibpqRules) {
  // The quote after "it" closes the value, so the second one cannot continue it and the whole
  // string is refused.
  Result<Settings> s = ParseConnString(R"( host=db port = 5432 password='it''s' user='a b\'c\\' dbname=x\ y )");
  ASSERT_FALSE(s) << "'' is not an escape in libpq strings";
  // The same settings without the password must parse, with blanks around = and a backslash
  // escaping the next character inside and outside quotes.
  s = ParseConnString(R"( host=db port = 5432 user='a b\'c\\' dbname=x\ y empty='' )");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->size(), 5u);
  EXPECT_EQ(SettingValue(*s, "host"), "db");
  EXPECT_EQ(SettingValue(*s, "port"), "5432");
  EXPECT_EQ(SettingValue(*s, "user"), "a b'c\\");
  EXPECT_EQ(SettingValue(*s, "dbname"), "x y");
  EXPECT_EQ(SettingValue(*s, "empty"), "");
  // A key without = and a quote left open are both errors, not empty values.
  EXPECT_FALSE(ParseConnString("host"));
  EXPECT_FALSE(ParseConnString("host='open"));
}

// Keys that libpq knows pass through, other settings are folded into options as -c switches, and
// binary_parameters appears in neither place.
TEST(ConnString, UnknownKeysBecomeRuntimeParameters) {
  Result<LibpqParams> p = ToLibpqParams({{"host", "db"},
                                         {"binary_parameters", "yes"},
                                         {"statement_timeout", "1500"},
                                         {"application_name", "x y"},
                                         {"search_path", R"(a\b)"}});
  ASSERT_TRUE(p) << p.error().Message();
  // The checks below index values by position, so the order of the keys has to hold first.
  ASSERT_EQ(p->keys, (std::vector<std::string>{"host", "application_name", "options", "client_encoding"}));
  EXPECT_EQ(p->values[1], "x y") << "application_name is a libpq keyword";
  // The backslash in search_path is doubled, because the server splits options at blanks and
  // treats a backslash as an escape.
  EXPECT_EQ(p->values[2], R"(-c statement_timeout=1500 -c search_path=a\\b -c standard_conforming_strings=on)");
  EXPECT_EQ(p->values[3], "UTF8");

  // Turned on after whatever the settings say.
  p = ToLibpqParams({{"standard_conforming_strings", "off"}, {"options", "-c standard_conforming_strings=off"}});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->keys, (std::vector<std::string>{"options", "client_encoding"}));
  // The last -c for a name wins, so the closing "on" overrides both "off" values.
  EXPECT_EQ(p->values[0],
            "-c standard_conforming_strings=off -c standard_conforming_strings=off -c standard_conforming_strings=on");

  // A blank inside the key would split the options text into further words.
  EXPECT_FALSE(ToLibpqParams({{"bad key", "x"}})) << "a key cannot smuggle options";
  EXPECT_FALSE(ToLibpqParams({{"password", "a\0b"s}}));
}

}  // namespace
}  // namespace lib::sql::pg
