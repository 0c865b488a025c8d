/*
 * Makes sessions, each with a random ID, and guards the current sandbox with mu_ so threads that
 * read and set it never see a half-written string.
 */
#include "mcp/session.h"

#include "util/random.h"

namespace zz::mcp {

std::unique_ptr<Session> Session::New(std::shared_ptr<client::Client> api) {
  return std::unique_ptr<Session>(new Session(util::randomHex(16), std::move(api)));
}

Session::Session(std::string id, std::shared_ptr<client::Client> api)
    : id_(std::move(id)), api_(std::move(api)) {}

std::string Session::getCurrent() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returned by copy while the lock is held, so a later setCurrent cannot change it.
  return current_;
}

void Session::setCurrent(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(id);
}

}  // namespace zz::mcp
