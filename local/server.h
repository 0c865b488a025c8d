// The HTTP side of the service: one listener for the REST API (every
// request with the API key) and the port proxy (with port tokens).
//
// Every error reply, also for unknown paths, is JSON with an `error`
// member.  Handlers run on a pool of threads; long commands and waits
// block only their own request.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "sandbox.h"
#include "util/expected.h"

namespace httplib {
class Server;
}

namespace zz::local {

class JobService;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 3000;           // 0: the kernel picks one
  std::string apiKey;
  std::string publicBase;    // empty: http://<host>:<port>
  bool logRequests = false;
  std::string dataDir;       // jobs and batches are kept under it
};

class Service {
 public:
  Service(const Config& config, SandboxRegistry& sandboxes, ServerOptions options);
  ~Service();

  // Binds the listener; returns the URL it is reachable under.
  Expected<std::string> bind();
  // Serves until stop(); returns false when the listener failed.
  bool serve();
  void stop();

 private:
  const Config& config_;
  SandboxRegistry& sandboxes_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> svr_;
  std::unique_ptr<JobService> jobs_;
};

}  // namespace zz::local
