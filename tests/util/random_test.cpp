/*
 * Checks randomHex: an argument of 16 gives 32 lowercase hex digits, 100 calls give 100 distinct
 * strings, and zero gives an empty string.
 */
#include "util/random.h"

#include <gtest/gtest.h>

#include <set>

namespace zz::util {
namespace {

TEST(RandomHex, LowerHexOfTheAskedLengthAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = randomHex(16);
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(randomHex(0), "");
}

}  // namespace
}  // namespace zz::util
