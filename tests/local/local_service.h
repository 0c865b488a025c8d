// Runs the real dororudazov-local for a test: on a port the kernel picks,
// with a data directory of its own that is removed afterwards, and gives
// an HTTP client that sends the API key.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zz::test {

namespace bj = boost::json;

// A fresh directory under the system's temporary directory.
inline std::string makeTempDir(const std::string& what) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("zz-" + what + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

class LocalService {
 public:
  struct Options {
    std::string key = "test-key";  // empty: let the service make one
    std::vector<std::string> extraArgs;
    std::string dataDir;           // empty: a fresh one, removed afterwards
    std::map<std::string, std::string> env;
  };

  LocalService() : LocalService(Options{}) {}
  explicit LocalService(Options opts) : opts_(std::move(opts)) {
    ownData_ = opts_.dataDir.empty();
    dataDir_ = ownData_ ? makeTempDir("local-data") : opts_.dataDir;
    start();
  }

  ~LocalService() {
    stop();
    if (ownData_) {
      std::error_code ec;
      std::filesystem::remove_all(dataDir_, ec);
      std::filesystem::remove(dataDir_ + ".stderr", ec);
    }
  }

  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& key() const { return key_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& firstLine() const { return firstLine_; }
  bool running() const { return pid_ > 0; }

  // Everything the service wrote to standard error so far.
  std::string stderrText() const {
    std::ifstream in(dataDir_ + ".stderr");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A client that sends the API key (when known) with every request.
  std::unique_ptr<httplib::Client> client(bool withKey = true) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(120, 0);
    c->set_write_timeout(60, 0);
    if (withKey && !key_.empty()) c->set_default_headers({{"X-API-Key", key_}});
    return c;
  }

  // SIGTERM and wait; returns the exit status (128+signal after a signal).
  int stop() {
    if (pid_ <= 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300; ++i) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exitStatus_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    ADD_FAILURE() << "the service did not stop within 15 s of SIGTERM";
    exitStatus_ = -1;
    return exitStatus_;
  }

  // Stops and starts again on the same data directory (a new port).
  void restart() {
    stop();
    start();
  }

 private:
  void start() {
    std::vector<std::string> args = {ZZ_LOCAL_BINARY, "-listen", "127.0.0.1:0", "-data", dataDir_};
    if (!opts_.key.empty()) args.insert(args.end(), {"-key", opts_.key});
    args.insert(args.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::string errPath = dataDir_ + ".stderr";
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.rfind("ZOROZAVODO_", 0) == 0) continue;  // the test decides
      envStrings.push_back(s);
    }
    for (auto& [k, v] : opts_.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      if (errFd >= 0) dup2(errFd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    if (errFd >= 0) close(errFd);
    pid_ = pid;
    // The first line names the URL: "dororudazov-local listening on http://…".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      if (read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    close(out[0]);
    firstLine_ = line;
    auto at = line.rfind(':');
    port_ = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 1);
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    if (port_ <= 0) {
      ADD_FAILURE() << "the service did not start: " << line << "\n" << stderrText();
      stop();
      return;
    }
    key_ = opts_.key;
    if (key_.empty()) {
      std::ifstream in(dataDir_ + "/api_key");
      std::getline(in, key_);
    }
  }

  Options opts_;
  bool ownData_ = true;
  std::string dataDir_;
  std::string url_;
  std::string key_;
  std::string firstLine_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// One service for a whole suite: starting it for every test would cost
// more than most of the tests.
class LocalServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new LocalService(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static inline LocalService* svc_ = nullptr;
};

// A JSON reply read whole; null when the body is not JSON.
struct JsonReply {
  int status = 0;
  bj::value body;
  std::string raw;
};

inline JsonReply asJson(const httplib::Result& r) {
  JsonReply out;
  if (!r) {
    ADD_FAILURE() << "no reply: " << httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.raw = r->body;
  boost::system::error_code ec;
  out.body = bj::parse(r->body, ec);
  if (ec) out.body = nullptr;
  return out;
}

inline std::string str(const bj::value& v, const char* key) {
  if (!v.is_object()) return "";
  auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// A sandbox made for the test and destroyed afterwards.
class TestSandbox {
 public:
  TestSandbox(const LocalService& svc, const std::string& body = "{}") : client_(svc.client()) {
    auto r = asJson(client_->Post("/v1/sandboxes", body, "application/json"));
    if (r.status != 201) {
      ADD_FAILURE() << "create: " << r.status << " " << r.raw;
      return;
    }
    id_ = str(r.body, "id");
    record_ = r.body;
  }
  ~TestSandbox() {
    if (!id_.empty()) client_->Delete("/v1/sandboxes/" + id_);
  }
  const std::string& id() const { return id_; }
  const bj::value& record() const { return record_; }
  std::string path(const std::string& suffix) const { return "/v1/sandboxes/" + id_ + suffix; }

  // Runs a command; the whole exec reply.
  JsonReply exec(const std::string& cmd, bj::object extra = {}) const {
    extra["cmd"] = cmd;
    if (!extra.contains("timeout_ms")) extra["timeout_ms"] = 60000;
    return asJson(client_->Post(path("/exec"), bj::serialize(extra), "application/json"));
  }
  std::string stdoutOf(const std::string& cmd) const {
    auto r = exec(cmd);
    EXPECT_EQ(r.status, 200) << r.raw;
    return str(r.body, "stdout");
  }
  httplib::Client& http() const { return *client_; }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::string id_;
  bj::value record_;
};

// Waits until pred() holds, polling; false after the limit.  Used for
// events such as expiry, never to measure speed.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// Whether any process on the host has marker in its command line.
inline bool hostProcessWith(const std::string& marker) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& ch : cmd) {
      if (ch == '\0') ch = ' ';
    }
    if (cmd.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zz::test
