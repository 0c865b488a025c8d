// Faults of the sandbox service seen through the real binary: replies cut
// by a reset, trickling, not HTTP at all, redirecting forever, too large, or
// never coming.  Each call must end in its own error text (or wait, for the
// service that never answers) while unrelated calls go on being answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/gate.h"
#include "support/mcp_process.h"

namespace zz::test {
namespace {

namespace bj = boost::json;

// The call that meets the fault, and an unrelated one that must still work.
constexpr char kFaultTool[] = "get_budget";
constexpr char kFaultPath[] = "/v1/budget";
constexpr char kOtherTool[] = "get_compute_classes";
constexpr char kOtherReply[] = R"({"ok":true})";
constexpr char kOtherText[] = "{\n \"ok\": true\n}";

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A loopback server speaking just enough HTTP to read one request per
// connection; what goes back is up to the handler, byte by byte, so it can
// misbehave in ways a real HTTP library will not.  Requests for any path but
// kFaultPath get a plain, prompt kOtherReply.
class RawService {
 public:
  using Handler = std::function<void(int fd, Gate& release)>;

  explicit RawService(Handler onFault) : onFault_(std::move(onFault)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "raw service: cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawService() {
    stopping_ = true;
    release.open();
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int faultRequests() const { return faultRequests_.load(); }
  bool waitForFaultRequest(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return faultRequests_.load() > 0; });
  }

  // Opened by the test (or the destructor) to let held handlers finish.
  Gate release;
  bool stopping() const { return stopping_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads the head and any Content-Length body; returns the path.
  static std::string readRequest(int fd) {
    std::string in;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::string head = in.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    while (in.size() < headEnd + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sp1 = in.find(' ');
    std::size_t sp2 = in.find(' ', sp1 + 1);
    std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    return target.substr(0, target.find('?'));
  }

  void serve(int fd) {
    std::string path = readRequest(fd);
    if (path == kFaultPath) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++faultRequests_;
      }
      cv_.notify_all();
      onFault_(fd, release);
    } else if (!path.empty()) {
      writeAll(fd, httpReply(kOtherReply));
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == fd) {
        open_.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  Handler onFault_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> faultRequests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<int> open_;
  std::list<std::thread> workers_;
};

std::string unreachablePrefix(const std::string& base, const std::string& url) {
  return "Error: dororudazov nedostupný (" + base + "): Get \"" + url + "\": ";
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The unrelated call and a ping, both answered normally.
void expectOthersAnswered(McpProcess& mcp) {
  ToolCallResult other = mcp.callTool(kOtherTool, bj::object{}, std::chrono::seconds(60));
  EXPECT_FALSE(other.isError);
  EXPECT_EQ(other.text, kOtherText);
  bj::value pong = mcp.request("ping", nullptr, std::chrono::seconds(60));
  EXPECT_EQ(bj::serialize(pong.at("result")), "{}");
}

TEST(ServiceFaults, ResetInTheMiddleOfTheBodyIsAnErrorAndTheNextCallWorks) {
  RawService svc([](int fd, Gate&) {
    std::string body = R"({"spent":12345,"limit":99999})";
    std::string reply = httpReply(body);
    writeAll(fd, reply.substr(0, reply.size() - body.size() / 2));
    // Let the head arrive whole before the connection is torn down.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    linger hard{1, 0};  // closing now sends a reset, not an orderly end
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  auto mcp = startSession(svc.url());
  ToolCallResult r = mcp->callTool(kFaultTool, bj::object{}, std::chrono::seconds(60));
  EXPECT_TRUE(r.isError);
  const std::string url = svc.url() + kFaultPath;
  // Normally the head was read and the body failed; should the reset beat
  // the head on a loaded machine, there was no reply at all.
  EXPECT_TRUE(startsWith(r.text, "Error: Get \"" + url + "\": reading the reply: ") ||
              startsWith(r.text, unreachablePrefix(svc.url(), url)))
      << r.text;
  EXPECT_NE(r.text.find("reset"), std::string::npos) << r.text;
  expectOthersAnswered(*mcp);
}

TEST(ServiceFaults, BytesThatAreNotHttpMeanTheServiceIsUnreachable) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"another protocol's greeting", "SSH-2.0-OpenSSH_9.2p1\r\n"},
      {"binary noise", std::string("\x00\x01\x02\xff\xfe\r\n\r\n\x80garbage", 18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawService svc([&c](int fd, Gate&) { writeAll(fd, c.bytes); });
    auto mcp = startSession(svc.url());
    ToolCallResult r = mcp->callTool(kFaultTool, bj::object{}, std::chrono::seconds(60));
    EXPECT_TRUE(r.isError);
    EXPECT_TRUE(startsWith(r.text, unreachablePrefix(svc.url(), svc.url() + kFaultPath))) << r.text;
    expectOthersAnswered(*mcp);
  }
}

TEST(ServiceFaults, TricklingReplyHoldsOnlyItsOwnCall) {
  const std::string body = R"({"spent":7})";
  RawService svc([&body](int fd, Gate& release) {
    std::string reply = httpReply(body);
    std::string head = reply.substr(0, reply.size() - body.size());
    if (!writeAll(fd, head)) return;
    for (std::size_t i = 0; i < body.size(); ++i) {
      // The last byte waits for the test, so the reply is still unfinished
      // whatever the other calls cost on a busy machine.
      if (i + 1 == body.size()) release.wait();
      if (!writeAll(fd, body.substr(i, 1))) return;
      if (i + 1 < body.size()) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  auto mcp = startSession(svc.url());
  long long slow = mcp->send("tools/call", bj::object{{"name", kFaultTool}, {"arguments", bj::object{}}});
  ASSERT_TRUE(svc.waitForFaultRequest());
  expectOthersAnswered(*mcp);
  std::size_t before = mcp->lines().size();
  svc.release.open();
  bj::value done = mcp->awaitResponse(slow, std::chrono::seconds(120));
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done.at("result").at("isError"), false);
  EXPECT_EQ(toolTextOf(done), "{\n \"spent\": 7\n}");
  // The slow answer came after the others, as its own line.
  EXPECT_EQ(mcp->lines().size(), before + 1);
}

TEST(ServiceFaults, SilentServiceHoldsOnlyItsOwnCallAndEndOfInputWaitsForIt) {
  RawService svc([](int fd, Gate& release) {
    release.wait();  // accepted, read, and then nothing until the test says
    writeAll(fd, httpReply(R"({"spent":1})"));
  });
  auto mcp = startSession(svc.url());
  long long held = mcp->send("tools/call", bj::object{{"name", kFaultTool}, {"arguments", bj::object{}}});
  ASSERT_TRUE(svc.waitForFaultRequest());
  expectOthersAnswered(*mcp);

  mcp->closeStdin();
  // Input is over but a call is still out: the program must stay.
  EXPECT_EQ(mcp->waitExit(std::chrono::seconds(1)), std::nullopt);
  svc.release.open();
  bj::value done = mcp->awaitResponse(held, std::chrono::seconds(120));
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(toolTextOf(done), "{\n \"spent\": 1\n}");
  EXPECT_EQ(mcp->waitExit(std::chrono::seconds(120)), 0);
}

TEST(ServiceFaults, RedirectLoopStopsAfterTenRequests) {
  struct Case {
    const char* name;
    std::vector<std::string> loop;  // each path redirects to the next, the last to the first
  };
  const std::vector<Case> cases = {
      {"to itself", {kFaultPath}},
      {"between two paths", {kFaultPath, "/v1/elsewhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    for (std::size_t i = 0; i < c.loop.size(); ++i) {
      std::string next = fake.url() + c.loop[(i + 1) % c.loop.size()];
      fake.on("GET", c.loop[i], [next](const RecordedRequest&) {
        FakeReply r;
        r.status = 302;
        r.body = "";
        r.headers = {{"Location", next}};
        return r;
      });
    }
    fake.on("GET", "/v1/compute/preferences", 200, kOtherReply);
    auto mcp = startSession(fake.url());
    ToolCallResult r = mcp->callTool(kFaultTool, bj::object{}, std::chrono::seconds(60));
    EXPECT_TRUE(r.isError);
    // The eleventh hop is named, never requested.
    std::string eleventh = fake.url() + c.loop[10 % c.loop.size()];
    EXPECT_EQ(r.text, unreachablePrefix(fake.url(), eleventh) + "stopped after 10 redirects");
    EXPECT_EQ(fake.requests().size(), 10u);
    expectOthersAnswered(*mcp);
  }
}

TEST(ServiceFaults, ReplyOneByteOverSixteenMiBIsTooLarge) {
  constexpr std::size_t kLimit = 16u << 20;
  struct Case {
    const char* name;
    std::size_t size;
    FakeReply::Delivery delivery;
    bool tooLarge;
  };
  const std::vector<Case> cases = {
      {"at the limit", kLimit, FakeReply::Delivery::Whole, false},
      {"one byte over, with a length", kLimit + 1, FakeReply::Delivery::Whole, true},
      {"one byte over, chunked", kLimit + 1, FakeReply::Delivery::Chunked, true},
  };
  FakeService fake;
  fake.on("GET", "/v1/compute/preferences", 200, kOtherReply);
  auto mcp = startSession(fake.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A JSON text of exactly c.size bytes.
    std::string body = "\"" + std::string(c.size - 2, 'a') + "\"";
    // The route keeps its own copy: the service's thread reads it while the
    // answer travels back through another process, which no thread
    // checker sees as ordering that read before the end of this round.
    fake.on("GET", kFaultPath, [body = std::move(body), delivery = c.delivery](const RecordedRequest&) {
      FakeReply r;
      r.body = body;
      r.delivery = delivery;
      return r;
    });
    ToolCallResult r = mcp->callTool(kFaultTool, bj::object{}, std::chrono::seconds(120));
    EXPECT_EQ(r.isError, c.tooLarge);
    if (c.tooLarge) {
      EXPECT_EQ(r.text, "Error: odpověď je příliš velká");
    } else {
      EXPECT_GT(r.text.size(), 0u);
      EXPECT_EQ(r.text.find("Error"), std::string::npos);
    }
    expectOthersAnswered(*mcp);
  }
}

}  // namespace
}  // namespace zz::test
