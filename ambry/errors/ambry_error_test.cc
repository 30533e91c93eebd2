/*
 * Pins down the codes, texts and statuses that clients see, and the difference between matching by
 * code and matching by identity. The table tests push each row through the same lookups that the
 * error writers use. The remaining tests set a predefined value against look-alikes (wrapped,
 * plain, or newly made with the same code) to show which helper accepts which.
 */
#include "ambry/errors/ambry_error.h"

#include <gtest/gtest.h>

#include "lib/context/context.h"

namespace ambry::errors {
namespace {

// One expected row; value points to the predefined error itself.
struct Predefined {
  const lib::Error* value;
  const char* code;
  const char* message;
  int status;
};

// A changed code or text in a predefined value fails here, as does a changed table entry behind
// it. ErrNoKeys and ErrServer expect 500 because their codes are not in the status table.
TEST(AmbryErrorTest, PredefinedValuesAndTheirStatus) {
  const Predefined cases[] = {
      {&ErrClientClosed, "ClientClosed", "Client closed", 499},
      {&ErrExceededReadIOLimit, "ExceededReadIOLimit", "read I/O limit exceeded for tenant", 429},
      {&ErrExceededStorageQuota, "ExceededStorageQuota", "storage limit exceeded for tenant", 507},
      {&ErrExceededCollectionStorageQuota, "ExceededCollectionStorageQuota",
       "collection storage limit exceeded for tenant", 507},
      {&ErrExceededWriteIOLimit, "ExceededWriteIOLimit", "write I/O limit exceeded for tenant", 429},
      {&ErrExceededQueryLimit, "ExceededQueryLimit", "exceeded query limit", 429},
      {&ErrExceededProgramLimit, "ExceededProgramLimit", "postgresql limit exceeded", 400},
      {&ErrExceededMaxBatchSizeLimit, "ExceededMaxBatchSizeLimit", "max size per batch result exceeded", 400},
      {&ErrKeyConflict, "KeyConflict", "key already exists", 409},
      {&ErrNoKeys, "NoKeys", "insert/update did not return any matching row keys", 500},
      {&ErrNoSuchCollection, "NoSuchCollection", "collection not found", 404},
      {&ErrNoSuchBucket, "NoSuchBucket", "bucket not found", 404},
      {&ErrNoSuchChunk, "NoSuchChunk", "chunk not found", 404},
      {&ErrNotFound, "NotFound", "not found", 404},
      {&ErrNotAuthorized, "NotAuthorized", "not authorized", 403},
      {&ErrObjectNotFound, "NotFound", "Could not find object", 404},
      {&ErrResourceConflict, "ResourceAlreadyExists", "resource already exists", 409},
      {&ErrServer, "ServerError", "internal server error", 500},
      {&ErrServerUnavailable, "ServerUnavailable", "server unvailable", 503},
      {&ErrPreconditionFailed, "PreconditionFailed", "no match found for specified version", 412},
      {&ErrDbObjectNotFound, "NotFound", "specified database object not found", 404},
  };
  for (const Predefined& c : cases) {
    SCOPED_TRACE(c.message);
    const AmbryError* e = AsAmbryError(*c.value);
    // ASSERT leaves the test at once, so the dereferences below never see null.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code().String(), c.code);
    EXPECT_EQ(e->Message(), c.message);
    // The text must be the same whether read from the AmbryError or through the generic error.
    EXPECT_EQ(c.value->Message(), c.message);
    EXPECT_EQ(toHTTPCode(e->Code()), c.status);
  }
}

// Samples codes that mostly have no predefined value, then codes that must miss the table. Lookup
// is exact, so "notfound" gets 500 although "NotFound" gives 404.
TEST(AmbryErrorTest, StatusTable) {
  const std::pair<const char*, int> cases[] = {
      {"InvalidKey", 400},
      {"ReservedFieldNotAllowed", 400},
      {"InvalidBatchSize", 400},
      {"InvalidMaxRowsPerQuery", 400},
      {"InvalidMaxSizePerResultMb", 400},
      {"InvalidMaxSizePerBatchResultMb", 400},
      {"MethodNotAllowed", 405},
      {"NotAcceptable", 406},
      {"KeyMismatch", 409},
      {"UnsupportedMediaType", 415},
      {"UnprocessableEntity", 422},
      {"DisallowedQueryParameters", 422},
      {"NoSuchKey", 404},
      // Unknown and case-different codes answer 500.
      {"notfound", 500},
      {"ServerError", 500},
      {"", 500},
      {"Whatever", 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(toHTTPCode(code), status) << code;
}

// Formatting runs even with no arguments, so a literal percent sign must be written "%%". %q adds
// the double quotes around a.b.
TEST(AmbryErrorTest, NewAppliesTheFormatAlsoWithoutArguments) {
  EXPECT_EQ(New("InvalidQuery", "100%% sure").Message(), "100% sure");
  EXPECT_EQ(New("InvalidQuery", "bad field %q at %d", "a.b", 3).Message(), "bad field \"a.b\" at 3");
  EXPECT_TRUE(HasCode(New("InvalidQuery", "x"), "InvalidQuery"));
}

// The wrapped error holds ErrNotFound as its cause and the plain one has "NotFound" as its text,
// yet neither is itself an AmbryError, so both give false.
TEST(AmbryErrorTest, HasCodeLooksAtTheFailureItselfOnly) {
  const lib::Error wrapped = lib::errors::Wrap(ErrNotFound, "reading");
  const lib::Error plain = lib::errors::New("NotFound");
  EXPECT_TRUE(HasCode(ErrNotFound, "NotFound"));
  EXPECT_FALSE(HasCode(ErrNotFound, "notFound"));
  EXPECT_FALSE(HasCode(wrapped, "NotFound"));
  EXPECT_FALSE(HasCode(plain, "NotFound"));
  EXPECT_FALSE(HasCode(lib::Error(), "NotFound"));
  EXPECT_TRUE(HasAny(ErrKeyConflict, {"NotFound", "KeyConflict"}));
  EXPECT_FALSE(HasAny(ErrKeyConflict, {"NotFound", "ServerError"}));
  // An empty error matches no code, so callers need not test for success first.
  EXPECT_FALSE(HasAny(lib::Error(), {"NotFound"}));
}

// The same text in a new error, or the real deadline failure inside a wrapper, must give false;
// cancellation is a different failure.
TEST(AmbryErrorTest, IsDeadlineExceededByIdentity) {
  EXPECT_TRUE(IsDeadlineExceeded(lib::DeadlineExceeded()));
  EXPECT_FALSE(IsDeadlineExceeded(lib::errors::Wrap(lib::DeadlineExceeded(), "query")));
  EXPECT_FALSE(IsDeadlineExceeded(lib::Canceled()));
  EXPECT_FALSE(IsDeadlineExceeded(lib::errors::New("context deadline exceeded")));
  EXPECT_FALSE(IsDeadlineExceeded(lib::Error()));
}

TEST(AmbryErrorTest, ConvertNotAuthorizedOnlyForThePredefinedValue) {
  EXPECT_TRUE(ConvertNotAuthorized(ErrNotAuthorized).Is(ErrNotFound));
  // Same code and text as the predefined value but another failure object, so it passes through
  // unchanged and still maps to 403.
  const lib::Error made = New("NotAuthorized", "not authorized");
  const lib::Error kept = ConvertNotAuthorized(made);
  EXPECT_TRUE(kept.Is(made));
  EXPECT_EQ(toHTTPCode(AsAmbryError(kept)->Code()), 403);
  // No error in, no error out: success must not turn into ErrNotFound.
  EXPECT_TRUE(ConvertNotAuthorized(lib::Error()).ok());
  EXPECT_TRUE(ConvertNotAuthorized(ErrServer).Is(ErrServer));
}

// These three share the code "NotFound", so HasCode cannot tell them apart, but Is can. Unlike
// HasCode, Is also finds the value inside a wrapper.
TEST(AmbryErrorTest, PredefinedValuesAreDistinctByIdentity) {
  EXPECT_FALSE(ErrObjectNotFound.Is(ErrNotFound));
  EXPECT_FALSE(ErrDbObjectNotFound.Is(ErrNotFound));
  EXPECT_TRUE(lib::errors::Wrap(ErrNotFound, "x").Is(ErrNotFound));
}

}  // namespace
}  // namespace ambry::errors
