// Commands in a sandbox: what exec reports, its time limit and its output
// cap.
#include <gtest/gtest.h>

#include "local/local_service.h"
#include "util/utf8.h"

namespace zz::test {
namespace {

class Exec : public LocalServiceSuite {
 protected:
  static void SetUpTestSuite() {
    LocalServiceSuite::SetUpTestSuite();
    sb_ = new TestSandbox(*svc_);
  }
  static void TearDownTestSuite() {
    delete sb_;
    LocalServiceSuite::TearDownTestSuite();
  }
  static inline TestSandbox* sb_ = nullptr;
};

struct ExecCase {
  const char* name;
  std::string cmd;
  bj::object extra;
  std::string out;
  std::string err;
  int exitCode;
};

TEST_F(Exec, RunsUnderShWithEnvCwdAndStdin) {
  const std::vector<ExecCase> cases = {
      {"both streams and the status", "echo out; echo err >&2; exit 3", {}, "out\n", "err\n", 3},
      {"shell syntax", "for i in 1 2; do printf $i; done | tr 12 ab", {}, "ab", "", 0},
      {"runs as root in /root by default", "id -u; pwd; echo $HOME", {}, "0\n/root\n/root\n", "", 0},
      {"env adds and replaces", "echo $GREETING $HOME", {{"env", bj::object{{"GREETING", "hi"}, {"HOME", "/tmp"}}}},
       "hi /tmp\n", "", 0},
      {"cwd", "pwd", {{"cwd", "/home/user"}}, "/home/user\n", "", 0},
      {"relative cwd is under /root", "pwd", {{"cwd", "."}}, "/root\n", "", 0},
      {"stdin", "tr a-z A-Z", {{"stdin", "shout\n"}}, "SHOUT\n", "", 0},
      {"empty stdin is given", "wc -c", {{"stdin", ""}}, "0\n", "", 0},
      {"no stdin reads nothing", "cat; echo done", {}, "done\n", "", 0},
      {"signal death", "kill -TERM $$", {}, "", "", 143},
      {"missing program", "no-such-program-here", {}, "", "/bin/sh: 1: no-such-program-here: not found\n", 127},
      {"hostname of its own", "hostname", {}, "sandbox\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sb_->exec(c.cmd, c.extra);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(str(r.body, "stdout"), c.out);
    EXPECT_EQ(str(r.body, "stderr"), c.err);
    EXPECT_EQ(r.body.at("exit_code").as_int64(), c.exitCode);
    EXPECT_FALSE(r.body.at("timed_out").as_bool());
    EXPECT_FALSE(r.body.at("truncated").as_bool());
    EXPECT_GE(r.body.at("duration_ms").as_int64(), 0);
  }
}

// The time limit kills the whole process group, children included, and
// the reply says so.
TEST_F(Exec, TimeLimitKillsTheProcessGroup) {
  // Long enough for the shell to start and print even on a loaded machine
  // under a sanitizer; far shorter than the sleeps.
  auto r = sb_->exec("sleep 31.5 & echo started; sleep 32.5", {{"timeout_ms", 2000}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body.at("timed_out").as_bool());
  EXPECT_EQ(r.body.at("exit_code").as_int64(), 137);
  EXPECT_EQ(str(r.body, "stdout"), "started\n");
  std::string ps = sb_->stdoutOf("ps -eo args");
  EXPECT_EQ(ps.find("sleep 31.5"), std::string::npos) << ps;
  EXPECT_EQ(ps.find("sleep 32.5"), std::string::npos) << ps;
}

// A process left running in the background keeps the sandbox's output
// pipes open; the command still ends when the shell does.
TEST_F(Exec, BackgroundProcessDoesNotHoldTheReply) {
  auto r = sb_->exec("sleep 33.5 & echo bg", {{"timeout_ms", 20000}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body.at("timed_out").as_bool());
  EXPECT_EQ(str(r.body, "stdout"), "bg\n");
  // It keeps running after the reply, until the sandbox ends.
  EXPECT_NE(sb_->stdoutOf("ps -eo args").find("sleep 33.5"), std::string::npos);
  sb_->exec("pkill -f 'sleep 33.5'");
}

struct CapCase {
  const char* name;
  std::string cmd;
  std::int64_t maxOutput;
  std::size_t outLen;
  std::size_t errLen;
  bool truncated;
};

TEST_F(Exec, OutputIsCutAtMaxOutput) {
  const std::vector<CapCase> cases = {
      {"below the cap", "head -c 999 /dev/zero | tr '\\0' a", 1000, 999, 0, false},
      {"exactly the cap", "head -c 1000 /dev/zero | tr '\\0' a", 1000, 1000, 0, false},
      {"one byte over", "head -c 1001 /dev/zero | tr '\\0' a", 1000, 1000, 0, true},
      {"far over", "head -c 300000 /dev/zero | tr '\\0' a", 1000, 1000, 0, true},
      {"stderr is capped too", "head -c 5000 /dev/zero | tr '\\0' a >&2", 1000, 0, 1000, true},
      {"default cap is 1 MiB", "head -c 1048577 /dev/zero | tr '\\0' a", 0, 1048576, 0, true},
      // Two-byte characters: a cut inside one moves back to its start.
      {"no split character", "for i in $(seq 600); do printf 'é'; done", 1001, 1000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object extra;
    if (c.maxOutput) extra["max_output"] = c.maxOutput;
    auto r = sb_->exec(c.cmd, extra);
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(str(r.body, "stdout").size(), c.outLen);
    EXPECT_EQ(str(r.body, "stderr").size(), c.errLen);
    EXPECT_TRUE(util::validUtf8(str(r.body, "stdout")));
    EXPECT_EQ(r.body.at("truncated").as_bool(), c.truncated);
    EXPECT_EQ(r.body.at("exit_code").as_int64(), 0);
  }
}

TEST_F(Exec, CommandsOfOneSandboxShareItsFilesAndProcesses) {
  sb_->exec("echo shared > /tmp/note; sleep 34.5 >/dev/null 2>&1 &");
  EXPECT_EQ(sb_->stdoutOf("cat /tmp/note"), "shared\n");
  EXPECT_NE(sb_->stdoutOf("ps -eo args").find("sleep 34.5"), std::string::npos);
  sb_->exec("pkill -f 'sleep 34.5'");
}

}  // namespace
}  // namespace zz::test
