#include "support/fake_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <list>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace zz::test {
namespace {

// The connection served by the current thread (one thread per connection).
thread_local std::size_t tlConnection = 0;

// Runs every accepted connection on a thread of its own, so that a route
// that blocks (a long poll) never keeps another connection waiting the way
// a fixed pool would once all its threads are busy.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::atomic<std::size_t>& counter) : counter_(counter) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
    std::size_t id = ++counter_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), id, done] {
                                tlConnection = id;
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins finished threads so that a long test does not keep one stack per
  // connection it ever made.
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::atomic<std::size_t>& counter_;
  std::mutex mu_;
  std::list<Worker> workers_;
};

// Gives access to the listening socket so its backlog can be raised: the
// library listens with a backlog of 5, and dozens of parallel connects would
// then wait a second for a SYN retry.
class Server : public httplib::Server {
 public:
  int listenSocket() const { return svr_sock_; }
};

// Finds this process's server-side sockets of the fake (local port `port` on
// loopback) and, when peerPort is not 0, only the one whose peer uses that
// port.  A client socket in the same process has an ephemeral local port,
// never the listening port, so it cannot be mistaken for one of ours.
std::vector<int> serverSockets(int port, int peerPort) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || len != sizeof local ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peerPort != 0 && ntohs(peer.sin_port) != peerPort) continue;
    fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Headers the library adds to every request it receives; no client sent them.
bool addedByLibrary(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

struct FakeService::Impl {
  Server server;
  int port = 0;
  std::thread listener;
  std::atomic<bool> listenerDone{false};
  std::atomic<std::size_t> connectionCount{0};

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, FakeHandler> exact;
  std::map<std::pair<std::string, std::string>, FakeHandler> prefixes;
  std::vector<RecordedRequest> recorded;

  FakeHandler route(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = exact.find({method, path}); it != exact.end()) return it->second;
    const FakeHandler* best = nullptr;
    std::size_t bestLen = 0;
    for (const auto& [key, handler] : prefixes) {
      if (key.first == method && path.compare(0, key.second.size(), key.second) == 0 &&
          (!best || key.second.size() > bestLen)) {
        best = &handler;
        bestLen = key.second.size();
      }
    }
    return best ? *best : FakeHandler{};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      if (addedByLibrary(name)) continue;
      auto [it, fresh] = r.headers.emplace(lower(name), value);
      if (!fresh) it->second += ", " + value;
    }
    r.body = req.body;
    r.connection = tlConnection;
    {
      std::lock_guard<std::mutex> lock(mu);
      recorded.push_back(r);
    }
    arrived.notify_all();

    FakeReply reply;
    if (FakeHandler h = route(r.method, r.path)) {
      reply = h(r);
      // Handlers read the test's own variables.  Passing through the lock
      // afterwards orders those reads before whatever the test does once it
      // has asked the service anything again: a thread checker cannot see
      // that the answer travelled back through another process first.
      std::lock_guard<std::mutex> lock(mu);
    } else {
      reply.status = 404;
      reply.body = "{\"error\":\"no route: " + r.method + " " + r.path + "\"}";
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    answer(req, res, std::move(reply));
  }

  void answer(const httplib::Request& req, httplib::Response& res, FakeReply reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
    const std::string& type = reply.contentType;
    switch (reply.delivery) {
      case FakeReply::Delivery::Whole:
        res.body = std::move(reply.body);
        if (!type.empty()) res.set_header("Content-Type", type);
        break;
      case FakeReply::Delivery::Chunked: {
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_chunked_content_provider(type, [body](std::size_t offset, httplib::DataSink& sink) {
          // Several chunks even for a short body, so the reader really
          // has to join them.
          std::size_t piece = std::max<std::size_t>(1, std::min<std::size_t>(64 << 10, body->size() / 3 + 1));
          if (offset < body->size()) {
            std::size_t n = std::min(piece, body->size() - offset);
            return sink.write(body->data() + offset, n);
          }
          sink.done();
          return true;
        });
        break;
      }
      case FakeReply::Delivery::CutShort: {
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_content_provider(body->size(), type,
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   std::size_t half = body->size() / 2;
                                   if (offset < half && !sink.write(body->data() + offset, half - offset))
                                     return false;
                                   return false;  // closes the connection mid-body
                                 });
        break;
      }
      case FakeReply::Delivery::Drop:
        for (int fd : serverSockets(port, req.remote_port)) ::shutdown(fd, SHUT_RDWR);
        break;
    }
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  // A client that hangs up while we write must not kill the test program.
  ::signal(SIGPIPE, SIG_IGN);
  Impl& im = *impl_;
  im.server.new_task_queue = [&im] { return new ThreadPerConnection(im.connectionCount); };
  im.server.set_keep_alive_max_count(100000);
  im.server.set_keep_alive_timeout(60);
  im.server.set_tcp_nodelay(true);
  auto handler = [&im](const httplib::Request& req, httplib::Response& res) { im.serve(req, res); };
  // [\s\S] rather than "." so that a path holding an escaped newline still
  // reaches our routes.
  const char* any = R"([\s\S]*)";
  im.server.Get(any, handler);
  im.server.Post(any, handler);
  im.server.Put(any, handler);
  im.server.Patch(any, handler);
  im.server.Delete(any, handler);
  im.server.Options(any, handler);

  im.port = im.server.bind_to_any_port("127.0.0.1");
  if (im.port <= 0) {
    ADD_FAILURE() << "fake service: cannot bind 127.0.0.1";
    return;
  }
  ::listen(im.server.listenSocket(), 512);
  im.listener = std::thread([&im] {
    im.server.listen_after_bind();
    im.listenerDone = true;
  });
  // stop() is a no-op until the loop runs, so wait for it.
  while (!im.server.is_running() && !im.listenerDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  Impl& im = *impl_;
  if (!im.listener.joinable()) return;
  im.server.stop();
  // Idle keep-alive connections would hold their threads until the
  // keep-alive timeout; closing our ends lets them finish now.
  for (int fd : serverSockets(im.port, 0)) ::shutdown(fd, SHUT_RDWR);
  im.listener.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeService::on(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->exact[{method, path}] = std::move(handler);
}

void FakeService::on(const std::string& method, const std::string& path, int status, std::string body) {
  on(method, path, [status, body = std::move(body)](const RecordedRequest&) {
    FakeReply r;
    r.status = status;
    r.body = body;
    return r;
  });
}

void FakeService::onPrefix(const std::string& method, const std::string& prefix, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->prefixes[{method, prefix}] = std::move(handler);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

RecordedRequest FakeService::last(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto it = impl_->recorded.rbegin(); it != impl_->recorded.rend(); ++it)
    if (it->method == method && it->path == path) return *it;
  ADD_FAILURE() << "fake service: no " << method << " " << path << " request";
  return {};
}

bool FakeService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void FakeService::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->recorded.clear();
}

std::size_t FakeService::connections() const { return impl_->connectionCount.load(); }

}  // namespace zz::test
