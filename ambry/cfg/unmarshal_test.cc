/*
 * Checks tag parsing, version comparison and the loader's failures, going from single parts to
 * whole records. The first three tests call the parsing functions directly; the last drives
 * UnmarshalFields with one-row field tables over a MapEnv. Messages are compared in full, so
 * rewording one in the loader breaks these tests.
 */
#include "ambry/cfg/unmarshal.h"

#include <gtest/gtest.h>

namespace ambry::cfg {
namespace {

TEST(UnmarshalTest, ParseTagSplitsKeywordAndOperator) {
  struct Case {
    const char* part;
    const char* keyword;
    const char* op;
  };
  const Case cases[] = {
      {"postgres_version>=15", "postgres_version", ">="},
      {"postgres_version<15", "postgres_version", "<"},
      {"postgres_version!=15", "postgres_version", "!="},
      {"postgres_version==15", "postgres_version", "=="},
      {"default=abc", "default", "="},
      {"required", "required", ""},
  };
  for (const Case& c : cases) {
    auto [keyword, op] = parseTag(c.part);
    EXPECT_EQ(keyword, c.keyword) << c.part;
    EXPECT_EQ(op, c.op) << c.part;
  }
}

TEST(UnmarshalTest, ParseFieldTag) {
  EXPECT_FALSE(ParseFieldTag("")->has_value());
  EXPECT_FALSE(ParseFieldTag("-")->has_value());
  // The parts after the name may come in any order, and the unknown other=1 is ignored.
  std::optional<Tag> t = *ParseFieldTag("VAR,postgres_version>=15,default=false,required,other=1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->variable, "VAR");
  EXPECT_EQ(t->def, "false");
  EXPECT_TRUE(t->required);
  EXPECT_EQ(t->version, 15);
  EXPECT_EQ(t->op, ">=");
  // The default ends at the first space, so b is dropped.
  EXPECT_EQ((*ParseFieldTag("VAR,default=a b"))->def, "a");

  EXPECT_EQ(ParseFieldTag("VAR,postgres_version>=15,postgres_version<16").error().Message(),
            "postgresTagVersion is already set, delete duplicate postgres_version tag");
  EXPECT_FALSE(ParseFieldTag("VAR,default=").ok());
  EXPECT_FALSE(ParseFieldTag("VAR,postgres_version>=x").ok());
}

TEST(UnmarshalTest, VersionComparators) {
  EXPECT_TRUE(*isPostgresVersionCorrect(15, 15, ">="));
  EXPECT_FALSE(*isPostgresVersionCorrect(14, 15, ">="));
  EXPECT_TRUE(*isPostgresVersionCorrect(14, 15, "<"));
  EXPECT_TRUE(*isPostgresVersionCorrect(15, 15, "<="));
  EXPECT_TRUE(*isPostgresVersionCorrect(16, 15, ">"));
  EXPECT_TRUE(*isPostgresVersionCorrect(15, 15, "=="));
  EXPECT_TRUE(*isPostgresVersionCorrect(14, 15, "!="));
  // "=" and "!" are operators that parseTag can return, so the comparison itself has to refuse
  // them.
  for (const char* bad : {"=", "", "!", "=>"}) {
    lib::Result<bool> r = isPostgresVersionCorrect(15, 15, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "Unknown Postgres version comparator");
  }
}

struct Odd {
  int64_t n = 0;
  bool b = false;
};

TEST(UnmarshalTest, LoaderFaults) {
  MapEnv env;
  Odd rec;
  // The tag has to name a variable: with an empty tag or "-" the field would be skipped before its
  // kind is looked at.
  const FieldDescriptor<Odd> unhandled[] = {{"Lifetime", "VAR_LIFETIME", OtherKind{"time.Duration"}}};
  EXPECT_EQ(UnmarshalFields<Odd>(env, rec, unhandled, -1).Message(), "unhandled config field type: time.Duration");
  // The tag itself parses; ten fails only when LoadInt64 converts it.
  const FieldDescriptor<Odd> bad_default[] = {{"N", "VAR_N,default=ten", &Odd::n}};
  EXPECT_EQ(UnmarshalFields<Odd>(env, rec, bad_default, -1).Message(),
            "failed to convert default config value to int: ten");
  // A single = passes ParseFieldTag and is refused only when LoadFlag compares versions.
  const FieldDescriptor<Odd> bad_comparator[] = {{"B", "VAR_B,postgres_version=15", &Odd::b}};
  EXPECT_TRUE(UnmarshalFields<Odd>(env, rec, bad_comparator, -1).ok());  // no version: rule not consulted
  EXPECT_EQ(UnmarshalFields<Odd>(env, rec, bad_comparator, 15).Message(), "Unknown Postgres version comparator");
  MapEnv word(EnvVars{{"VAR_B", "yes"}});
  const FieldDescriptor<Odd> flag[] = {{"B", "VAR_B", &Odd::b}};
  // LoadFlag puts the variable's name before the parser's error, which does not name it.
  EXPECT_EQ(UnmarshalFields<Odd>(word, rec, flag, -1).Message(), "VAR_B: parsing \"yes\": invalid syntax");
  MapEnv required_flag;
  const FieldDescriptor<Odd> req[] = {{"B", "VAR_B,required", &Odd::b}};
  // GetenvRequired names the variable itself, so LoadFlag adds no prefix.
  EXPECT_EQ(UnmarshalFields<Odd>(required_flag, rec, req, -1).Message(),
            "Missing required environment variable VAR_B: configuration error");
}

}  // namespace
}  // namespace ambry::cfg
