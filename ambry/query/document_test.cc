/*
 * Exercises document checking and serialisation through the public functions, largely as tables of
 * cases. The table loops name their case with SCOPED_TRACE, make one call and compare the result,
 * or the error's code and message. The size tests build documents that land exactly on
 * MaxDocumentSize or one byte past it, so they depend on the byte count of the JSON around the
 * text.
 */
#include "ambry/query/document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ambry/errors/ambry_error.h"
#include "lib/json/value.h"

namespace ambry {
namespace {

namespace json = lib::json;

// A failed parse is recorded without ending the test; the caller then goes on with a
// default-constructed value.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The ASSERT macros return from this helper only, so a mismatch fails the test but its remaining
// cases still run. The null check must come before ae is dereferenced.
void expectError(const lib::Error& err, std::string_view code, std::string_view message) {
  ASSERT_TRUE(err);
  const auto* ae = errors::AsAmbryError(err);
  ASSERT_NE(ae, nullptr) << err.Message();
  EXPECT_EQ(ae->Code().String(), code);
  EXPECT_EQ(ae->Message(), message);
}

TEST(NormalizeDocumentTest, TakesOwnerAndKeyOut) {
  struct Case {
    const char* name;
    const char* doc;
    const char* defaultUser;
    bool keepUser;
    bool import;
    const char* owner;
    const char* key;
    const char* rest;
  };
  // createKey is off for the whole table, so an empty key column means that none was generated. A
  // null doc or owner stands for the generated owner of 1024 bytes, the largest size that passes.
  const std::vector<Case> cases = {
      {"owner member dropped", R"({"_user": "A", "x": 1})", "B", false, false, "B", "", R"({"x":1})"},
      {"owner member kept by the switch", R"({"_user": "A", "x": 1})", "B", true, false, "A", "", R"({"x":1})"},
      {"owner member kept by imports", R"({"_user": "A"})", "B", false, true, "A", "", "{}"},
      {"null owner falls back", R"({"_user": null})", "B", true, false, "B", "", "{}"},
      {"empty owner falls back to nobody", R"({"_user": ""})", "", true, false, "nobody", "", "{}"},
      {"no default owner", R"({})", "", false, false, "nobody", "", "{}"},
      {"non-text owner ignored without the switch", R"({"_user": 5})", "B", false, false, "B", "", "{}"},
      {"key taken out", R"({"_key": "k", "a": [1, {"b": "c"}]})", "u", false, false, "u", "k",
       R"({"a":[1,{"b":"c"}]})"},
      {"owner of 1024 bytes", nullptr, "u", true, false, nullptr, "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc;
    std::string longOwner(1024, 'o');
    if (c.doc) {
      doc = parse(c.doc);
    } else {
      doc = json::Value(json::Object{{"_user", json::Value(longOwner)}});
    }
    auto id = normalizeDocument(c.defaultUser, doc, false, c.import, c.keepUser);
    // Ends the test at the first refused case, since the lines below need a result.
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(id->owner, c.owner ? std::string(c.owner) : longOwner);
    EXPECT_EQ(id->key, c.key);
    // normalizeDocument edits doc in place, so what is left of it shows which members were taken
    // out.
    EXPECT_EQ(json::Serialize(doc), c.rest);
  }
}

TEST(NormalizeDocumentTest, MakesKeys) {
  // A null key counts as missing, so createKey supplies one.
  json::Value doc = parse(R"({"_key": null})");
  auto id = normalizeDocument("u", doc, true, false, false);
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id->key.size(), 24u);
  EXPECT_EQ(id->key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(NormalizeDocumentTest, RefusesBadDocuments) {
  struct Case {
    const char* name;
    json::Value doc;
    bool keepUser;
    std::string defaultUser;
    const char* code;
    std::string message;
  };
  const std::string nulMessage("Record cannot contain null character \0.", 39);
  // In the second row "_doc" comes first in the text, yet "_id" is reported, because the check
  // follows the order of its own list of reserved names.
  const std::vector<Case> cases = {
      {"not an object", parse("[1]"), false, "u", "InvalidJSON", "No JSON object could be decoded"},
      {"_id", parse(R"({"_doc": 1, "_id": 1})"), false, "u", "ReservedFieldNotAllowed",
       "Field '_id' is reserved and not allowed"},
      {"_doc", parse(R"({"_doc": 1})"), false, "u", "ReservedFieldNotAllowed",
       "Field '_doc' is reserved and not allowed"},
      {"owner of 1025 bytes", json::Value(json::Object{{"_user", json::Value(std::string(1025, 'o'))}}), true, "u",
       "UserTooLarge", "Invalid '_user' size: 1025"},
      {"number owner", parse(R"({"_user": 5})"), true, "u", "InvalidUser",
       "Expected string for '_user' but received number(5)"},
      {"number key", parse(R"({"_key": 5})"), false, "u", "InvalidKey",
       "Expected string for '_key' but received number(5)"},
      {"NUL in the key", parse(R"({"_key": "a\u0000"})"), false, "u", "InvalidKey",
       "'_key' cannot contain a null character"},
      {"NUL in the owner member", parse(R"({"_user": "a\u0000"})"), true, "u", "InvalidUser",
       "'_user' cannot contain a null character"},
      {"NUL in the default owner", parse(R"({})"), false, std::string("u\0", 2), "InvalidUser",
       "'_user' cannot contain a null character"},
      {"empty member name", parse(R"({"a": [{"b": {"": 1}}]})"), false, "u", "InvalidJSON",
       "Field identifiers cannot be empty"},
      {"NUL in a text", parse(R"({"a": {"b": "x\u0000"}})"), false, "u", "UnprocessableEntity", nulMessage},
      {"NUL in an array of values", parse(R"({"a": ["x\u0000"]})"), false, "u", "UnprocessableEntity", nulMessage},
      {"NUL in a member name", parse(R"({"a\u0000": 1})"), false, "u", "UnprocessableEntity", nulMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the table is const and normalizeDocument may change its argument even when it
    // then fails.
    json::Value doc = c.doc;
    auto id = normalizeDocument(c.defaultUser, doc, true, false, c.keepUser);
    ASSERT_FALSE(id.ok());
    expectError(id.error(), c.code, c.message);
  }
}

TEST(MarshalDocumentTest, SortsMembersAndEscapes) {
  // 1.50 keeps its trailing zero, since numbers keep the text they were parsed from. "é" sorts
  // after "b" because its first UTF-8 byte is 0xC3, and it stays unescaped, unlike U+2028.
  auto text = marshalDocument(parse(R"({"b": {"z": 1, "a": [true, null, 1.50]}, "a": "<&>", "\u00e9": "\u2028"})"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":"\u003c\u0026\u003e","b":{"a":[true,null,1.50],"z":1},"é":"\u2028"})");
}

TEST(MarshalDocumentTest, SizeLimitWithBsonSizing) {
  // Exactly the limit: {"s":"..."} is 8 bytes around the text.
  json::Value exact(json::Object{{"s", json::Value(std::string(MaxDocumentSize - 8, 'a'))}});
  auto e = marshalDocument(exact);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), MaxDocumentSize);

  // Escaped "<" takes six bytes in JSON and one in BSON: stored, as JSON.
  json::Value escaped(json::Object{{"s", json::Value(std::string(3000000, '<'))}});
  auto s = marshalDocument(escaped);
  ASSERT_TRUE(s.ok());
  EXPECT_GT(s->size(), MaxDocumentSize);

  // One byte over as JSON, and the BSON form does not fit either: 16,777,209 letters plus 13 bytes
  // around them make 16,777,222, above the limit of 16,777,216.
  json::Value tooLarge(json::Object{{"s", json::Value(std::string(MaxDocumentSize - 7, 'a'))}});
  auto t = marshalDocument(tooLarge);
  ASSERT_FALSE(t.ok());
  expectError(t.error(), "BeyondAPILimits", "A single document may not be larger than 16MB.");
}

TEST(MarshalDocumentTest, SizeLimitCountsNumbersAsTheyPrintOnceStored) {
  // Builds {"v":[n,n,...]}. With "1e130000" 2,000 times the text is 18,007 bytes, but each number
  // prints as 130,001 digits, about 260 million in all. With 100 of them the printed document is
  // 13,000,207 bytes and fits.
  auto repeated = [](std::string_view number, int times) {
    std::string text = R"({"v":[)";
    for (int i = 0; i < times; ++i) text.append(i == 0 ? "" : ",").append(number);
    return text + "]}";
  };
  struct Case {
    std::string name;
    std::string document;
    bool stored;
  };
  // {"n":1e1000,"s":"..."}: 13 bytes around the number and the text; the
  // number prints as 1,001 digits.
  const size_t room = MaxDocumentSize - 13 - 1001;
  // In the exact case the text is 13 + 6 + 16,776,202 = 16,776,221 bytes and the growth 1,001 - 6
  // = 995, together 16,777,216. The comparison with the limit is strict, so this is stored and one
  // more letter is refused.
  const std::vector<Case> cases = {
      {"2,000 huge exponents (18 KB of text)", repeated("1e130000", 2000), false},
      {"one exponent beyond the limit", R"({"v":1E16777216})", false},
      {"a negative exponent prints its zeros", R"({"v":-1e-16777216})", false},
      {"100 huge exponents fit", repeated("1e130000", 100), true},
      {"exponents that print shorter", repeated("1.000e0", 1000), true},
      {"exactly the limit once printed", R"({"n":1e1000,"s":")" + std::string(room, 'a') + R"("})", true},
      {"one byte beyond it", R"({"n":1e1000,"s":")" + std::string(room + 1, 'a') + R"("})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = marshalDocument(parse(c.document));
    EXPECT_EQ(text.ok(), c.stored);
    if (!text.ok()) expectError(text.error(), "BeyondAPILimits", "A single document may not be larger than 16MB.");
  }
}

TEST(ObjectIdKeyTest, TimeThenCounter) {
  const std::string a = NewObjectIdKey();
  const std::string b = NewObjectIdKey();
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both keys may be made within the same second, so it is the counter at the end that keeps them
  // apart.
  EXPECT_NE(a, b);
  // Same per-process random part; the first four bytes are the creation time.
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Eight hexadecimal digits are the four bytes of seconds since 1970. A small difference is
  // allowed because the clock is read after the key is made.
  const long long t = std::stoll(a.substr(0, 8), nullptr, 16);
  EXPECT_LE(std::llabs(now - t), 5);
}

}  // namespace
}  // namespace ambry
