/*
 * Sets up and runs the HTTP service: bind configures the server, installs the API-key check and
 * error replies, binds the listener, then registers the sandbox API, the optional job service and
 * the proxy, and returns the URL it listens on. serve must follow a successful bind, since it only
 * starts listening on the already bound socket. stop shuts the job service down before stopping
 * the server.
 */
#include "server.h"

#include <httplib.h>

#include "auth.h"
#include "jobs.h"
#include "proxy.h"
#include "reply.h"
#include "sandbox_api.h"
#include "util/log.h"

namespace zz::local {
namespace {

constexpr const char* kMissingKey = "missing API key: send it in the X-API-Key header";
constexpr const char* kWrongKey = "the API key is not valid for this service";
constexpr const char* kNoEndpoint = "no such endpoint: ";
constexpr const char* kInternal = "internal error: ";

// Long commands, held waits and keep-alive connections each occupy a
// thread; the library's default of eight would let a few of them stall
// everything else.
constexpr std::size_t kThreads = 64;
// Bodies above 80 MiB are refused by the library before any handler runs; the error handler then
// writes the 413 message.
constexpr std::size_t kMaxBody = 80u << 20;

}  // namespace

Service::Service(const Config& config, SandboxRegistry& sandboxes, ServerOptions options)
    : config_(config), sandboxes_(sandboxes), options_(std::move(options)), svr_(std::make_unique<httplib::Server>()) {}

Service::~Service() = default;

Expected<std::string> Service::bind() {
  httplib::Server& svr = *svr_;
  // The task queue factory is replaced before binding so every connection is served from the
  // 64-thread pool.
  svr.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  svr.set_payload_max_length(kMaxBody);
  svr.set_read_timeout(60, 0);
  svr.set_write_timeout(60, 0);

  const std::string key = options_.apiKey;
  svr.set_pre_routing_handler([key](const httplib::Request& req, httplib::Response& res) {
    // Paths under /proxy/ bypass the key check; returning Unhandled passes them on to normal
    // routing.
    if (req.path.rfind(kProxyPrefix, 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!req.has_header("X-API-Key")) {
      replyError(res, 401, kMissingKey);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A missing header and a wrong key get different messages, both with status 401.
    if (!sameSecret(req.get_header_value("X-API-Key"), key)) {
      replyError(res, 401, kWrongKey);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Called for every reply of status 400 or more: fills in the body only
  // where no handler wrote one (unknown paths, methods, oversized bodies).
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body already written by a handler, such as an API error reply, is kept as is.
    if (!res.body.empty()) return;
    // An unknown GET /v2 gives "no such endpoint: GET /v2"; 413 comes from the body limit; other
    // statuses get a generic text with the number.
    std::string msg = res.status == 404 ? kNoEndpoint + req.method + " " + req.path
                      : res.status == 413 ? "the request body is too large"
                                          : "the request could not be handled (HTTP " + std::to_string(res.status) + ")";
    replyError(res, res.status, msg);
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      // Rethrowing is the only way to read the exception; anything not derived from std::exception
      // is reported as "unknown".
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    replyError(res, 500, kInternal + what);
  });
  if (options_.logRequests) {
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      util::logLine(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }

  int port = options_.port;
  // Port 0 asks the system for a free port, and the actual number goes into the returned URL.
  if (port == 0) {
    port = svr.bind_to_any_port(options_.host);
    if (port <= 0) return Error::plain("cannot listen on " + options_.host + ":0");
  } else if (!svr.bind_to_port(options_.host, port)) {
    return Error::plain("cannot listen on " + options_.host + ":" + std::to_string(port) +
                        " (is another service using it?)");
  }
  std::string shownHost = options_.host;
  // Wildcard hosts are replaced by loopback in the shown URL, and IPv6 literals get brackets, so
  // :: becomes [::1].
  if (shownHost.empty() || shownHost == "0.0.0.0") shownHost = "127.0.0.1";
  if (shownHost == "::") shownHost = "::1";
  if (shownHost.find(':') != std::string::npos) shownHost = "[" + shownHost + "]";
  std::string url = "http://" + shownHost + ":" + std::to_string(port);
  // An explicit publicBase overrides the bound URL; trailing slashes are stripped because port
  // URLs are built by appending paths to it.
  std::string publicBase = options_.publicBase.empty() ? url : options_.publicBase;
  while (!publicBase.empty() && publicBase.back() == '/') publicBase.pop_back();

  // Routes are installed only after a successful bind, so a failed bind returns with none
  // registered.
  installSandboxApi(svr, sandboxes_, config_, publicBase);
  if (!options_.dataDir.empty()) {
    // Job endpoints exist only when a data directory is given.
    jobs_ = std::make_unique<JobService>(config_, sandboxes_, options_.dataDir);
    jobs_->install(svr);
  }
  installProxy(svr, sandboxes_);
  return url;
}

bool Service::serve() { return svr_->listen_after_bind(); }

void Service::stop() {
  if (jobs_) jobs_->shutdown();
  svr_->stop();
}

}  // namespace zz::local
