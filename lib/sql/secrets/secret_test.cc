/*
 * Checks the stored JSON form of a Secret in both directions, what counts as empty, and what its
 * printed and logged forms reveal. Decoding runs over tables of accepted and refused documents,
 * and encoding is compared with exact text and then decoded again. The last test pushes a secret
 * and cloud credentials through the formatter and a real logger, then searches the output for
 * pieces of the hidden values.
 */
#include "lib/sql/secrets/secret.h"

#include <sstream>

#include <gtest/gtest.h>

#include "lib/format/format.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/secrets/credentials.h"

namespace lib::sql::secrets {
namespace {

TEST(SecretTest, DecodesStoredForm) {
  struct Case {
    const char* name;
    const char* text;
    std::string username;
    std::string password;
  };
  const Case cases[] = {
      {"both keys", R"({"username":"u","password":"p"})", "u", "p"},
      {"keys in any order", R"({"password":"p","username":"u"})", "u", "p"},
      {"unknown keys ignored", R"({"username":"u","engine":"postgres","port":5432,"password":"p"})", "u", "p"},
      {"missing keys are empty", R"({"username":"u"})", "u", ""},
      {"empty object", "{}", "", ""},
      {"null document is an empty secret", "null", "", ""},
      {"null member is empty", R"({"username":null,"password":"p"})", "", "p"},
      {"escapes are read", R"({"username":"\u003cu\u0026\u003e","password":"a\"b"})", "<u&>", "a\"b"},
      {"white space around", " \n{ \"username\" : \"u\" }\n", "u", ""},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Result<Secret> s = DecodeSecret(c.text);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Username, c.username);
    EXPECT_EQ(s->Password, c.password);
  }
}

TEST(SecretTest, RefusesOtherDocuments) {
  // Besides broken JSON, this covers valid JSON of the wrong kind, non-text members, and text
  // after a complete object, which must not be silently ignored.
  const char* cases[] = {"", "{", R"({"username":"u",})", "[]", R"("text")", "42",
                         R"({"username":5})", R"({"password":{"x":1}})", R"({"username":"u"} x)"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeSecret(text).ok());
  }
}

TEST(SecretTest, EncodesCompactWithRecordEscapes) {
  Secret s;
  s.Username = "<admin>";
  s.Password = "a&b\"c";
  EXPECT_EQ(EncodeSecret(s), R"({"username":"\u003cadmin\u003e","password":"a\u0026b\"c"})");
  // Empty fields are still written out, so the stored object has both keys whatever the secret
  // holds.
  EXPECT_EQ(EncodeSecret(Secret{}), R"({"username":"","password":""})");

  // The round trip shows that the escapes change only the stored text: the decoded fields equal
  // the originals.
  Result<Secret> back = DecodeSecret(EncodeSecret(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Username, s.Username);
  EXPECT_EQ(back->Password, s.Password);
}

TEST(SecretTest, Empty) {
  // One filled field is enough to make a secret non-empty, so each is tried alone.
  Secret user_only;
  user_only.Username = "u";
  Secret password_only;
  password_only.Password = "p";
  EXPECT_TRUE(Empty(std::nullopt));
  EXPECT_TRUE(Empty(Secret{}));
  EXPECT_FALSE(Empty(user_only));
  EXPECT_FALSE(Empty(password_only));
  EXPECT_TRUE(Secret{}.Empty());
}

TEST(SecretTest, MetadataText) {
  struct versionMeta final : SecretMetadata {
    std::string Diagnostic() const override { return "test.versionMeta{v:1}"; }
  };
  EXPECT_EQ(MetadataText(nullptr), "<nil>");
  EXPECT_EQ(MetadataText(std::make_shared<versionMeta>()), "test.versionMeta{v:1}");
}

// The password (and the cloud keys) must not reach formatted or logged text.
TEST(SecretTest, FormattedAndLoggedFormsHideValues) {
  Secret s;
  s.Username = "svc";
  s.Password = "hunter2-topsecret";
  Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token-value"};

  EXPECT_EQ(lib::format::Sprintf("%v", s), "{Username:svc Password:<redacted>}");
  EXPECT_EQ(lib::format::Sprintf("%#v", s), R"(secrets.Secret{Username:"svc", Password:"<redacted>"})");
  EXPECT_EQ(lib::format::Sprintf("%T", s), "secrets.Secret");
  Secret no_password;
  no_password.Username = "svc";
  // No marker appears here, because there is no password to hide.
  EXPECT_EQ(lib::format::Sprintf("%v", no_password), "{Username:svc Password:}");
  EXPECT_EQ(lib::format::Sprintf("%v", c),
            "{AccessKeyID:AKIDEXAMPLE SecretAccessKey:<redacted> SessionToken:<redacted>}");

  std::ostringstream out;
  lib::observability::logging::Logger log = lib::observability::logging::NewWithOutput("test", out);
  // Passes the values as log fields, which covers the JSON rendering, a separate path from the
  // formatting verbs.
  log.Info("credentials", "secret", s, "creds", c);
  const std::string line = out.str();
  EXPECT_NE(line.find(R"("secret":{"username":"svc","password":"<redacted>"})"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("accessKeyId":"AKIDEXAMPLE")"), std::string::npos) << line;

  // Also tries %s and %q, so a verb without an exact expectation above cannot leak a value.
  for (const std::string& text : {line, lib::format::Sprintf("%v %#v %s %q", s, s, s, s),
                                  lib::format::Sprintf("%v %#v", c, c)}) {
    // Searching for fragments catches a partly shown value too. The visible access key id ends in
    // EXAMPLE, not EXAMPLEKEY, so it does not trip the next check.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("EXAMPLEKEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("session-token-value"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lib::sql::secrets
