// One thread that lives as long as the service and starts the sandboxes.
//
// bubblewrap's --die-with-parent is tied to the thread that forked it, not
// to the process: a sandbox forked from a short-lived request thread would
// die with that thread.  Forking every sandbox from this one thread keeps
// them alive exactly as long as the service.
#pragma once

#include <functional>
#include <future>
#include <optional>

namespace zz::local {

// Runs task on the spawner thread and waits for it.
void runOnSpawner(const std::function<void()>& task);

template <class T>
T runOnSpawnerThread(const std::function<T()>& task) {
  std::optional<T> out;
  runOnSpawner([&] { out.emplace(task()); });
  return std::move(*out);
}

}  // namespace zz::local
