/*
 * Keeps the live sandboxes in a registry keyed by id, creates them after checking template,
 * lifetime, network, class and options, and ends them. Each Sandbox guards its expiry and port
 * tokens with its own mutex, while the registry's mutex guards the map and the stopping flag. A
 * reaper thread, started in the constructor, sleeps on the condition variable until the nearest
 * expiry or at most one second, then removes sandboxes that expired or whose jail died. Ending a
 * sandbox (finish) kills its jail and removes its directory, always outside the registry lock so
 * other calls are not held up while it runs.
 */
#include "sandbox.h"

#include <algorithm>
#include <filesystem>

#include "failure.h"
#include "fill.h"
#include "util/random.h"

namespace zz::local {
namespace {

constexpr const char* kNotFound = "sandbox %s not found (it may have expired or been destroyed)";
constexpr const char* kUnknownTemplate = "unknown template \"%s\" – available templates: %s";
constexpr const char* kBadLifetime = "timeout_s must be between 1 and 86400 seconds";
constexpr const char* kAllowlistRefused =
    "network allowlists cannot be enforced by this local service – create the sandbox with full internet access "
    "(internet true, no allow list) or with none (internet false)";
constexpr const char* kBlockRefused =
    "network block lists cannot be enforced by this local service – leave block empty";
constexpr const char* kUnknownNetworkMode = "unknown network mode \"%s\" – use \"none\" or leave it out";
constexpr const char* kNoNetworkIsolation =
    "this service runs commands without isolation (-unsafe-host-exec) and cannot take a sandbox off the network";
constexpr const char* kUnknownClass = "unknown compute class \"%s\" – available classes: %s";
constexpr const char* kClassBusy = "no server of compute class %s is free right now – try again later or use another class";
constexpr const char* kBadPlacement = "unknown placement \"%s\" – use auto, fast or spread";
constexpr const char* kBadOptimize = "unknown optimize_for \"%s\" – use price, balanced or performance";

}  // namespace

// Builds the 404 for an unknown id; get and destroy use it directly, setTimeout through get.
Error sandboxNotFound(const std::string& id) { return failure(404, fill(kNotFound, {id})); }

SysTime Sandbox::expiresAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expiresAt_;
}

// operator[] inserts an empty string for a new port, which is then filled with random hex, so
// repeated calls for the same port return the same token.
std::string Sandbox::portToken(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& t = portTokens_[port];
  if (t.empty()) t = util::randomHex(24);
  return t;
}

// Unlike portToken this never creates a token: a port that was never published yields nullopt.
std::optional<std::string> Sandbox::findPortToken(int port) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = portTokens_.find(port);
  if (it == portTokens_.end()) return std::nullopt;
  return it->second;
}

SandboxRegistry::SandboxRegistry(const Config& config, JailFactory& jails, std::string dataDir)
    : config_(config), jails_(jails), dataDir_(std::move(dataDir)) {
  // The reaper thread runs for the registry's whole lifetime and is joined in the destructor.
  reaper_ = std::thread([this] { reaperLoop(); });
}

SandboxRegistry::~SandboxRegistry() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting stopping_ under the lock before notifying means the reaper either sees it before
    // waiting or is woken by the notify, so the join below cannot hang.
    stopping_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Runs after the join, so the reaper can no longer be removing entries at the same time.
  destroyAll();
}

void SandboxRegistry::removeLeftovers() {
  std::error_code ec;
  // The error_code overload swallows errors, so a missing directory is not a failure.
  std::filesystem::remove_all(dataDir_ + "/sandboxes", ec);
}

Expected<std::shared_ptr<Sandbox>> SandboxRegistry::create(const CreateRequest& req) {
  // An empty template name picks the first configured template; front() requires the config to
  // have at least one.
  const std::string templName = req.templ.empty() ? config_.templates.front().name : req.templ;
  const Template* tpl = config_.findTemplate(templName);
  if (!tpl) return failure(400, fill(kUnknownTemplate, {templName, config_.templateNames()}));
  // timeout_s of 0 means the default of 1800 s; -5 or 90000 is refused with 400.
  std::int64_t lifetime = req.timeoutS == 0 ? kDefaultLifetimeS : req.timeoutS;
  if (lifetime < 1 || lifetime > kMaxLifetimeS) return failure(400, kBadLifetime);

  // A policy that cannot be enforced is refused, never quietly widened.
  bool noNetwork = false;
  // Order matters: mode "none" wins even with an allow list, since the allowlist branch is reached
  // only otherwise; "allowlist" or any non-empty allow list is refused; any other non-empty mode
  // is unknown.
  if (req.networkMode == "none") {
    noNetwork = true;
  } else if (req.networkMode == "allowlist" || !req.allow.empty()) {
    return failure(400, kAllowlistRefused);
  } else if (!req.networkMode.empty()) {
    return failure(400, fill(kUnknownNetworkMode, {req.networkMode}));
  }
  // A block list is refused regardless of mode, including "none".
  if (!req.block.empty()) return failure(400, kBlockRefused);
  // Isolation support is asked of the jail factory only when no network is requested.
  if (noNetwork && !jails_.canIsolateNetwork()) return failure(400, kNoNetworkIsolation);

  std::string cls = req.computeClass.empty() ? config_.defaultClass : req.computeClass;
  const ComputeClass* klass = config_.findClass(cls);
  if (!klass) return failure(400, fill(kUnknownClass, {cls, config_.classNames()}));
  // A known class that is not available gives 409, not 400.
  if (!klass->available) return failure(409, fill(kClassBusy, {cls}));
  // Placement and optimize_for are only validated and stored; an empty placement is stored as
  // "auto", an empty optimize_for stays empty.
  if (!req.placement.empty() && req.placement != "auto" && req.placement != "fast" && req.placement != "spread") {
    return failure(400, fill(kBadPlacement, {req.placement}));
  }
  if (!req.optimizeFor.empty() && req.optimizeFor != "price" && req.optimizeFor != "balanced" &&
      req.optimizeFor != "performance") {
    return failure(400, fill(kBadOptimize, {req.optimizeFor}));
  }

  auto sb = std::make_shared<Sandbox>();
  // The id is "sb_" plus random hex and also names the directory under <data>/sandboxes.
  sb->id = "sb_" + util::randomHex(8);
  sb->templ = tpl->name;
  sb->network = noNetwork ? "none" : "full";
  sb->vcpu = tpl->vcpu;
  sb->memMb = tpl->memMb;
  sb->computeClass = cls;
  sb->placement = req.placement.empty() ? "auto" : req.placement;
  sb->optimizeFor = req.optimizeFor;
  sb->metadata = req.metadata;
  sb->dir = dataDir_ + "/sandboxes/" + sb->id;
  sb->root = sb->dir + "/fs";

  // startMs covers only root layout plus jail start, measured on the steady clock so wall-clock
  // changes cannot skew it.
  auto started = std::chrono::steady_clock::now();
  if (Status s = layoutSandboxRoot(sb->root); !s.ok()) return s.error();
  auto jail = jails_.start(sb->root, noNetwork);
  if (!jail.ok()) {
    std::error_code ec;
    // A jail that fails to start leaves no directory behind, and its error becomes a 500.
    std::filesystem::remove_all(sb->dir, ec);
    return failure(500, jail.error().text);
  }
  sb->jail = std::move(*jail);
  sb->startMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  sb->createdAt = std::chrono::system_clock::now();
  // The private expiry is set before the sandbox is put in the map, so no other thread can see it
  // yet and no lock is needed.
  sb->expiresAt_ = sb->createdAt + std::chrono::seconds(lifetime);
  {
    std::lock_guard<std::mutex> lock(mu_);
    sandboxes_[sb->id] = sb;
  }
  // Wakes the reaper so it recomputes its next wake-up with the new expiry.
  cv_.notify_all();
  return sb;
}

std::vector<std::shared_ptr<Sandbox>> SandboxRegistry::list() const {
  std::vector<std::shared_ptr<Sandbox>> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, sb] : sandboxes_) out.push_back(sb);
  }
  // The map is ordered by id, which is random, so the copy is sorted by creation time; stable_sort
  // keeps map order for equal times.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->createdAt < b->createdAt; });
  return out;
}

Expected<std::shared_ptr<Sandbox>> SandboxRegistry::get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sandboxes_.find(id);
  if (it == sandboxes_.end()) return sandboxNotFound(id);
  return it->second;
}

// Whoever erases a sandbox from the map under the lock (destroy, destroyAll or the reaper) is the
// one that finishes it, so finish runs once per sandbox and a second destroy gets 404.
Status SandboxRegistry::destroy(const std::string& id) {
  std::shared_ptr<Sandbox> sb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sandboxes_.find(id);
    if (it == sandboxes_.end()) return sandboxNotFound(id);
    sb = it->second;
    sandboxes_.erase(it);
  }
  finish(sb);
  return okStatus();
}

Expected<std::shared_ptr<Sandbox>> SandboxRegistry::setTimeout(const std::string& id, std::int64_t seconds) {
  // The range is checked before the lookup, so a bad value gives 400 even for an unknown id; the
  // new expiry counts from now, not from creation.
  if (seconds < 1 || seconds > kMaxLifetimeS) return failure(400, kBadLifetime);
  auto sb = get(id);
  if (!sb.ok()) return sb;
  {
    // Takes the sandbox's own mutex, not the registry's, reaching the private field as a friend.
    std::lock_guard<std::mutex> lock((*sb)->mu_);
    (*sb)->expiresAt_ = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  }
  // Notifies so the reaper re-reads expiries and acts on a shortened timeout without finishing its
  // current sleep.
  cv_.notify_all();
  return sb;
}

void SandboxRegistry::destroyAll() {
  std::map<std::string, std::shared_ptr<Sandbox>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping empties the registry in one step under the lock; finishing then proceeds without
    // it.
    all.swap(sandboxes_);
  }
  for (auto& [id, sb] : all) finish(sb);
}

void SandboxRegistry::finish(const std::shared_ptr<Sandbox>& sb) {
  if (sb->jail) sb->jail->kill();
  std::error_code ec;
  // Removal errors are ignored, so ending a sandbox is best-effort.
  std::filesystem::remove_all(sb->dir, ec);
}

void SandboxRegistry::reaperLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    auto now = std::chrono::system_clock::now();
    std::vector<std::shared_ptr<Sandbox>> expired;
    // Waking at least every second lets the reaper notice jails whose init died, which no notify
    // announces.
    SysTime next = now + std::chrono::seconds(1);
    for (auto it = sandboxes_.begin(); it != sandboxes_.end();) {
      // expiresAt() takes the sandbox mutex while the registry mutex is held; the order is always
      // registry then sandbox, and setTimeout never holds both at once.
      SysTime at = it->second->expiresAt();
      // A sandbox whose init died on its own is as good as gone.
      if (at <= now || !it->second->jail->alive()) {
        expired.push_back(it->second);
        it = sandboxes_.erase(it);
      } else {
        next = std::min(next, at);
        ++it;
      }
    }
    if (!expired.empty()) {
      // The lock is dropped while finishing; the loop then rescans instead of waiting, because the
      // map and the time may have changed meanwhile.
      lock.unlock();
      for (auto& sb : expired) finish(sb);
      lock.lock();
      continue;
    }
    // Returns at next, on a notify from create, setTimeout or the destructor, or spuriously; every
    // case just rescans.
    cv_.wait_until(lock, next);
  }
}

}  // namespace zz::local
