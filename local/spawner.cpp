/*
 * Runs tasks on one detached worker thread. runOnSpawner hands each task to a lazily created
 * Spawner, which queues it under a mutex and wakes the loop. The caller blocks until its task has
 * run, and tasks run one at a time in arrival order.
 */
#include "spawner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zz::local {
namespace {

class Spawner {
 public:
  Spawner() {
    std::thread([this] { loop(); }).detach();  // lives until the process ends
  }

  void run(const std::function<void()>& task) {
    std::promise<void> done;
    auto fut = done.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Capturing task and done by reference holds because run waits on fut below, so both outlive
      // the queued call.
      queue_.push_back([&] {
        task();
        done.set_value();
      });
    }
    cv_.notify_one();
    fut.wait();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

void runOnSpawner(const std::function<void()>& task) {
  static Spawner* spawner = new Spawner();  // never destroyed: its thread is detached
  spawner->run(task);
}

}  // namespace zz::local
