// The stdio side under strain, through the real binary: a host that closes
// our stdout, input that arrives in pieces, and ten thousand pipelined
// requests of which a thousand are long waits held by the service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/fake_service.h"
#include "support/mcp_process.h"

namespace zz::test {
namespace {

namespace bj = boost::json;

std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string pong(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The binary started with plain pipes we hold ourselves, so the test can
// close its stdout the way a host that goes away would.  SIGPIPE is left at
// its default in the child, as a host leaves it.
struct RawChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  // stdinFile: a descriptor to give the child as its input instead of a
  // pipe (then `in` stays closed).
  explicit RawChild(const std::string& url, int stdinFile = -1) {
    std::string bin = ZZ_BINARY;
    std::string pathVar = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string urlVar = "ZOROZAVODO_URL=" + url;
    std::string keyVar = "ZOROZAVODO_API_KEY=test-key";
    std::string mcp = "mcp";
    char* argv[] = {bin.data(), mcp.data(), nullptr};
    char* envp[] = {pathVar.data(), urlVar.data(), keyVar.data(), nullptr};
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = ::fork();
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(stdinFile >= 0 ? stdinFile : inPipe[0], 0);
      ::dup2(outPipe[1], 1);
      ::dup2(devNull, 2);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(devNull);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in = inPipe[1];
    if (stdinFile >= 0) {
      ::close(in);
      in = -1;
    }
    out = outPipe[0];
  }

  ~RawChild() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // One line from stdout (without its "\n"), read byte by byte so nothing
  // past it is consumed.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // The exit status (128+signal for a signal death), or -1 after the timeout.
  int waitExit(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST(StdioFaults, StdoutClosedByTheHostIsSurvivedUntilEndOfInput) {
  ::signal(SIGPIPE, SIG_IGN);  // our own writes to a gone child must not kill the test
  FakeService fake;
  fake.on("GET", "/v1/budget", 200, R"({"spent":1})");
  RawChild child(fake.url());
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(writeAll(child.in, ping("1") + "\n"));
  EXPECT_EQ(child.readLine(), pong("1"));

  ::close(child.out);
  child.out = -1;
  // Responses now have nowhere to go; the calls behind them still run.
  std::string more;
  for (int i = 2; i <= 20; ++i) {
    more += ping(std::to_string(i)) + "\n";
    more += R"({"jsonrpc":"2.0","id":"b)" + std::to_string(i) +
            R"(","method":"tools/call","params":{"name":"get_budget","arguments":{}}})" + "\n";
  }
  ASSERT_TRUE(writeAll(child.in, more));
  EXPECT_TRUE(fake.waitForRequests(19, std::chrono::seconds(120)));
  ::close(child.in);
  child.in = -1;
  EXPECT_EQ(child.waitExit(std::chrono::seconds(120)), 0);
}

TEST(StdioFaults, InputInFragmentsIsReadAsWholeLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one after another
    std::vector<std::string> answers;  // in order
  };
  const std::string a = ping("1"), b = ping("\"two\"");
  const std::vector<Case> cases = {
      {"a line cut in the middle of a key", {a.substr(0, 17), a.substr(17) + "\n"}, {pong("1")}},
      {"one byte at a time", {}, {pong("1")}},
      {"carriage return and line feed apart", {a + "\r", "\n" + b + "\r", "\n"}, {pong("1"), pong("\"two\"")}},
      {"two lines joined across pieces", {a + "\n" + b.substr(0, 5), b.substr(5) + "\n"}, {pong("1"), pong("\"two\"")}},
      {"a last line without a line feed", {a + "\n", b}, {pong("1"), pong("\"two\"")}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pieces.empty()) {
      for (char ch : a + "\n") c.pieces.push_back(std::string(1, ch));
    }
    McpProcess mcp({"mcp"}, {{"ZOROZAVODO_URL", "http://127.0.0.1:9"}, {"ZOROZAVODO_API_KEY", "k"}});
    // After a piece that completes lines, their answers are awaited, so the
    // next piece reaches a reader that has already consumed the last one.
    std::size_t complete = 0;
    for (const std::string& piece : c.pieces) {
      mcp.write(piece);
      for (char ch : piece) complete += ch == '\n';
      EXPECT_TRUE(mcp.waitForLines(complete, std::chrono::seconds(60)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    mcp.closeStdin();
    EXPECT_EQ(mcp.waitExit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(mcp.lines(), c.answers);
  }
}

// The service holds every wait until the test lets go (or a generous
// deadline passes, so a fault cannot hang the suite); it names the job it
// was asked about, so each answer can be matched to its request.
class HeldWaits {
 public:
  explicit HeldWaits(FakeService& fake) : s_(std::make_shared<State>()) {
    // The route keeps the state alive: a handler still waking up after a
    // failed test must not touch a freed lock.
    fake.on("POST", "/v1/jobs/wait", [s = s_](const RecordedRequest& r) {
      {
        std::unique_lock<std::mutex> lock(s->mu);
        ++s->held;
        s->cv.notify_all();
        s->cv.wait_for(lock, std::chrono::minutes(10), [&] { return s->released; });
      }
      boost::system::error_code ec;
      bj::value req = bj::parse(r.body, ec);
      FakeReply reply;
      const bj::value* job = ec ? nullptr : req.find_pointer("/job_ids/0", ec);
      reply.body = R"({"done":true,"job":)" + (job ? bj::serialize(*job) : std::string("null")) + "}";
      return reply;
    });
  }
  ~HeldWaits() { release(); }

  bool waitHeld(std::size_t n, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->held >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t held = 0;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

// Input from a regular file cannot be waited on the way a pipe can; its
// lines are read on all the same while an earlier one is held, and the end
// of the file ends the program once every line is answered.
TEST(StdioFaults, InputFromARegularFileIsReadWhileAnEarlierLineIsHeld) {
  FakeService fake;
  HeldWaits waits(fake);
  char path[] = "/tmp/zz-stdin-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::unlink(path);
  const std::string text =
      R"({"jsonrpc":"2.0","id":"held","method":"tools/call","params":{"name":"wait_jobs","arguments":{"job_ids":["j"],"timeout_s":60}}})"
      "\n\n" + ping("1") + "\n" + ping("2") + "\n";
  ASSERT_TRUE(writeAll(fd, text));
  ::lseek(fd, 0, SEEK_SET);
  RawChild child(fake.url(), fd);
  ::close(fd);
  ASSERT_TRUE(waits.waitHeld(1, std::chrono::seconds(60)));
  std::set<std::string> pongs = {child.readLine(), child.readLine()};
  EXPECT_EQ(pongs, (std::set<std::string>{pong("1"), pong("2")}));
  waits.release();
  EXPECT_NE(child.readLine().find(R"("id":"held")"), std::string::npos);
  EXPECT_EQ(child.waitExit(std::chrono::seconds(60)), 0);
}

TEST(StdioLoad, TenThousandPipelinedRequestsWithAThousandHeldWaits) {
  constexpr int kTotal = 10000;
  constexpr int kWaits = 1000;  // every tenth request
  FakeService fake;
  fake.on("GET", "/v1/budget", 200, R"({"spent":1})");
  HeldWaits waits(fake);
  McpProcess mcp({"mcp"}, {{"ZOROZAVODO_URL", fake.url()}, {"ZOROZAVODO_API_KEY", "test-key"}});

  // Requests by kind: a wait (id % 10 == 0), a service call (id % 10 == 5),
  // a ping otherwise.
  std::string input;
  for (int id = 1; id <= kTotal; ++id) {
    std::string sid = std::to_string(id);
    if (id % 10 == 0) {
      input += R"({"jsonrpc":"2.0","id":)" + sid +
               R"(,"method":"tools/call","params":{"name":"wait_jobs","arguments":{"job_ids":["job-)" + sid +
               R"("],"timeout_s":60}}})" "\n";
    } else if (id % 10 == 5) {
      input += R"({"jsonrpc":"2.0","id":)" + sid +
               R"(,"method":"tools/call","params":{"name":"get_budget","arguments":{}}})" "\n";
    } else {
      input += ping(sid) + "\n";
    }
  }
  mcp.write(input);

  // Everything but the waits is answered while all the waits are held.
  ASSERT_TRUE(mcp.waitForLines(kTotal - kWaits, std::chrono::seconds(600)));
  ASSERT_TRUE(waits.waitHeld(kWaits, std::chrono::seconds(600)));
  waits.release();
  ASSERT_TRUE(mcp.waitForLines(kTotal, std::chrono::seconds(600)));
  mcp.closeStdin();
  EXPECT_EQ(mcp.waitExit(std::chrono::seconds(120)), 0);

  std::vector<std::string> lines = mcp.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTotal));
  std::set<long long> seen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line is one whole response: it parses alone.
    boost::system::error_code ec;
    bj::value v = bj::parse(lines[i], ec);
    ASSERT_FALSE(ec) << "line " << i << " is not one JSON text: " << lines[i].substr(0, 200);
    long long id = v.at("id").as_int64();
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " answered twice";
    std::string sid = std::to_string(id);
    if (id % 10 == 0) {
      EXPECT_GE(i, static_cast<std::size_t>(kTotal - kWaits)) << "wait " << id << " answered before release";
      EXPECT_EQ(toolTextOf(v),
                "{\n \"done\": true,\n \"job\": \"job-" + sid + "\"\n}");
    } else if (id % 10 == 5) {
      EXPECT_EQ(toolTextOf(v), "{\n \"spent\": 1\n}");
    } else {
      EXPECT_EQ(lines[i], pong(sid));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kTotal);
}

}  // namespace
}  // namespace zz::test
