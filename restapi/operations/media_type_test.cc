/*
 * Checks the three media type functions with one table of inputs and expected results per
 * function. A loop runs each row through the function and prints an input on a mismatch, so rows
 * can be added without new test code.
 */
#include "restapi/operations/media_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace restapi::operations {
namespace {

TEST(ParseMediaType, Cases) {
  struct Case {
    const char* input;
    const char* want;  // nullptr: refused
  };
  // A blank ends a token, so "appli cation/json" fails for want of a slash after "appli", while
  // blanks around the whole value and before the semicolon are dropped. A bare trailing semicolon
  // passes, but a parameter without a value does not.
  const Case cases[] = {
      {"application/json", "application/json"},
      {"APPLICATION/JSON", "application/json"},
      {"application/json; charset=utf-8", "application/json"},
      {" application/json ;charset=\"utf-8\"", "application/json"},
      {"text/plain;", "text/plain"},
      {"application/vnd.api+json", "application/vnd.api+json"},
      {"", nullptr},
      {"json", nullptr},
      {"application/", nullptr},
      {"/json", nullptr},
      {"application/json; charset", nullptr},
      {"application/json; charset=", nullptr},
      {"application/json; charset=\"utf-8", nullptr},
      {"application/json extra", nullptr},
      {"appli cation/json", nullptr},
  };
  for (const Case& c : cases) {
    lib::Result<std::string> got = ParseMediaType(c.input);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.input << " gave " << (got.ok() ? *got : "");
    } else {
      // Fatal, because the next line dereferences the result, which holds an error when parsing
      // failed.
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.input;
    }
  }
}

TEST(MediaTypeAccepted, Cases) {
  struct Case {
    const char* type;
    std::vector<std::string> accepted;
    bool want;
  };
  const Case cases[] = {
      {"application/json", {"application/json"}, true},
      {"application/json", {"Application/JSON"}, true},
      {"text/plain", {"application/json"}, false},
      {"text/plain", {}, true},
      {"text/plain", {"*/*"}, true},
      {"text/plain", {"text/*"}, true},
      {"text/plain", {"application/*"}, false},
      {"textual/plain", {"text/*"}, false},
      {"text/csv", {"application/json", "text/csv"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(MediaTypeAccepted(c.type, c.accepted), c.want) << c.type;
}

TEST(NegotiateContentType, Cases) {
  struct Case {
    // Views into string literals, which live as long as the program; a row built from temporary
    // strings would dangle.
    std::vector<std::string_view> accept;
    std::vector<std::string> offers;
    const char* fallback;
    const char* want;
  };
  const std::vector<std::string> json = {"application/json"};
  const std::vector<std::string> two = {"application/json", "text/csv"};
  const Case cases[] = {
      {{}, json, "", "application/json"},
      {{""}, json, "", "application/json"},
      {{}, {}, "*/*", "*/*"},
      {{"*/*"}, json, "", "application/json"},
      {{"application/*"}, json, "", "application/json"},
      {{"APPLICATION/JSON"}, json, "", "application/json"},
      {{"text/html"}, json, "", ""},
      {{"text/html"}, json, "application/json", "application/json"},
      {{"application/json;q=0"}, json, "", ""},
      {{"application/json;q=0, */*;q=0.1"}, json, "", "application/json"},
      {{"text/csv;q=0.5, application/json;q=0.4"}, two, "", "text/csv"},
      {{"text/*, application/json"}, two, "", "application/json"},  // exact beats x/* at equal quality
      {{"*/*"}, two, "", "application/json"},                       // earlier offer at full equality
      {{"text/html", "text/csv"}, two, "", "text/csv"},             // several header lines
      {{"application/json;q=abc"}, json, "", ""},
      {{"application/json;q=1.5"}, json, "", ""},
      {{"application/json;q=0.001"}, json, "", "application/json"},
      {{"application/json ; charset=utf-8"}, json, "", "application/json"},
  };
  for (const Case& c : cases) {
    // The accept list may be empty, so its first element is read just when there is one.
    EXPECT_EQ(NegotiateContentType(c.accept, c.offers, c.fallback), c.want)
        << (c.accept.empty() ? "<none>" : std::string(c.accept[0]));
  }
}

}  // namespace
}  // namespace restapi::operations
