/*
 * Starts the binary with fork and execve, wires its stdin, stdout and stderr to pipes, and keeps
 * two threads reading the output ends into the shared Impl under one mutex. Each stdout line is
 * kept in order and, when it parses as a JSON object with an integer id, is also filed under that
 * id, so send() and awaitResponse() can pair replies in any order. Writes to stdin go through a
 * mutex of their own. waitExit() reaps the child once and joins the readers; the destructor closes
 * stdin, waits, kills if needed and joins before printing stderr for a failed test. runBinary()
 * does a one-shot run with local buffers and a writer thread.
 */
#include "support/mcp_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace zz::test {

namespace {

// A test writes to a child that may already have exited (-version, a
// missing key); that must fail the write, not kill the test program.
void ignoreSigpipe() {
  // The handler is process-wide, so it is set once however many children are spawned.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Sets fd to -1 after closing, so a second call is harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Loops because write may take only part of the buffer; false on any error other than EINTR, with
// no report.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A started child with three pipes.  Everything execve needs is built
// before fork: the test program has threads, so the child may only make
// async-signal-safe calls.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin
  int out = -1;  // read end of the child's stdout
  int err = -1;  // read end of the child's stderr
};

// Every failure path returns a Child with pid -1, which callers test before starting threads.
Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  ignoreSigpipe();
  std::vector<std::string> argStore;
  // argv[0] is also the path execve runs, so ZZ_BINARY must be a path, not a name to look up.
  argStore.push_back(ZZ_BINARY);
  argStore.insert(argStore.end(), args.begin(), args.end());

  // Only PATH is inherited; the caller's entries then override it or add to it, and the map keeps
  // each name once.
  std::map<std::string, std::string> fullEnv;
  if (const char* path = std::getenv("PATH")) fullEnv["PATH"] = path;
  for (const auto& [k, v] : env) fullEnv[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : fullEnv) envStore.push_back(k + "=" + v);

  // The char pointers point into argStore and envStore, which are not touched again, so they stay
  // valid up to execve.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps every pipe end out of programs exec'd here or from other threads; dup2 gives
  // the child copies on 0, 1 and 2 without that flag.
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    // The child must meet SIGPIPE as a host would leave it, not as this
    // test program set it.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent keeps only its own ends; closing the child's ends lets the readers see end of file
  // once the child exits.
  return Child{pid, inPipe[1], outPipe[0], errPipe[0]};
}

// A child killed by SIGKILL (9) reports 128 + 9 = 137, as a shell would.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Polls for the child's exit; nullopt when it is still running at the
// deadline.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls with WNOHANG every 2 ms; an error other than EINTR, such as no such child, also gives
  // nullopt.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decodeStatus(status);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string toText(const boost::json::value& v) { return boost::json::serialize(v); }

// Hands each chunk read from fd to take() until the end of the file or an
// error.
template <class Take>
void readToEnd(int fd, Take take) {
  // A read of 0 is end of file and a negative one an error; either ends the loop.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

struct McpProcess::Impl {
  Child child;
  // Once set, the child has been reaped and waitpid must not be called for it again.
  std::optional<int> exitStatus;
  // Separate from mu, so a blocked write never stalls the readers or the waiters.
  std::mutex writeMu;
  std::atomic<long long> nextId{1};

  // Guards partial, lines, responses, errText and outClosed; mutable so the const accessors can
  // lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string partial;  // stdout bytes after the last line feed
  std::vector<std::string> lines;
  std::map<long long, boost::json::value> responses;
  std::string errText;
  bool outClosed = false;

  std::thread outReader, errReader;

  void readOut() {
    readToEnd(child.out, [&](std::string_view bytes) {
      std::lock_guard<std::mutex> lock(mu);
      partial.append(bytes);
      std::size_t start = 0;
      // With partial "a\nb", addLine("a") runs, start becomes 2, and "b" stays for the next read.
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        addLine(partial.substr(start, nl - start));
      }
      partial.erase(0, start);
    });
    std::lock_guard<std::mutex> lock(mu);
    // A last line with no line feed still counts once stdout has closed.
    if (!partial.empty()) addLine(std::exchange(partial, {}));
    // Wakes waiters so awaitResponse and waitForLines stop waiting on a closed stdout.
    outClosed = true;
    cv.notify_all();
  }

  // Called with mu held.
  void addLine(std::string line) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) {
      // Only integer ids are filed; a later line with the same id replaces the earlier one, and
      // notifications appear only in lines.
      if (const auto* id = v.as_object().if_contains("id"); id != nullptr && id->is_int64()) {
        responses[id->as_int64()] = v;
      }
    }
    lines.push_back(std::move(line));
    cv.notify_all();
  }

  void readErr() {
    readToEnd(child.err, [&](std::string_view bytes) {
      std::lock_guard<std::mutex> lock(mu);
      errText.append(bytes);
    });
  }
};

McpProcess::McpProcess(std::vector<std::string> args, std::map<std::string, std::string> env)
    : impl_(std::make_unique<Impl>()) {
  impl_->child = spawn(args, env);
  // With no child there are no reader threads; the destructor's joinable checks allow for that.
  if (impl_->child.pid < 0) return;
  // The lambdas use this, so the threads must be joined before impl_ goes away, as the destructor
  // and waitExit do.
  impl_->outReader = std::thread([this] { impl_->readOut(); });
  impl_->errReader = std::thread([this] { impl_->readErr(); });
}

McpProcess::~McpProcess() {
  // Closing stdin first lets a server that stops on end of input exit within the wait below.
  closeStdin();
  if (impl_->child.pid > 0 && !impl_->exitStatus) {
    if (!waitExit(std::chrono::seconds(5))) {
      ::kill(impl_->child.pid, SIGKILL);
      int status = 0;
      // Blocks until the killed child is reaped, retrying when a signal interrupts.
      while (::waitpid(impl_->child.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (impl_->outReader.joinable()) impl_->outReader.join();
  if (impl_->errReader.joinable()) impl_->errReader.join();
  closeFd(impl_->child.out);
  closeFd(impl_->child.err);
  // A failed test shows what the program said: under a sanitizer its
  // report is the only clue to an unexpected exit status.
  if (::testing::Test::HasFailure()) {
    std::string err = stderrText();
    constexpr std::size_t kShown = 64 * 1024;
    // Keeps the last 64 KiB, marked as cut at the front.
    if (err.size() > kShown) err = "…" + err.substr(err.size() - kShown);
    std::fprintf(stderr, "--- stderr of zuzizuruve-rov (pid %d) ---\n%s--- end ---\n", impl_->child.pid,
                 err.c_str());
  }
}

void McpProcess::write(const std::string& text) {
  // The lock keeps whole messages from concurrent writers from interleaving.
  std::lock_guard<std::mutex> lock(impl_->writeMu);
  if (impl_->child.in < 0) {
    ADD_FAILURE() << "write after stdin was closed";
    return;
  }
  // A child that has exited makes this fail with EPIPE; the test sees that
  // through the missing responses and the exit status.
  writeAll(impl_->child.in, text.data(), text.size());
}

long long McpProcess::send(const std::string& method, boost::json::value params) {
  // The id is taken before writing, so concurrent sends never share one.
  long long id = impl_->nextId++;
  boost::json::object req;
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = method;
  // A null params leaves the member out of the request altogether.
  if (!params.is_null()) req["params"] = std::move(params);
  write(boost::json::serialize(req) + "\n");
  return id;
}

boost::json::value McpProcess::awaitResponse(long long id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Stops early when stdout closes; the response stays in the map, so awaiting the same id again
  // returns it again.
  bool got = impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->responses.count(id) > 0 || impl_->outClosed;
  });
  auto it = impl_->responses.find(id);
  if (!got || it == impl_->responses.end()) {
    ADD_FAILURE() << "no response with id " << id << (impl_->outClosed ? " (stdout closed)" : " (timed out)")
                  << "\nstderr:\n" << impl_->errText;
    return nullptr;
  }
  return it->second;
}

boost::json::value McpProcess::request(const std::string& method, boost::json::value params,
                                       std::chrono::milliseconds timeout) {
  return awaitResponse(send(method, std::move(params)), timeout);
}

boost::json::value McpProcess::initialize() {
  boost::json::object params;
  params["protocolVersion"] = "2025-06-18";
  params["capabilities"] = boost::json::object{};
  params["clientInfo"] = boost::json::object{{"name", "zz-test"}, {"version", "1"}};
  boost::json::value resp = request("initialize", std::move(params));
  // A notification has no id and gets no reply, so it is written without waiting.
  write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  return resp;
}

ToolCallResult McpProcess::callTool(const std::string& name, boost::json::value arguments,
                                    std::chrono::milliseconds timeout) {
  boost::json::object params;
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  boost::json::value resp = request("tools/call", std::move(params), timeout);
  ToolCallResult out;
  // An error response carries no result and fails here; a null response was already reported by
  // awaitResponse, so it is not reported twice.
  const boost::json::value* result = resp.is_object() ? resp.as_object().if_contains("result") : nullptr;
  if (result == nullptr || !result->is_object()) {
    if (!resp.is_null()) ADD_FAILURE() << "tools/call " << name << " got no result: " << toText(resp);
    return out;
  }
  out.raw = *result;
  const auto& obj = result->as_object();
  // Only the first content item's text is read; other items are left in raw.
  if (const auto* content = obj.if_contains("content"); content != nullptr && content->is_array() &&
                                                        !content->as_array().empty()) {
    const auto& item = content->as_array()[0];
    if (item.is_object()) {
      if (const auto* text = item.as_object().if_contains("text"); text != nullptr && text->is_string()) {
        out.text = std::string(text->as_string());
      }
    }
  }
  if (const auto* isError = obj.if_contains("isError"); isError != nullptr && isError->is_bool()) {
    out.isError = isError->as_bool();
  }
  return out;
}

std::vector<std::string> McpProcess::lines() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines;
}

bool McpProcess::waitForLines(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Closed stdout ends the wait early, but the result is true only if count was reached.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->lines.size() >= count || impl_->outClosed; }) &&
         impl_->lines.size() >= count;
}

std::string McpProcess::stderrText() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->errText;
}

void McpProcess::closeStdin() {
  // Under writeMu so it cannot close the descriptor in the middle of a write.
  std::lock_guard<std::mutex> lock(impl_->writeMu);
  closeFd(impl_->child.in);
}

std::optional<int> McpProcess::waitExit(std::chrono::milliseconds timeout) {
  // The cached status is returned without calling waitpid again.
  if (impl_->exitStatus) return impl_->exitStatus;
  if (impl_->child.pid < 0) return std::nullopt;
  impl_->exitStatus = reap(impl_->child.pid, timeout);
  if (impl_->exitStatus) {
    // Let the readers take the last bytes so that lines() and stderrText()
    // are complete once the exit has been seen.
    if (impl_->outReader.joinable()) impl_->outReader.join();
    if (impl_->errReader.joinable()) impl_->errReader.join();
  }
  return impl_->exitStatus;
}

// -1 when spawning failed.
int McpProcess::pid() const { return impl_->child.pid; }

std::string toolTextOf(const boost::json::value& response) {
  boost::system::error_code ec;
  // A missing member sets ec and leaves t null, which gives "".
  const boost::json::value* t = response.find_pointer("/result/content/0/text", ec);
  return t && t->is_string() ? std::string(t->as_string()) : std::string();
}

std::unique_ptr<McpProcess> startSession(const std::string& url, const std::string& key,
                                         std::vector<std::string> args) {
  // The child gets only PATH, the URL and the key.
  auto mcp = std::make_unique<McpProcess>(
      std::move(args), std::map<std::string, std::string>{{"ZOROZAVODO_URL", url}, {"ZOROZAVODO_API_KEY", key}});
  mcp->initialize();
  return mcp;
}

RunResult runBinary(std::vector<std::string> args, std::map<std::string, std::string> env,
                    const std::string& stdinText, std::chrono::milliseconds timeout) {
  RunResult res;
  Child child = spawn(args, env);
  if (child.pid < 0) return res;

  std::string out, err;
  // Both buffers are written only by their threads and read only after the joins below.
  std::thread outReader([&] { readToEnd(child.out, [&](std::string_view bytes) { out.append(bytes); }); });
  std::thread errReader([&] { readToEnd(child.err, [&](std::string_view bytes) { err.append(bytes); }); });
  // A child that never reads its input must not hold the test in write().
  std::thread writer([&] {
    writeAll(child.in, stdinText.data(), stdinText.size());
    closeFd(child.in);
  });

  std::optional<int> status = reap(child.pid, timeout);
  if (!status) {
    ::kill(child.pid, SIGKILL);
    int ws = 0;
    while (::waitpid(child.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "the binary did not exit within " << timeout.count() << " ms";
  }
  // The child has exited or been killed by now, so a blocked write fails with EPIPE and the
  // readers reach end of file.
  writer.join();
  outReader.join();
  errReader.join();
  closeFd(child.out);
  closeFd(child.err);
  // -1 when the child had to be killed.
  res.status = status.value_or(-1);
  res.out = std::move(out);
  res.err = std::move(err);
  return res;
}

}  // namespace zz::test
