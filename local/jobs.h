// Background jobs and batches: each job runs its command in a fresh
// sandbox on a worker thread, keeps its log, result files and receipt in
// <data>/jobs/<id>/, and is charged by its real duration.  Batches order
// their jobs by dependencies and a concurrency limit.  Records survive a
// restart; a job that was queued or running then is marked failed.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "sandbox.h"

namespace httplib {
class Server;
}

namespace zz::local {

class JobService {
 public:
  JobService(const Config& config, SandboxRegistry& sandboxes, std::string dataDir);
  ~JobService();  // cancels what runs and waits for the workers

  // From now on no job starts and jobs that end are left as they are on
  // disk, so that the next start marks them failed with the reason.
  void shutdown();

  // The job, batch and account endpoints.
  void install(httplib::Server& svr);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace zz::local
