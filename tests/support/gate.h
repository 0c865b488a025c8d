// A gate that service handlers wait at until the test opens it, so that a
// "slow" reply never depends on the clock.  Once open it stays open.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zz::test {

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace zz::test
