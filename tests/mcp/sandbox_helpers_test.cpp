// Pure helpers of the sandbox tools: time limits, message formats and the
// code file names of run_code.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "mcp/sandbox_tools.h"

namespace zz::mcp {
namespace {

// Zero and any negative value mean the default of 120, and values above 3600 are capped; the INT64
// extremes check that no arithmetic overflows.
TEST(ClampTimeout, DefaultsAndBounds) {
  struct Case {
    std::int64_t in, out;
  };
  const Case cases[] = {
      {INT64_MIN, 120}, {-1, 120}, {0, 120}, {1, 1}, {120, 120}, {3599, 3599}, {3600, 3600}, {3601, 3600},
      {INT64_MAX, 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(clampTimeout(c.in), c.out) << c.in;
}

// Only %d, %s and %v take the next value and %% gives one %. Other sequences, a lone trailing %
// and placeholders left without a value stay as written.
TEST(Fill, PlacesValuesInOrderAndLeavesTheirPercentSignsAlone) {
  struct Case {
    const char* format;
    std::vector<std::string_view> values;
    const char* out;
  };
  const Case cases[] = {
      {"Wrote %d bytes to %s.", {"5", "/a"}, "Wrote 5 bytes to /a."},
      {"%s", {"100%s %d"}, "100%s %d"},
      {"%v ms, 50%%", {"850"}, "850 ms, 50%"},
      {"%x %s", {"a"}, "%x a"},
      {"trailing %", {}, "trailing %"},
      {"%s and %s", {"one"}, "one and %s"},
  };
  for (const Case& c : cases) {
    std::string got;
    // fill is called with a braced list, so each table row is spread by its size; no row holds
    // more than two values.
    switch (c.values.size()) {
      case 0: got = fill(c.format, {}); break;
      case 1: got = fill(c.format, {c.values[0]}); break;
      default: got = fill(c.format, {c.values[0], c.values[1]}); break;
    }
    EXPECT_EQ(got, c.out) << c.format;
  }
}

// A reading at or below the last number issued gets that number plus one, across extensions. So t,
// t again and t - 5 give t, t + 1 and t + 2.
TEST(CodeFileName, SameClockReadingGivesDistinctNames) {
  // Above every reading the other tests use, so the first name is the
  // reading itself whatever ran before.
  const std::int64_t t = 9000000000000000000;
  std::string first = codeFileName("sh", t);
  std::string second = codeFileName("sh", t);
  std::string earlier = codeFileName("py", t - 5);
  EXPECT_EQ(first, "/tmp/qel_code_9000000000000000000.sh");
  EXPECT_EQ(second, "/tmp/qel_code_9000000000000000001.sh");
  EXPECT_EQ(earlier, "/tmp/qel_code_9000000000000000002.py");
}

// The counter may already stand above t after the other test, so only the shape and distinctness
// of the 2000 names are checked.
TEST(CodeFileName, ParallelCallersWithOneClockReadingNeverCollide) {
  const std::int64_t t = 4302444800000000000;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int n = 0; n < kEach; ++n) names[k].push_back(codeFileName("js", t));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& list : names) {
    for (auto& name : list) {
      EXPECT_TRUE(std::regex_match(name, std::regex("/tmp/qel_code_[0-9]+\\.js"))) << name;
      all.insert(name);
    }
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace zz::mcp
