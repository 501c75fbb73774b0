#include "base/error.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

struct HttpDetail {
  int code;
};

TEST(Error, WrapReadsContextThenCause) {
  Error cause = Error::withDetail(HttpDetail{401}, "no autorizado");
  Error once = errorf("red: {}", cause);
  Error twice = errorf("configuración: {}", once);
  EXPECT_EQ(twice.message(), "configuración: red: no autorizado");
  ASSERT_NE(errorAs<HttpDetail>(twice), nullptr);
  EXPECT_EQ(errorAs<HttpDetail>(twice)->code, 401);
  EXPECT_EQ(errorAs<int>(twice), nullptr);
}

TEST(Error, IdentityNotText) {
  static const Error sentinel("");
  Error same = sentinel;
  Error other("");
  EXPECT_TRUE(errorIs(same, sentinel));
  EXPECT_FALSE(errorIs(other, sentinel));
  EXPECT_TRUE(errorIs(errorf("x: {}", sentinel), sentinel));
}

Result<int> half(int n) {
  if (n % 2) return errorf("{} es impar", n);
  return n / 2;
}

TEST(Result, ConvertsFromError) {
  EXPECT_EQ(*half(4), 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "3 es impar");
}

}  // namespace
}  // namespace kavo
