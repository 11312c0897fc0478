/*
 * Checks that Errorf keeps an Error argument as a wrapped cause through several layers, while
 * formatting only its text does not. It also checks that Join separates members with ';' and skips
 * nil ones, and that QEL_TRY returns the first failing result of a chain.
 */
#include "pkg/common/error.hpp"

#include <gtest/gtest.h>

#include "pkg/common/result.hpp"

namespace qel::common {
namespace {

const Error kSentinel = Error::New("wrong stream header");

TEST(Error, WrapKeepsIdentityThroughChain) {
  Error inner = Errorf("{}: unsupported protocol version: 0x{:x}", kSentinel, 3);
  Error outer = Errorf("failed to serialize: {}", inner);
  EXPECT_EQ(outer.Text(), "failed to serialize: wrong stream header: unsupported protocol version: 0x3");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(inner.Is(kSentinel));
  EXPECT_FALSE(Error::New("wrong stream header").Is(kSentinel)) << "same text is not the same error";
  EXPECT_FALSE(Errorf("text only {}", kSentinel.Text()).Is(kSentinel)) << "%v does not wrap";
}

TEST(Error, JoinUsesSemicolonAndKeepsMembers) {
  Error a = Error::New("a failed"), b = Errorf("b: {}", kSentinel);
  // The nil member adds neither text nor a separator.
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a failed;b: wrong stream header");
  EXPECT_TRUE(j.Is(kSentinel));
  EXPECT_TRUE(j.Is(a));
  // Joining only nil errors gives nil.
  EXPECT_TRUE(Error::Join({Error(), Error()}).IsNil());
}

Result<int> Half(int v) {
  if (v % 2) return Failf("odd value {}", v);
  return v / 2;
}
// For Quarter(6), Half(6) gives 3, then Half(3) fails with "odd value 3", which QEL_TRY returns at
// once.
Result<int> Quarter(int v) {
  int h = QEL_TRY(Half(v));
  return QEL_TRY(Half(h));
}

TEST(Result, TryPropagatesFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "odd value 3");
}

}  // namespace
}  // namespace qel::common
