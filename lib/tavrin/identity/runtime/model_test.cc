/*
 * Pins the text forms the identity model reads and writes, with the typed context entries and
 * error values used beside it. Dates go in through ParseDateTime and out through FormatMillis or
 * FormatNanos. Records go from JSON text through UnmarshalJSON into a struct and back through
 * MarshalJSON, then are compared as text or by member. Claims take the separate DecodeClaims path,
 * which is stricter about member names and repeats. Several tests reuse one record or context from
 * step to step, so the order of their checks matters.
 */
#include "lib/tavrin/identity/runtime/model.h"

#include <gtest/gtest.h>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::runtime {
namespace {

namespace json = lib::json;
// Dereferences the parse result unchecked, so it is only for literals that are valid JSON.
json::Value parse(std::string_view s) { return *json::Parse(s); }

// Each text is parsed and written back with three fraction digits. The offset survives in colon
// form, so -0130 comes back as -01:30, and a text without a zone is read as UTC. Near misses are
// refused as well: a one-digit fraction with a colonless offset, a blank-separated time without
// seconds, 30 February and hour 24.
TEST(DateTimeTest, Layouts) {
  struct Case {
    const char* text;
    const char* want;  // as written back with milliseconds; nullptr: refused
  } cases[] = {
      {"2024-03-05T07:08:09.123456+01:00", "2024-03-05T07:08:09.123+01:00"},
      {"2024-03-05T07:08:09.123456-0130", "2024-03-05T07:08:09.123-01:30"},
      {"2024-03-05T07:08:09.123Z", "2024-03-05T07:08:09.123Z"},
      {"2024-03-05T07:08:09.123+0200", "2024-03-05T07:08:09.123+02:00"},
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09.000Z"},
      {"2024-03-05T07:08:09.123456789+05:30", "2024-03-05T07:08:09.123+05:30"},
      {"2024-03-05T07:08:09", "2024-03-05T07:08:09.000Z"},
      {"2024-03-05T07:08Z", "2024-03-05T07:08:00.000Z"},
      {"2024-03-05T07:08", "2024-03-05T07:08:00.000Z"},
      {"2024-03-05 07:08:09", "2024-03-05T07:08:09.000Z"},
      {"2024-03-05", "2024-03-05T00:00:00.000Z"},
      {"2024-03-05T07:08:09.1+0200", nullptr},
      {"2024-03-05 07:08", nullptr},
      {"2024-02-30", nullptr},
      {"2024-03-05T24:00:00Z", nullptr},
      {"yesterday", nullptr},
  };
  for (const Case& c : cases) {
    auto t = ParseDateTime(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(t.ok()) << c.text;
    } else {
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      EXPECT_EQ(FormatMillis(*t), c.want) << c.text;
    }
  }
  // A default DateTime is the first instant of year 1, not the Unix epoch; the record tests below
  // depend on that difference.
  EXPECT_EQ(FormatMillis(DateTime{}), "0001-01-01T00:00:00.000Z");
  // FormatNanos drops trailing zeros, so .120 becomes .12, and a whole second gets no fraction at
  // all.
  EXPECT_EQ(FormatNanos(*ParseDateTime("2024-03-05T07:08:09.120Z")), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(FormatNanos(*ParseDateTime("2024-03-05T07:08:09Z")), "2024-03-05T07:08:09Z");
  // The seconds field counts in UTC: 08:08:09 at +01:00 is 07:08:09Z. The offset matters only when
  // the time is written back.
  EXPECT_EQ(ParseDateTime("2024-03-05T08:08:09+01:00")->seconds, ParseDateTime("2024-03-05T07:08:09Z")->seconds);
}

TEST(ModelTest, TenantDates) {
  Tenant t;
  t.CreatedAt = *ParseDateTime("2020-01-01T00:00:00Z");
  // UnmarshalJSON returns an error that tests true on failure, so ASSERT_FALSE means the read
  // succeeded. Unknown members are ignored.
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"NAME":"acme","createdAt":null,"deletedAt":"","unknown":[1]})"), t));
  EXPECT_EQ(t.Name, "acme") << "names match without regard to case";
  EXPECT_EQ(FormatMillis(t.CreatedAt), "2020-01-01T00:00:00.000Z") << "null keeps the value";
  // An empty date string is read as the Unix epoch, whereas null leaves the field alone.
  EXPECT_EQ(t.DeletedAt, DateTime::UnixEpoch());
  json::Value written = MarshalJSON(t);
  // Compared as text because member order is part of the form, as is writing empty strings and a
  // null qoMetadata instead of leaving them out.
  EXPECT_EQ(json::Serialize(written),
            R"({"name":"acme","status":"","qoMetadata":null,"createdAt":"2020-01-01T00:00:00.000Z","createdBy":"",)"
            R"("deletedAt":"1970-01-01T00:00:00.000Z","deletedBy":""})");
  Tenant before = t;
  // The valid name stands before the bad date, so a reader that filled fields as it went would
  // already have changed t.Name to "other".
  EXPECT_TRUE(UnmarshalJSON(parse(R"({"name":"other","createdAt":"soon"})"), t));
  EXPECT_EQ(t, before) << "a failed read leaves the record unchanged";
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"qoMetadata":{"stacks":[{"name":"s1","idp_url":"https://idp"}]}})"), t));
  ASSERT_TRUE(t.QoMetadata_);
  EXPECT_EQ(t.QoMetadata_->Stacks.at(0).IdpURL, "https://idp");
  EXPECT_EQ(json::Serialize(*MarshalJSON(t).Find("qoMetadata")), R"({"stacks":[{"name":"s1","idp_url":"https://idp"}]})");
}

// Shows which unset members are written and which are left out, and that reading the result back
// gives an equal record.
TEST(ModelTest, PrincipalForm) {
  Principal p;
  p.Name = "alice";
  p.Kind = PrincipalKind{"user"};
  json::Value v = MarshalJSON(p);
  // A time that was never set is still written, as year 1, while the empty revokedBy and label are
  // omitted.
  EXPECT_EQ(v.Find("revokedAt")->as_string(), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(v.Find("revokedBy"), nullptr);
  EXPECT_EQ(v.Find("label"), nullptr);
  // An empty list is written as null, not as an empty array, and must read back as an empty list
  // for the comparison below to hold.
  EXPECT_TRUE(v.Find("tenants")->is_null());
  Principal back;
  ASSERT_FALSE(UnmarshalJSON(v, back));
  EXPECT_EQ(back, p);
  // Names match without regard to case at nested levels too.
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"profile":{"QOPROFILE":{"qoUsername":"a1"}},"tenants":["t1"]})"), back));
  EXPECT_EQ(back.Profile_.QoProfile_.QoUsername, "a1");
  EXPECT_EQ(back.Tenants, std::vector<std::string>{"t1"});
  PermissionSet ps;
  EXPECT_EQ(json::Serialize(MarshalJSON(ps)), R"({"kind":"","name":"","permissions":null})");
  PrincipalList page;
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"items":[{"name":"a"},{"name":"b"}],"nextLink":null})"), page));
  EXPECT_EQ(page.Items.size(), 2u);
  EXPECT_FALSE(page.NextLink);
}

TEST(ModelTest, ValidateInfoForm) {
  ValidateInfo info;
  // The reader accepts "subjecttype", but the writer uses the spelling "SubjectType", as the last
  // check shows.
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"name":"svc","cache_control":60,"validatedAt":"2024-03-05T07:08:09.5Z",
                                      "subjecttype":"user","groups":["g"]})"), info));
  EXPECT_EQ(info.CacheControl, 60);
  EXPECT_EQ(info.SubjectType, "user");
  json::Value v = MarshalJSON(info);
  // This time keeps its short fraction .5, unlike tenant dates, which are padded to three digits.
  EXPECT_EQ(v.Find("validatedAt")->as_string(), "2024-03-05T07:08:09.5Z");
  EXPECT_EQ(v.Find("issuer"), nullptr);
  EXPECT_EQ(v.Find("capabilities"), nullptr);
  // The principal is written even when unset, while the empty issuer and capabilities are left
  // out.
  EXPECT_NE(v.Find("principal"), nullptr);
  EXPECT_NE(v.Find("SubjectType"), nullptr);
}

TEST(ClaimsTest, ExactNamesAndNoRepeats) {
  auto c = DecodeClaims(R"({"iss":"i","aud":"a","exp":1700000000,"tenant":"acme","Tenant":"evil","groups":["g"]})");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Tenant, "acme") << "a differently cased member is another claim";
  EXPECT_EQ(c->Audience, std::vector<std::string>{"a"});
  EXPECT_EQ(c->Expiry, 1700000000.0);
  // The audience may be one string or an array; both end up as a list.
  EXPECT_EQ(DecodeClaims(R"({"aud":["a","b"]})")->Audience, (std::vector<std::string>{"a", "b"}));
  // A repeated name is refused outright, so the tenant never depends on which of the two copies a
  // reader keeps.
  EXPECT_FALSE(DecodeClaims(R"({"tenant":"acme","tenant":"system"})").ok());
  EXPECT_FALSE(DecodeClaims(R"({"exp":"tomorrow"})").ok());
  EXPECT_FALSE(DecodeClaims(R"(["not","claims"])").ok());
  ClaimsInfo round = *c;
  // What MarshalJSON writes for claims must satisfy the strict decoder and lose nothing.
  EXPECT_EQ(*DecodeClaims(json::Serialize(MarshalJSON(round))), round);
}

TEST(ContextTest, ValuesAreTyped) {
  Context ctx = WithValue(Context(), IdentityTokenTypeDetailContextKey, TokenTypeDetail{"pellix"});
  ctx = WithValue(ctx, IdentityTenantContextKey, std::string("acme"));
  // The error the caller wants back when a key has no entry.
  const Error& absent = ErrNoTenantSet();
  // The key is present but holds a TokenTypeDetail, so asking for a string fails instead of
  // converting.
  EXPECT_FALSE(ValueFrom<std::string>(ctx, IdentityTokenTypeDetailContextKey, absent).ok());
  EXPECT_EQ(ValueFrom<TokenTypeDetail>(ctx, IdentityTokenTypeDetailContextKey, absent)->value, "pellix");
  EXPECT_FALSE(ValueFrom<TokenTypeDetail>(ctx, IdentityTenantContextKey, absent).ok());
  EXPECT_EQ(*ValueFrom<std::string>(ctx, IdentityTenantContextKey, absent), "acme");
  Result<std::string> missing = ValueFrom<std::string>(ctx, IdentityIssuerContextKey, absent);
  EXPECT_TRUE(missing.error().Is(absent));
  // Both names stand for one key: a value stored under the client name is read back under the
  // authorization source name, so writing either replaces the other.
  ctx = WithValue(ctx, IdentityOstrelClientContextKey, std::string("same key"));
  EXPECT_EQ(*ValueFrom<std::string>(ctx, IdentityAuthorizationSourceContextKey, absent), "same key");
}

TEST(ContextTest, ErrorValues) {
  const auto* e = httpx::AsIdentityError(ErrNoTenantSet());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 422);
  EXPECT_EQ(e->Status, "Unprocessable Entity");
  EXPECT_EQ(e->Message_, "no tenant set on the context");
  EXPECT_EQ(httpx::AsIdentityError(ErrInvalidTokenTypeDetail())->StatusCode, 401);
  // Message() is the whole error as JSON with its members in this order, not just the message
  // text.
  EXPECT_EQ(ErrUnauthorized().Message(), R"({"status_code":401,"status":"Unauthorized","message":"unauthorized"})");
}

}  // namespace
}  // namespace lib::tavrin::identity::runtime
