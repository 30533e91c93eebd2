/*
 * Checks the header list, the splitting of a request target, the scoped replacement of a request's
 * context and the recorder for responses. All of it runs in memory, without a server.
 */
#include "lib/http/headers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace lib::http {
namespace {

TEST(Headers, NamesAreCaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("X-Forwarded-For", "10.0.0.1");
  h.Add("x-forwarded-for", "203.0.113.9");
  h.Set("Content-Type", "application/json");
  // Of two values under one name, Get gives the one added first.
  EXPECT_EQ(h.Get("x-FORWARDED-for"), "10.0.0.1");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string_view>{"10.0.0.1", "203.0.113.9"}));
  h.Set("X-FORWARDED-FOR", "one");
  EXPECT_EQ(h.Values("x-forwarded-for"), (std::vector<std::string_view>{"one"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(Request, SplitsPathAndQuery) {
  Request r = MakeRequest("GET", "/t1/ambry/v1beta1/collections?limit=1&x=%20", "body");
  EXPECT_EQ(r.Path(), "/t1/ambry/v1beta1/collections");
  EXPECT_EQ(r.RawQuery(), "limit=1&x=%20");
  EXPECT_EQ(*ReadAll(*r.body), "body");
  EXPECT_EQ(MakeRequest("GET", "/p").RawQuery(), "");
  Request big = MakeRequest("POST", "/", std::string(100, 'x'));
  // The body has 100 bytes and the limit is 99, so reading fails instead of returning a shortened
  // text.
  EXPECT_FALSE(ReadAll(*big.body, 99).ok());
}

inline const ContextKey<std::string> kTestKey;

TEST(ScopedRequestContext, GivesTheCallersContextBackAlsoOnThrow) {
  Request r = MakeRequest("GET", "/");
  r.context = r.context.WithValue(kTestKey, std::string("caller"));
  {
    // The new context is derived from r.context before the scope replaces it; the destructor puts
    // the caller's back.
    ScopedRequestContext scoped(r, r.context.WithValue(kTestKey, std::string("inner")));
    EXPECT_EQ(*r.context.Value(kTestKey), "inner");
  }
  EXPECT_EQ(*r.context.Value(kTestKey), "caller");
  // Unwinding must run that destructor too, so the caller's value is there again after the catch.
  try {
    ScopedRequestContext scoped(r, Context());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  ASSERT_NE(r.context.Value(kTestKey), nullptr);
  EXPECT_EQ(*r.context.Value(kTestKey), "caller");
}

TEST(ResponseRecorder, HeadersFreezeWhenTheStatusIsSent) {
  ResponseRecorder w;
  w.Header().Set("A", "1");
  EXPECT_FALSE(w.Started());
  EXPECT_TRUE(w.Write("x").ok());
  // The first Write has already sent status 200 with the headers of that moment, so this field and
  // the 500 come too late.
  w.Header().Set("B", "2");
  w.WriteHeader(500);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("A"), "1");
  EXPECT_FALSE(w.headers().Has("B"));
  EXPECT_EQ(w.body(), "x");
}

}  // namespace
}  // namespace lib::http
