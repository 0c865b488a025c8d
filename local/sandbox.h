// The live sandboxes of the service.
//
// Each sandbox has a directory of its own under <data>/sandboxes/<id>: fs/
// is the sandbox's root as its commands see it.  A sandbox ends when it is
// destroyed or when its lifetime runs out; either way its processes are
// killed and its directory removed.  Sandboxes do not survive a restart of
// the service (their processes die with it), so start-up removes what a
// previous run left behind.
//
// Thread safety: all methods may be called from any thread.  A Sandbox
// handed out stays valid while held, even after it ended: its operations
// then fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "jail.h"
#include "util/expected.h"

namespace zz::local {

// A sandbox creation as the service receives it.
struct CreateRequest {
  std::string templ;
  std::int64_t timeoutS = 0;
  std::map<std::string, std::string> metadata;
  std::string networkMode;  // "", "none", "allowlist", …
  std::vector<std::string> allow;
  std::vector<std::string> block;
  std::string placement;
  std::string computeClass;
  std::optional<bool> dependencyCache;
  std::string optimizeFor;
};

struct Sandbox {
  std::string id;
  std::string templ;
  std::string network;  // "full" or "none"
  std::int64_t vcpu = 0;
  std::int64_t memMb = 0;
  std::int64_t startMs = 0;
  std::string computeClass;
  std::string placement;
  std::string optimizeFor;
  std::map<std::string, std::string> metadata;
  SysTime createdAt;
  std::string dir;   // <data>/sandboxes/<id>
  std::string root;  // dir + "/fs"
  std::unique_ptr<Jail> jail;

  SysTime expiresAt() const;
  // The access token of a published port: made on first use, then stable.
  std::string portToken(int port);
  std::optional<std::string> findPortToken(int port) const;

 private:
  friend class SandboxRegistry;
  mutable std::mutex mu_;
  SysTime expiresAt_;
  std::map<int, std::string> portTokens_;
};

class SandboxRegistry {
 public:
  static constexpr std::int64_t kDefaultLifetimeS = 1800;
  static constexpr std::int64_t kMaxLifetimeS = 86400;

  SandboxRegistry(const Config& config, JailFactory& jails, std::string dataDir);
  ~SandboxRegistry();  // destroys every sandbox

  // Removes the directories a previous run left behind.
  void removeLeftovers();

  Expected<std::shared_ptr<Sandbox>> create(const CreateRequest& req);
  std::vector<std::shared_ptr<Sandbox>> list() const;  // oldest first
  Expected<std::shared_ptr<Sandbox>> get(const std::string& id) const;
  Status destroy(const std::string& id);
  Expected<std::shared_ptr<Sandbox>> setTimeout(const std::string& id, std::int64_t seconds);
  void destroyAll();

 private:
  void reaperLoop();
  void finish(const std::shared_ptr<Sandbox>& sb);

  const Config& config_;
  JailFactory& jails_;
  std::string dataDir_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Sandbox>> sandboxes_;
  std::thread reaper_;
};

// "sandbox sb_… not found (it may have expired or been destroyed)", 404.
Error sandboxNotFound(const std::string& id);

}  // namespace zz::local
