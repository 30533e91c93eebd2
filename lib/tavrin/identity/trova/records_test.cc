/*
 * Checks how the identity records turn into JSON and back: the text written, the input a read
 * accepts, and what a failed read leaves behind. Tests build records or parse literals, run
 * MarshalJSON or UnmarshalJSON, and compare the outcome. Where whole texts are compared, member
 * order and omitted members count too. An Error that converts to true means failure, hence
 * ASSERT_FALSE around reads that must succeed.
 */
#include "lib/tavrin/identity/trova/records.h"

#include <gtest/gtest.h>

namespace lib::tavrin::identity::trova {
namespace {

namespace json = lib::json;
using namespace std::chrono_literals;

// A literal that does not parse is reported with its text and yields a default Value, so the test
// goes on without dereferencing a failed result.
json::Value parse(std::string_view s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v.ok()) << s;
  return v.ok() ? *v : json::Value();
}
std::string text(const auto& record) { return json::Serialize(MarshalJSON(record), json::Escape::kRecord); }

// 2024-03-05T10:00:00.123456Z
DateTime sample(int32_t offset) { return DateTime{1709632800, 123456000, offset}; }

TEST(TrovaRecordsTest, GroupOmitsEmptyNamesAndWritesTheZeroTime) {
  Group g{"t", "g", {}, "me", 2, 3, "", ""};
  EXPECT_EQ(text(g),
            R"({"tenant":"t","name":"g","createdAt":"0001-01-01T00:00:00.000Z","createdBy":"me",)"
            R"("memberCount":2,"roleCount":3})");
  g.DisplayName = "<G & co>";
  g.Description = "d";
  EXPECT_EQ(text(g),
            R"({"tenant":"t","name":"g","createdAt":"0001-01-01T00:00:00.000Z","createdBy":"me",)"
            R"("memberCount":2,"roleCount":3,"displayName":"\u003cG \u0026 co\u003e","description":"d"})");
}

TEST(TrovaRecordsTest, ReadGoesIntoAFreshRecordButKeepsNamesReadEmpty) {
  Group g{"t", "old", sample(0), "me", 2, 3, "Shown", "About"};
  // Tenant, CreatedAt, CreatedBy and the counts are missing here and reset, though g held values.
  // DisplayName stays "Shown" because the text read is empty, Description stays because it is
  // missing, and the unknown member is skipped.
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"name":"g","displayName":"","unknown":[1]})"), g));
  EXPECT_EQ(g, (Group{"", "g", DateTime{}, "", 0, 0, "Shown", "About"}));

  Role r{"t", "r", {}, "", std::vector<std::string>{"p"}, "Shown", ""};
  // Member names match without regard to case, null turns the held list into nullopt, and a
  // non-empty display name replaces the kept one.
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"NAME":"x","DisplayName":"New","Permissions":null})"), r));
  EXPECT_EQ(r, (Role{"", "x", {}, "", std::nullopt, "New", ""}));

  // Only the fields marked kept survive; others reset even when the member is missing.
  GroupMember m{"t", "g", "p", sample(0), "me"};
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"principal":"q"})"), m));
  EXPECT_EQ(m, (GroupMember{"", "", "q", {}, ""}));
}

TEST(TrovaRecordsTest, FailedReadChangesNothing) {
  const Group before{"t", "g", sample(3600), "me", 2, 3, "Shown", "About"};
  // The first five put a valid name before the bad member, so a reader that wrote fields straight
  // into the record would leave Name as "x" and fail the comparison.
  const char* bad[] = {
      R"({"name":"x","memberCount":"3"})",      // text for an integer
      R"({"name":"x","memberCount":1.5})",      // not an integer
      R"({"name":"x","createdAt":12})",         // a number for a date-time
      R"({"name":"x","createdAt":{}})",         // an object for a date-time
      R"({"name":"x","createdAt":"tomorrow"})", // no layout reads it
      R"({"name":7})",
      R"(["name"])",
  };
  for (const char* b : bad) {
    Group g = before;
    EXPECT_TRUE(UnmarshalJSON(parse(b), g)) << b;
    EXPECT_EQ(g, before) << b;
  }
}

TEST(TrovaRecordsTest, DateTimeWrittenWithItsOwnOffsetAndMilliseconds) {
  // The offset changes only how the instant is shown: -(5 * 3600 + 30 * 60) is -19800 seconds, so
  // 10:00 UTC becomes 04:30 with -05:30. Fractions are cut, not rounded: rounding 999999999 ns up
  // would carry the last second of 9999 into a five-digit year.
  struct Case {
    DateTime at;
    const char* want;
  } cases[] = {
      {sample(2 * 3600), "2024-03-05T12:00:00.123+02:00"},
      {sample(0), "2024-03-05T10:00:00.123Z"},
      {sample(-(5 * 3600 + 30 * 60)), "2024-03-05T04:30:00.123-05:30"},
      {DateTime{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999Z"},
      {DateTime{}, "0001-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    ResourceGroup rg{"t", "rg", c.at, "me"};
    EXPECT_EQ(MarshalJSON(rg).Find("createdAt")->as_string(), c.want);
  }
}

// null gives the zero time in year 1, but an empty string gives the Unix epoch. A time without an
// offset is read as UTC. Layouts are matched narrowly: with a space in place of T the seconds are
// required, and .12+0200 fails where .123+0200 and .5+05:30 pass.
TEST(TrovaRecordsTest, DateTimeRead) {
  struct Case {
    const char* member;  // the JSON text of "createdAt"
    std::string want;    // written back; empty: the read fails
  } cases[] = {
      {"null", "0001-01-01T00:00:00.000Z"},
      {R"("")", "1970-01-01T00:00:00.000Z"},
      {R"("2024-03-05T07:08:09.123456+01:00")", "2024-03-05T07:08:09.123+01:00"},
      {R"("2024-03-05T07:08:09.123456-0130")", "2024-03-05T07:08:09.123-01:30"},
      {R"("2024-03-05T07:08:09.123Z")", "2024-03-05T07:08:09.123Z"},
      {R"("2024-03-05T07:08:09.123+0200")", "2024-03-05T07:08:09.123+02:00"},
      {R"("2024-03-05T07:08:09.5+05:30")", "2024-03-05T07:08:09.500+05:30"},
      {R"("2024-03-05T07:08:09Z")", "2024-03-05T07:08:09.000Z"},
      {R"("2024-03-05T07:08:09")", "2024-03-05T07:08:09.000Z"},
      {R"("2024-03-05T07:08Z")", "2024-03-05T07:08:00.000Z"},
      {R"("2024-03-05T07:08")", "2024-03-05T07:08:00.000Z"},
      {R"("2024-03-05 07:08:09")", "2024-03-05T07:08:09.000Z"},
      {R"("2024-03-05")", "2024-03-05T00:00:00.000Z"},
      {R"("0001-01-01T00:00:00Z")", "0001-01-01T00:00:00.000Z"},
      {R"("2024-03-05 07:08")", ""},
      {R"("2024-03-05T07:08:09.12+0200")", ""},
      {R"("05.03.2024")", ""},
      {"12", ""},
  };
  for (const Case& c : cases) {
    // AddedAt starts non-zero, so the null case proves that the old time is replaced and the
    // failing cases that it stays.
    const RolePermission before{"t", "r", "p", sample(0), "me"};
    RolePermission got = before;
    Error e = UnmarshalJSON(parse(std::string(R"({"addedAt":)") + c.member + "}"), got);
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.member;
      EXPECT_EQ(got, before) << c.member;
      continue;
    }
    ASSERT_FALSE(e) << c.member << ": " << e.Message();
    EXPECT_EQ(runtime::FormatMillis(got.AddedAt), c.want) << c.member;
  }
}

TEST(TrovaRecordsTest, ListsAndMapsAbsentOrEmpty) {
  // A list without a value is written as null and an empty one as [], so a reader can tell them
  // apart.
  Role r{"t", "r", {}, "", std::nullopt, "", ""};
  EXPECT_EQ(MarshalJSON(r).Find("permissions")->type(), json::Type::kNull);
  r.Permissions = std::vector<std::string>{};
  EXPECT_EQ(json::Serialize(*MarshalJSON(r).Find("permissions")), "[]");

  Member m{"t", "n", sample(0), "me", {}, "", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(text(m),
            R"({"tenant":"t","name":"n","addedAt":"2024-03-05T10:00:00.123Z","addedBy":"me",)"
            R"("revokedAt":"0001-01-01T00:00:00.000Z","profile":{"a":"1","b":"2"}})");
  m.Profile.reset();
  EXPECT_EQ(MarshalJSON(m).Find("profile")->type(), json::Type::kNull);
}

TEST(TrovaRecordsTest, TokenInfoSeconds) {
  // Durations are written as whole seconds cut towards zero: 90900 ms gives 90, and -1500 ms gives
  // -1, not -2.
  TokenInfo t{"a", "Bearer", 90900ms, ""};
  EXPECT_EQ(text(t), R"({"access_token":"a","token_type":"Bearer","expires_in":90})");
  t.ExpiresIn = -1500ms;
  EXPECT_EQ(MarshalJSON(t).Find("expires_in")->AsInt64(), -1);

  TokenInfo read{"old", "Basic", 5s, "kept"};
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"token_type":"Bearer","expires_in":3600})"), read));
  EXPECT_EQ(read, (TokenInfo{"", "Bearer", 1h, "kept"}));

  // The limit is that of int64 nanoseconds: 9223372036 * 1000000000 still fits under
  // 9223372036854775807, and one second more would overflow, on the negative side as well. 1e3 is
  // refused although its value is whole.
  struct Case {
    const char* seconds;
    bool ok;
  } cases[] = {
      {"9223372036", true},
      {"-9223372036", true},
      {"9223372037", false},
      {"-9223372037", false},
      {"9223372036854775807", false},
      {"1e3", false},
  };
  for (const Case& c : cases) {
    // Each text also carries a new access_token, so a failed read that had stored it would no
    // longer equal read.
    TokenInfo got = read;
    Error e = UnmarshalJSON(parse(std::string(R"({"access_token":"new","expires_in":)") + c.seconds + "}"), got);
    EXPECT_EQ(!e, c.ok) << c.seconds;
    if (c.ok) {
      EXPECT_EQ(got.ExpiresIn, std::chrono::seconds(std::stoll(c.seconds))) << c.seconds;
    } else {
      EXPECT_EQ(got, read) << c.seconds;
    }
  }
}

TEST(TrovaRecordsTest, MemberOrders) {
  // The written order is not the field order: App starts with the name, its text with the tenant.
  App app{"n", "t", "p", std::nullopt, {}, "me", "cid", "sec", "sid", {}, "T", "D", std::vector<std::string>{"g"}, "k"};
  EXPECT_EQ(text(app),
            R"({"tenant":"t","name":"n","principal":"p","redirectUris":null,)"
            R"("createdAt":"0001-01-01T00:00:00.000Z","createdBy":"me","title":"T","description":"D","kind":"k",)"
            R"("grantTypes":["g"],"clientId":"cid","clientSecret":"sec","clientSecretId":"sid",)"
            R"("clientSecretExpiresAt":"0001-01-01T00:00:00.000Z"})");
  App empty;
  EXPECT_EQ(MarshalJSON(empty).as_object().size(), 14u);

  ApiKeySecret secret{"n", "t", "c", "i", std::vector<std::string>{"p"}, {}, "me", {}, {}, "tok"};
  EXPECT_EQ(text(secret),
            R"({"name":"n","tenant":"t","clientId":"c","id":"i","permissions":["p"],)"
            R"("expiresAt":"0001-01-01T00:00:00.000Z","createdBy":"me","createdAt":"0001-01-01T00:00:00.000Z",)"
            R"("rotatedAt":"0001-01-01T00:00:00.000Z","token":"tok"})");
  // Has the fields of ApiKeySecret without the token, hence 9 members instead of 10.
  ApiKey key{"n", "t", "c", "i", std::nullopt, {}, "me", {}, {}};
  EXPECT_EQ(MarshalJSON(key).Find("token"), nullptr);
  EXPECT_EQ(MarshalJSON(key).as_object().size(), 9u);

  // Empty strings drop out here, yet both times are written even when zero.
  AppSecretWithPlainSecretString plain{"app", "", "", sample(0), "", "s3cret", {}};
  EXPECT_EQ(text(plain),
            R"({"appName":"app","createdAt":"2024-03-05T10:00:00.123Z",)"
            R"("expiresAt":"0001-01-01T00:00:00.000Z","plainSecret":"s3cret"})");
  EXPECT_EQ(text(AppSecret{}), R"({"createdAt":"0001-01-01T00:00:00.000Z","expiresAt":"0001-01-01T00:00:00.000Z"})");

  ServiceAccount sa{"a", "t", std::vector<std::string>{"d"}, std::nullopt, "n", {}, "p", "k", {}};
  EXPECT_EQ(text(sa),
            R"({"appName":"a","appTenant":"t","defaultpermissions":["d"],"labels":null,"name":"n",)"
            R"("permissions":null,"principal":"p","principalKind":"k","systemPermissions":null})");
  // The empty strings and the false flag drop out, while an empty list stays as [] and an absent
  // one as null.
  EXPECT_EQ(text(ImmutableApp{std::vector<std::string>{}, "", "", false, {}}),
            R"({"appPermissions":[],"userPermissions":null})");
  // Unlike ImmutableApp above, this body leaves out an empty list altogether.
  EXPECT_EQ(text(CreateAppBody{"n", "", std::vector<std::string>{}, "", "", "k"}), R"({"name":"n","kind":"k"})");
}

TEST(TrovaRecordsTest, IdentityProviderBody) {
  // An unset body still writes config, id, kind and title as null, while enabled and jit are left
  // out until set.
  IdentityProviderBody body;
  EXPECT_EQ(text(body), R"({"config":null,"createdAt":"0001-01-01T00:00:00.000Z","id":null,"kind":null,"title":null})");

  body.Enabled = true;
  // Within the config, nullopt is written as null but the empty string is left out. The false
  // passed to Jit is left out too.
  body.Config = IdentityProviderBodyConfig{std::nullopt, "mail", std::nullopt, "", "last", "saml", std::nullopt};
  body.Jit = IdentityProviderBodyJit{false, {Group{"t", "g", {}, "", 0, 0, "", ""}}};
  EXPECT_EQ(text(body),
            R"({"config":{"certificate":null,"email_attribute":"mail","entity_descriptor":null,)"
            R"("last_name_attribute":"last","method":"saml","single_sign_on_service_url":null},)"
            R"("createdAt":"0001-01-01T00:00:00.000Z","enabled":true,"id":null,)"
            R"("jit":{"groups":[{"tenant":"t","name":"g","createdAt":"0001-01-01T00:00:00.000Z","createdBy":"",)"
            R"("memberCount":0,"roleCount":0}]},"kind":null,"title":null})");

  // Members left out of the text must come back as the defaults they stood for, and null as unset,
  // for the two bodies to be equal.
  IdentityProviderBody read;
  ASSERT_FALSE(UnmarshalJSON(MarshalJSON(body), read));
  EXPECT_EQ(read, body);
}

TEST(TrovaRecordsTest, Pages) {
  GroupList page;
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"items":[{"name":"a"},{"name":"b"}],"nextLink":"/v3/x?page_token=2"})"), page));
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[1].Name, "b");
  EXPECT_EQ(page.NextLink, "/v3/x?page_token=2");
  EXPECT_EQ(json::Serialize(MarshalJSON(GroupList{{}, std::nullopt})), R"({"items":[],"nextLink":null})");

  // One bad item fails the page, which keeps what it held.
  const GroupList before = page;
  // The first item is valid, so page must not end up holding "c" alone or with its NextLink
  // cleared.
  EXPECT_TRUE(UnmarshalJSON(parse(R"({"items":[{"name":"c"},{"memberCount":"x"}],"nextLink":null})"), page));
  EXPECT_EQ(page, before);

  // These peers are read from and written to a bare array, without the items object of the pages.
  ServiceAccountPeers peers;
  ASSERT_FALSE(UnmarshalJSON(parse(R"([{"principal":"p","permissions":["x"],"tenant":"t"}])"), peers));
  EXPECT_EQ(text(peers), R"([{"principal":"p","permissions":["x"],"tenant":"t"}])");

  AppSecretList secrets;
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"items":[{"secretId":"s","expiresAt":"2024-03-05"}]})"), secrets));
  ASSERT_EQ(secrets.Items.size(), 1u);
  EXPECT_EQ(secrets.Items[0].SecretID, "s");

  PrincipalKey key;
  // ECJwk members that the text lacks come back as empty strings, which fill the three gaps in the
  // expected value.
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"key":{"kty":"EC","crv":"P-256","x":"X","y":"Y"},"status":"active"})"), key));
  EXPECT_EQ(key.Key, (ECJwk{"EC", "", "P-256", "", "X", "Y", ""}));
  EXPECT_EQ(key.Status, "active");
}

}  // namespace
}  // namespace lib::tavrin::identity::trova
