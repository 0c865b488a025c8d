// A gate that service handlers wait at until the test opens it, so that a
// "slow" reply never depends on the clock.  Once open it stays open.
//
// Copies share one gate, and routes should take a copy: the service's
// thread may still be on its way out of wait() when the test is over.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zz::test {

class Gate {
 public:
  void open() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }
  void wait() const {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->open; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace zz::test
