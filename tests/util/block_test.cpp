#include "util/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace zz::util {
namespace {

void fill(Block& b) {
  for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<char>(i * 7 + i / 4096);
}

bool keeps(const Block& b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (b.data()[i] != static_cast<char>(i * 7 + i / 4096)) return false;
  return true;
}

// Small blocks come from malloc and large ones are mapped on their own, so
// a resize may stay on one side, cross over, or move mapped pages.
TEST(Block, ResizeKeepsTheBytesItHoldsOnEitherSideOfTheLargeSize) {
  constexpr std::size_t kLarge = kLargeBlock;
  struct Case {
    std::size_t from, to;
  };
  const Case cases[] = {
      {1000, 5000},                  // malloc to malloc
      {kLarge - 1, kLarge},          // malloc to mapped
      {kLarge, 4 * kLarge + 12345},  // mapped to mapped, growing
      {8 * kLarge, kLarge + 1},      // mapped to mapped, shrinking
      {3 * kLarge, kLarge - 1},      // mapped to malloc
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    Block b(c.from);
    fill(b);
    b.resize(c.to);
    ASSERT_EQ(b.size(), c.to);
    EXPECT_TRUE(keeps(b, std::min(c.from, c.to)));
    b.data()[c.to - 1] = 1;  // the whole new size is writable
  }
}

TEST(Block, MovingHandsOverTheBytesAndLeavesTheSourceEmpty) {
  Block a(3 * kLargeBlock);
  fill(a);
  char* bytes = a.data();
  Block b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), bytes);
  EXPECT_TRUE(keeps(b, b.size()));
  Block c(10);
  c = std::move(b);
  EXPECT_EQ(c.data(), bytes);
  EXPECT_EQ(c.size(), 3 * kLargeBlock);
}

}  // namespace
}  // namespace zz::util
