/*
 * Checks that wrapping keeps errors recognisable: by identity for fixed errors and by type for
 * details, through formatting and joining. The last part covers Result, which carries either a
 * value or one of these errors.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace zarnu::base {
namespace {

const Error ErrTest("the test sentinel");

// Details need no base class or registration; the type itself is the key for Find.
struct HTTPStatus {
  int code;
};

TEST(Error, SentinelRecognisedBehindWrapping) {
  Error wrapped = Errorf("loading {}: {}", "x", ErrTest);
  // Two levels of wrapping, so the search has to go past the direct cause.
  Error twice = Errorf("outer: {}", wrapped);
  EXPECT_EQ(twice.message(), "outer: loading x: the test sentinel");
  EXPECT_TRUE(twice.Is(ErrTest));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(twice.Is(ErrNotExist));
  // Same text is not the same error.
  EXPECT_FALSE(Error("the test sentinel").Is(ErrTest));
}

TEST(Error, DetailsFoundBehindWrapping) {
  Error e = Error("status 404").With(HTTPStatus{404});
  Error outer = Errorf("getting zone: {}", e);
  ASSERT_NE(outer.Find<HTTPStatus>(), nullptr);
  EXPECT_EQ(outer.Find<HTTPStatus>()->code, 404);
  // A detail of another type in the chain must not be returned.
  EXPECT_EQ(outer.Find<Errno>(), nullptr);
  EXPECT_EQ(e.message(), "status 404");
}

TEST(Error, JoinKeepsEveryCause) {
  // Nothing but absent errors gives no error at all, rather than one with an empty message.
  EXPECT_FALSE(Join({std::nullopt, std::nullopt}).has_value());
  // The absent entry leaves no blank line in the message, and the sentinel sits below the second
  // cause, not directly under the joined error.
  auto j = Join({Error("first"), std::nullopt, Errorf("second: {}", ErrTest)});
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->message(), "first\nsecond: the test sentinel");
  EXPECT_TRUE(j->Is(ErrTest));
}

TEST(Error, ErrnoErrors) {
  Error e = ErrnoError("open", "/nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: No such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist));
  ASSERT_NE(e.Find<Errno>(), nullptr);
  EXPECT_EQ(e.Find<Errno>()->code, ENOENT);
}

// Shows both implicit conversions to Result, from an Error and from a plain value.
Result<int> half(int v) {
  if (v % 2 != 0) return Errorf("{} is odd", v);
  return v / 2;
}

TEST(Result, ValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "3 is odd");
  // A string literal converts straight to a Result of std::string.
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
  Result<void> v = Ok();
  EXPECT_TRUE(v.ok());
  Result<void> f = Error("x");
  EXPECT_EQ(f.error().message(), "x");
}

}  // namespace
}  // namespace zarnu::base
