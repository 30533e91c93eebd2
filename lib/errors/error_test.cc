/*
 * Checks failure chains and `Result<T>` through their public calls: wrapping, formatting, finding
 * a cause by type and by identity, and the empty cases. Most tests share the sentinel `kNoRows`,
 * wrap it or format it into a new Error, then look for it again with `Is()`.
 */
#include "lib/errors/error.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/errors/result.h"

namespace lib::errors {
namespace {

// A structured failure as the database layer makes them.
class StateFailure : public Failure {
 public:
  explicit StateFailure(std::string state) : state_(std::move(state)) {}
  std::string Message() const override { return "server error " + state_; }
  const std::string& state() const { return state_; }

 private:
  std::string state_;
};

// Copies of this value share one failure pointer, which is what `Is()` compares, so it stays
// recognizable however deeply it is wrapped.
const Error kNoRows = New("no rows in result set");

TEST(ErrorTest, EmptyIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Message(), "");
  EXPECT_EQ(err.As<StateFailure>(), nullptr);
  EXPECT_TRUE(err.Is(Error()));
  EXPECT_FALSE(err.Is(kNoRows));
  // Wrapping an empty Error stays empty, so a caller can wrap a call's outcome without testing it
  // first.
  EXPECT_TRUE(Wrap(Error(), "reading").ok());
}

TEST(ErrorTest, WrapPutsTextBeforeCause) {
  const Error err = Wrap(Wrap(kNoRows, "find record"), "get");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "get: find record: no rows in result set");
  EXPECT_TRUE(err.Is(kNoRows));
  EXPECT_FALSE(err.Is(New("no rows in result set"))) << "sentinels compare by identity, not text";
  EXPECT_FALSE(err.Is(Error()));
}

TEST(ErrorTest, ErrorfKeepsErrorArgumentAsCause) {
  const Error cause = Error::Make<StateFailure>("40001");
  const Error err = Errorf("tenant %s: %w", "acme", Wrap(cause, "commit"));
  EXPECT_EQ(err.Message(), "tenant acme: commit: server error 40001");
  const StateFailure* state = err.As<StateFailure>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->state(), "40001");

  EXPECT_TRUE(Errorf("lookup: %w", kNoRows).Is(kNoRows));
  // The cause is picked by argument type and not by verb, so %v attaches it just as %w does.
  EXPECT_TRUE(Errorf("lookup %d: %v", 3, kNoRows).Is(kNoRows));

  const Error plain = Errorf("bad value %q", "x");
  EXPECT_EQ(plain.Message(), R"(bad value "x")");
  // Without an Error argument the stored cause is empty, and `Unwrap()` gives nullptr for it, not
  // a pointer to an empty Error.
  EXPECT_EQ(plain.Unwrap(), nullptr);
  EXPECT_EQ(plain.As<StateFailure>(), nullptr);
}

TEST(ErrorTest, FormatsAsMessage) {
  EXPECT_EQ(lib::format::Sprintf("%v|%q|%T", kNoRows, kNoRows, kNoRows),
            R"(no rows in result set|"no rows in result set"|error)");
  EXPECT_EQ(lib::format::Sprintf("%v", Error()), "<nil>");
}

Result<int> Parse(bool fail) {
  if (fail) return Errorf("parse: %w", kNoRows);
  return 7;
}

TEST(ResultTest, ValueOrError) {
  const Result<int> good = Parse(false);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());

  const Result<int> bad = Parse(true);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse: no rows in result set");
  EXPECT_TRUE(bad.error().Is(kNoRows));
}

TEST(ResultTest, StringFromCharPointer) {
  const char* text = "abc";
  // A char pointer reaches std::string through the constructor template; the plain value
  // constructor would need two user-defined conversions here.
  Result<std::string> r = text;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "abc");
  Result<std::string> literal = "de";
  EXPECT_EQ(literal->size(), 2u);
  EXPECT_EQ(std::move(literal).value(), "de");
}

TEST(ResultDeathTest, EmptyErrorNeverReadsAsSuccess) {
  // With asserts on, the block must die with this text. With NDEBUG the macro just runs the block,
  // so the inner expectations then check the substitute failure.
  EXPECT_DEBUG_DEATH(
      {
        Result<int> r{Error()};
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error().ok());
      },
      "empty Error");
}

}  // namespace
}  // namespace lib::errors
