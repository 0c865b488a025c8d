// Reading a job's log for the model: recognised test summaries, error lines
// with context, the end of the log within the budget, masked secrets.
#include <gtest/gtest.h>

#include "logdigest.h"
#include "sha256.h"

namespace zz::local {
namespace {

// Each summary line, set among noise lines, gives exactly one result. pytest counts errors as
// failures, so 1 failed and 1 error give 2, and cargo counts ignored as skipped.
TEST(TestResults, SummaryLinesOfEachFramework) {
  struct Case {
    const char* line;
    const char* framework;
    std::int64_t passed, failed, skipped;
  };
  const Case cases[] = {
      {"=================== 3 passed, 1 failed, 2 skipped in 0.12s ===================", "pytest", 3, 1, 2},
      {"============ 1 failed, 1 error in 1.02s ============", "pytest", 0, 2, 0},
      {"test result: ok. 12 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out", "cargo test", 12, 0, 1},
      {"test result: FAILED. 2 passed; 3 failed; 0 ignored", "cargo test", 2, 3, 0},
      {"Tests:       1 failed, 4 passed, 5 total", "jest", 4, 1, 0},
      {"      Tests  2 failed | 7 passed (9)", "vitest", 7, 2, 0},
  };
  for (const auto& c : cases) {
    json::Array r = findTestResults(std::string("noise\n") + c.line + "\nmore\n");
    ASSERT_EQ(r.size(), 1u) << c.line;
    const auto& o = r[0].as_object();
    EXPECT_EQ(o.at("framework").as_string(), c.framework) << c.line;
    EXPECT_EQ(o.at("passed").as_int64(), c.passed) << c.line;
    EXPECT_EQ(o.at("failed").as_int64(), c.failed) << c.line;
    EXPECT_EQ(o.at("skipped").as_int64(), c.skipped) << c.line;
  }
}

TEST(TestResults, GoTestCountsPackages) {
  // go test has no summary line, so packages are counted: both ok lines, the cached one included,
  // pass, and the FAIL line fails.
  json::Array r = findTestResults("ok  \texample.com/a\t0.01s\nFAIL\texample.com/b\t0.20s\nok  \texample.com/c\t(cached)\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].at("framework").as_string(), "go test");
  EXPECT_EQ(r[0].at("passed").as_int64(), 2);
  EXPECT_EQ(r[0].at("failed").as_int64(), 1);
  // Lines that only contain ok, without the package layout, give no result.
  EXPECT_TRUE(findTestResults("all fine\nok then\n").empty());
}

TEST(Digest, ModesStayWithinTheBudget) {
  std::string log;
  for (int i = 1; i <= 2000; ++i) log += "line " + std::to_string(i) + " of ordinary output\n";
  log.insert(log.find("line 1000 "), "Traceback (most recent call last):\nValueError: bad input\n");
  for (const char* mode : {"summary", "errors", "tail"}) {
    LogDigest d = digestLog(log, mode, 1000);
    EXPECT_LE(d.text.size(), 1000u) << mode;
  }
  std::string tail = digestLog(log, "tail", 1000).text;
  EXPECT_EQ(tail.rfind("line ", 0), 0u) << "the tail starts at a whole line";
  // 29 is the length of the last line, newline included.
  EXPECT_EQ(tail.substr(tail.size() - 29), "line 2000 of ordinary output\n");
  std::string errors = digestLog(log, "errors", 6000).text;
  // Errors mode numbers each line by its place in the log and keeps two lines of context on each
  // side: 998 and 999 before, 1002 and 1003 after.
  EXPECT_EQ(errors,
            "998: line 998 of ordinary output\n999: line 999 of ordinary output\n1000: Traceback (most recent call "
            "last):\n1001: ValueError: bad input\n1002: line 1000 of ordinary output\n1003: line 1001 of ordinary "
            "output\n");
  std::string summary = digestLog(log, "summary", 1000).text;
  // Summary mode keeps the error line and still ends with the log's last line.
  EXPECT_NE(summary.find("ValueError: bad input"), std::string::npos);
  EXPECT_EQ(summary.substr(summary.size() - 29), "line 2000 of ordinary output\n");
  // A short log is shown whole.
  EXPECT_EQ(digestLog("a\nb\n", "summary", 6000).text, "a\nb\n");
}

TEST(Masking, EveryOccurrenceOfEachValue) {
  EXPECT_EQ(maskSecrets("key=abc123 again abc123", {"abc123"}), "key=*** again ***");
  // token-long is masked whole, not as *** followed by -long.
  EXPECT_EQ(maskSecrets("token-long and token", {"token-long", "token"}), "*** and ***");
  // An empty value masks nothing.
  EXPECT_EQ(maskSecrets("nothing", {""}), "nothing");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the padding needs a second block.
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes runs the input through many blocks.
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace zz::local
