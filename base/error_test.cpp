/*
 * Runs a named error through the propagation macros, then through the errno mapping, to show that
 * each wrap grows the message from the front while the identity survives.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace zvt::base {
namespace {

constexpr ErrorId ErrRefusedForTest{"refused"};

Result<int> inner(bool fail) {
  if (fail) return Fail(ErrRefusedForTest, "refused");
  return 7;
}

Result<int> outer(bool fail) {
  // On failure the macro itself returns from outer, so the addition below sees only a real value:
  // 7 becomes 8.
  int v = ZVT_TRY_WRAP(inner(fail), "register");
  return v + 1;
}

Status outer_void(bool fail) {
  // Only the error crosses into Status; on success the 7 is dropped.
  ZVT_TRYV(inner(fail));
  return Ok();
}

TEST(Error, WrapKeepsIdentityAndChain) {
  auto r = outer(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "register: refused");
  EXPECT_TRUE(r.error().is(ErrRefusedForTest));
  EXPECT_FALSE(r.error().is(ErrCanceled));
  EXPECT_EQ(r.error().wrap("dial").message(), "dial: register: refused");
  EXPECT_EQ(*outer(false), 8);
  EXPECT_FALSE(outer_void(true));
  EXPECT_TRUE(outer_void(false));
}

TEST(Error, Errno) {
  Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  EXPECT_TRUE(e.is(ErrNotExist));
  // A full disk stays recognisable through the wrapping of its callers.
  Error full = ErrnoError("write x.part", ENOSPC).wrap("mirror");
  EXPECT_TRUE(full.is(ErrNoSpace));
  EXPECT_FALSE(full.is(ErrNotExist));
  EXPECT_FALSE(e.is(ErrNoSpace));
}

}  // namespace
}  // namespace zvt::base
