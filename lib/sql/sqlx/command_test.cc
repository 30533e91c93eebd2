/*
 * Checks how SQL text is made canonical, how arguments become server parameters and JSON, and what
 * the logged forms show or leave out. The logging tests build a command or set, take its logged
 * form and compare that with what it should reveal. Several then look at the original again,
 * because logging must not alter the statement that runs. The budget tests use texts and arguments
 * of chosen lengths, so that each limit is met or passed by a known number of bytes.
 */
#include "lib/sql/sqlx/command.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/value.h"

namespace lib::sql::sqlx {
namespace {

// Comparing parsed values keeps the whitespace of the expected JSON out of the comparison. On bad
// input the test is marked failed but goes on with a default value.
lib::json::Value parse(const std::string& text) {
  auto v = lib::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : lib::json::Value();
}

TEST(CanonQ, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"comma newline tab spaces", "SELECT a,\n\t  b FROM t", "SELECT a, b FROM t"},
      {"leading newline kept as one space", "\nSELECT 1", " SELECT 1"},
      {"quoted literal not spared", "SELECT 'a  b'", "SELECT 'a b'"},
      {"long run", "a      b\t\t\tc", "a b c"},
      {"trailing blanks kept as one", "x \n", "x "},
  };
  // The case name is added to the failure message, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(CanonQ(c.in), c.want) << c.name;
}

TEST(Queryf, FormatsThenCanonicalises) {
  // The newline and tab of the format end up as one space, which shows that the cleaning runs on
  // the formatted text.
  EXPECT_EQ(Queryf("CREATE SCHEMA %s\n\tAUTHORIZATION %s", "\"t\"", "\"r\""), "CREATE SCHEMA \"t\" AUTHORIZATION \"r\"");
}

TEST(Command, BuildingKeepsOrderAndFlagsClear) {
  Command c = NewCommand("op", "SELECT $1, $2", "a", 2);
  // Add and Append return the command itself, so the calls chain; nullptr becomes a NULL argument.
  c.Add(nullptr).Append({true, 1.5});
  EXPECT_EQ(c.Args, (Args{"a", 2, nullptr, true, 1.5}));
  EXPECT_FALSE(c.Sensitive || c.Truncate || c.Truncated);
  EXPECT_TRUE(NewCommand("op", "SELECT 1").Args.empty());

  CommandSet set = NewCommandSet("set", 4);
  // The set's Add returns the new command, so the 7 and the flag land on that command and not on
  // the set.
  set.Add("INSERT INTO t VALUES ($1)").Add(7).Truncate = true;
  set.AddCommand(NewCommand("named", "SELECT 1"));
  // The capacity of 4 only reserves room; the size counts the two commands added.
  ASSERT_EQ(set.Commands.size(), 2u);
  EXPECT_EQ(set.Commands[0]->Operation, "");
  EXPECT_EQ(set.Commands[0]->Args, (Args{7}));
  EXPECT_TRUE(set.Commands[0]->Truncate);
}

TEST(Command, ArgumentsAsParametersAndJSON) {
  // Covers the argument kinds other than Secret. The unsigned value is 2^64 - 1, which int64_t
  // cannot hold, so it would come out wrong if it were stored as signed.
  Command c = NewCommand("op", "q", nullptr, true, int64_t{-3}, uint64_t{18446744073709551615u}, 0.25,
                         lib::json::Number{"1.50"}, "t\"x", Bytes{"\x01\x02\xff"}, TextArray{{"a", std::nullopt}});
  const pg::Params p = c.Params();
  ASSERT_EQ(p.size(), 9u);
  // NULL is the absence of a text, not the word "null".
  EXPECT_FALSE(p[0].has_value());
  EXPECT_EQ(*p[1], "true");
  EXPECT_EQ(*p[2], "-3");
  EXPECT_EQ(*p[3], "18446744073709551615");
  EXPECT_EQ(*p[4], "0.25");
  EXPECT_EQ(*p[5], "1.50");
  EXPECT_EQ(*p[6], "t\"x");
  EXPECT_EQ(*p[7], "\x01\x02\xff");
  // The unquoted NULL is a null element in a PostgreSQL array literal; with quotes it would be the
  // four-letter text.
  EXPECT_EQ(*p[8], "{\"a\",NULL}");
  // Compared as raw text, so the order of the fields and the trailing zero of 1.50 count too. The
  // bytes 01 02 ff give AQL/ in base64, and the list shows only its length.
  EXPECT_EQ(c.JSON(),
            "{\"operation\":\"op\",\"query\":\"q\",\"args\":[null,true,-3,18446744073709551615,0.25,1.50,"
            "\"t\\\"x\",\"AQL/\",{\"len\":2}],\"sensitive\":false,\"truncated\":false}");
  // Empty operation and arguments are left out.
  EXPECT_EQ(Command("", "SELECT 1").JSON(), "{\"query\":\"SELECT 1\",\"sensitive\":false,\"truncated\":false}");
}

TEST(LoggedForm, SensitiveKeepsTextAndArgumentsOut) {
  Command c = NewCommand("createRole", "SELECT $1", "secret-value");
  c.Sensitive = true;
  Logged<Command> form = c.observable(LoggingTruncationLimit);
  EXPECT_TRUE(form.copied());
  // The arguments are left out altogether, so not even their number shows.
  EXPECT_EQ(parse(form->JSON()),
            parse(R"({"operation":"createRole","query":"","sensitive":true,"truncated":false})"));
  // The command that runs is untouched.
  EXPECT_EQ(c.Query, "SELECT $1");
  EXPECT_EQ(c.Args.size(), 1u);
}

TEST(LoggedForm, CredentialsAreAlwaysSensitive) {
  struct Case {
    const char* name;
    Command cmd;
  };
  // None of these sets the Sensitive flag; the Secret argument or the word in the text has to be
  // enough.
  const Case cases[] = {
      {"secret argument", NewCommand("setPassword", "SELECT set_config('x', $1, false)", Secret{"hunter2"})},
      {"password clause", NewCommand("createTenantRole", "CREATE ROLE \"t\" LOGIN PASSWORD 'hunter2'")},
      {"password clause in lower case", NewCommand("alterRole", "alter role \"t\" with password 'hunter2'")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.cmd.IsSensitive()) << c.name;
    const std::string logged = c.cmd.observable(LoggingTruncationLimit)->JSON();
    EXPECT_EQ(logged.find("hunter2"), std::string::npos) << c.name << ": " << logged;
    // The redacted copy carries the flag even though the command itself does not.
    EXPECT_NE(logged.find("\"sensitive\":true"), std::string::npos) << c.name;
    // The command's own JSON form (written to logs and debug answers) is redacted too.
    EXPECT_EQ(c.cmd.JSON().find("hunter2"), std::string::npos) << c.name;
  }
  // Neither the set nor its members are flagged, so the second member's text alone must trigger
  // the redaction.
  CommandSet set = NewCommandSet("provision", 2);
  set.Add("CREATE SCHEMA s");
  set.Add("ALTER ROLE r PASSWORD 'hunter2'");
  EXPECT_EQ(set.observable(LoggingTruncationLimit)->JSON().find("hunter2"), std::string::npos);
  EXPECT_EQ(set.JSON().find("hunter2"), std::string::npos);
  // The opposite case: an ordinary text argument must not make a command sensitive.
  EXPECT_FALSE(NewCommand("plain", "SELECT $1", "x").IsSensitive());
}

TEST(LoggedForm, TruncateBudget) {
  {
    // The text alone passes the budget by 200 bytes, so it is cut to 1000 and the argument is
    // dropped, however short it is.
    Command c = NewCommand("long", std::string(1200, 'q'), "arg");
    c.Truncate = true;
    Logged<Command> form = c.observable(LoggingTruncationLimit);
    EXPECT_EQ(form->Query, std::string(1000, 'q'));
    EXPECT_TRUE(form->Args.empty());
    EXPECT_TRUE(form->Truncated);
    EXPECT_EQ(parse(form->JSON()).Find("truncated")->as_bool(), true);
    EXPECT_EQ(parse(form->JSON()).Find("args"), nullptr);
    EXPECT_EQ(c.Query.size(), 1200u);
    EXPECT_FALSE(c.Truncated);
  }
  {
    // The text leaves 100 bytes for arguments: 60 fits, and 60 + 50 = 110 does not. The used count
    // is 60 because the 900 bytes of text are not part of it.
    Command c = NewCommand("args", std::string(900, 'q'), std::string(60, 'a'), std::string(50, 'b'));
    c.Truncate = true;
    CommandTruncation t = c.truncate(LoggingTruncationLimit);
    EXPECT_TRUE(t.cut);
    EXPECT_EQ(t.used, 60);
    EXPECT_EQ(t.command->Args, (Args{std::string(60, 'a')}));
    EXPECT_TRUE(t.command->Truncated);
    EXPECT_EQ(c.Args.size(), 2u);
  }
  {
    // A value that is neither text nor byte string counts 8 bytes.
    Command c = NewCommand("numbers", std::string(984, 'q'), 1, 2.5, nullptr);
    c.Truncate = true;
    // The text leaves 16 bytes, which two values of 8 fill exactly; the third would make 24. An
    // argument that just reaches the limit is therefore kept.
    CommandTruncation t = c.truncate(LoggingTruncationLimit);
    EXPECT_TRUE(t.cut);
    EXPECT_EQ(t.used, 16);
    EXPECT_EQ(t.command->Args.size(), 2u);
  }
  {
    // A byte string counts by its raw length, 4 here, not by its longer base64 form.
    Command c = NewCommand("fits", "SELECT $1", Bytes{"abcd"});
    c.Truncate = true;
    CommandTruncation t = c.truncate(LoggingTruncationLimit);
    EXPECT_FALSE(t.cut);
    EXPECT_FALSE(t.command.copied());
    EXPECT_EQ(t.used, 4);
    // A negative budget switches the limit off.
    EXPECT_FALSE(c.truncate(-1).cut);
  }
  // Without Truncate nothing is cut.
  Command plain = NewCommand("plain", std::string(1200, 'q'));
  EXPECT_FALSE(plain.observable(LoggingTruncationLimit).copied());
}

TEST(LoggedForm, CommandSet) {
  CommandSet plain = NewCommandSet("plain", 2);
  plain.Add("SELECT 1");
  EXPECT_FALSE(plain.observable(LoggingTruncationLimit).copied());
  EXPECT_EQ(parse(plain.JSON()),
            parse(R"({"operation":"plain","commands":[{"query":"SELECT 1","sensitive":false,"truncated":false}],
                      "truncated":false})"));

  // A sensitive member is redacted in a copy; the set that runs keeps it.
  CommandSet mixed = NewCommandSet("mixed", 2);
  mixed.Add("SELECT $1", {"keep"});
  mixed.Add("SELECT $1", {"hide"}).Sensitive = true;
  Logged<CommandSet> form = mixed.observable(LoggingTruncationLimit);
  EXPECT_TRUE(form.copied());
  // Comparing shared pointers tests for the same object, not for equal contents.
  EXPECT_EQ(form->Commands[0], mixed.Commands[0]);  // unchanged commands are shared
  EXPECT_EQ(form->Commands[1]->Query, "");
  EXPECT_EQ(mixed.Commands[1]->Query, "SELECT $1");

  // The set's budget runs across its commands; the first cut one ends the list.
  CommandSet cut = NewCommandSet("cut", 3);
  cut.Truncate = true;
  // Uses 500 of the 1000 bytes, as only its arguments are charged to the set. The next command
  // starts with 500, and its text of 100 leaves 400 for an argument of 450.
  cut.Add(std::string(100, 'a'), {std::string(500, 'x')});
  cut.Add(std::string(100, 'b'), {std::string(450, 'y')});
  cut.Add("SELECT 3");
  Logged<CommandSet> cut_form = cut.observable(LoggingTruncationLimit);
  // The cut command stays as the last entry, and "SELECT 3" is dropped although it is short.
  ASSERT_EQ(cut_form->Commands.size(), 2u);
  EXPECT_TRUE(cut_form->Truncated);
  // The first command fitted whole, so the cut list still shares it with the original set.
  EXPECT_EQ(cut_form->Commands[0], cut.Commands[0]);
  EXPECT_TRUE(cut_form->Commands[1]->Truncated);
  EXPECT_TRUE(cut_form->Commands[1]->Args.empty());  // 450 > 500 - 100
  // The set that runs keeps its three commands, and no Truncated mark leaks back into it.
  EXPECT_EQ(cut.Commands.size(), 3u);
  EXPECT_FALSE(cut.Truncated);
  EXPECT_FALSE(cut.Commands[1]->Truncated);
}

}  // namespace
}  // namespace lib::sql::sqlx
