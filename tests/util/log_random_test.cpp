/*
 * Checks that logLine writes each text as one whole line with a local date-time prefix, also under
 * concurrent use. Standard error is captured through a pipe for this. Also checks the length,
 * alphabet and freshness of randomHex output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "util/log.h"
#include "util/random.h"

namespace zz::util {
namespace {

// Runs body with standard error redirected into a pipe and returns what
// was written.
template <class F>
std::string captureStderr(F body) {
  // The original stderr is saved with dup, and the pipe's write end is put in its place. The
  // separate copy of the write end is then closed, so fd 2 becomes the only writer.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string got;
  // The reader drains the pipe while body runs, so writes never block once the pipe buffer fills;
  // the concurrent test writes far more than one buffer holds.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The join must come after stderr is restored, because that restore closes the last write end
  // and lets read return 0.
  reader.join();
  ::close(fds[0]);
  return got;
}

TEST(LogLine, PrefixesLocalDateAndTimeAndEndsTheLine) {
  const std::string got = captureStderr([] {
    logLine("mcp 0123abcd run_command (12ms) isError=false");
    logLine("already ended\n");
  });
  // The prefix is a 20-character "YYYY/MM/DD HH:MM:SS " stamp, and the text must end in exactly
  // one newline.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  std::istringstream in(got);
  std::string l;
  std::vector<std::string> texts;
  std::smatch m;
  while (std::getline(in, l)) {
    // getline drops the newline, so it is added back for the regex to require it. A text that
    // already ended in a newline would show up here as an extra empty line, and that line would
    // fail the match.
    l += '\n';
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    texts.push_back(m[1]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"mcp 0123abcd run_command (12ms) isError=false", "already ended"}));
}

TEST(LogLine, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string got = captureStderr([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        const std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logLine(body);
      });
    }
    for (auto& th : ts) th.join();
  });
  std::istringstream in(got);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ++count;
    // Each line is the 20-character stamp plus the 300-byte body, so any interleaving changes
    // either the length or the characters.
    ASSERT_EQ(l.size(), 20u + 300u);
    EXPECT_EQ(l.find_first_not_of(l[20], 20), std::string::npos) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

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
