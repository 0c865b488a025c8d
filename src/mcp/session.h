// The one session of the process.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "client/client.h"

namespace zz::mcp {

class Session {
 public:
  // NewSession: a fresh random ID (32 lower-case hex digits), no current
  // sandbox.
  static std::unique_ptr<Session> New(std::shared_ptr<client::Client> api);

  const std::string& ID() const { return id_; }
  client::Client& api() const { return *api_; }

  // The current sandbox, read and written under mu; never held across a
  // service call.
  std::string getCurrent() const;
  void setCurrent(std::string id);

  // Serialises implicit sandbox creation so that calls that start together
  // on a session without a current sandbox share one creation.
  std::mutex& createMu() { return createMu_; }

 private:
  Session(std::string id, std::shared_ptr<client::Client> api);
  std::string id_;
  std::shared_ptr<client::Client> api_;
  mutable std::mutex mu_;
  std::string current_;
  std::mutex createMu_;
};

}  // namespace zz::mcp
