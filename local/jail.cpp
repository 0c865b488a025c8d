#include "jail.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fd.h"
#include "spawner.h"

namespace zz::local {
namespace {

// ---------------------------------------------------------------------------
// The child side.  Everything between fork and exec runs in a copy of a
// multi-threaded process, so it uses system calls only: no allocation, no
// locks, no stdio.

// Records written by the helper and the command to the report pipe.
struct Report {
  std::int32_t kind;   // kPid or a Stage
  std::int32_t value;  // the PID, or errno
};
enum : std::int32_t { kPid = 1, kSetns, kClone, kChdir, kCaps, kExec };

void report(int fd, std::int32_t kind, std::int32_t value) {
  Report r{kind, value};
  ssize_t n;
  do n = write(fd, &r, sizeof r);
  while (n < 0 && errno == EINTR);
}

// The command's own prepared arguments: pointers into strings that the
// parent keeps alive until spawn returns.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int in = -1, out = -1, err = -1;
  int reportFd = -1;  // O_CLOEXEC: closed by a successful exec
};

ChildPlan makePlan(const SpawnSpec& toSpawn, const std::string& cwd, int reportFd) {
  ChildPlan p;
  for (const auto& a : toSpawn.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const auto& e : toSpawn.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  p.cwd = cwd.c_str();
  p.in = toSpawn.stdinFd;
  p.out = toSpawn.stdoutFd;
  p.err = toSpawn.stderrFd;
  p.reportFd = reportFd;
  return p;
}

// Root keeps its user ID inside the sandbox but none of its powers: with an
// empty bounding set even an exec of a set-user-ID program gains nothing.
bool dropCapabilities() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  for (int cap = 0; cap <= 63; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return false;
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return syscall(SYS_capset, &hdr, data) == 0;
}

// For a freshly forked child: no signal blocked and every one at its
// default.  The service ignores SIGPIPE; a command must not inherit that.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
}

[[noreturn]] void runChild(const ChildPlan& p) {
  resetSignals();
  setsid();  // own session and process group: kill(-pid) reaches it all
  if (p.in >= 0) dup2(p.in, 0);
  if (p.out >= 0) dup2(p.out, 1);
  if (p.err >= 0) dup2(p.err, 2);
  if (chdir(p.cwd) != 0) {
    report(p.reportFd, kChdir, errno);
    _exit(127);
  }
  if (!dropCapabilities()) {
    report(p.reportFd, kCaps, errno);
    _exit(127);
  }
  // Descriptors another thread opened without O_CLOEXEC must not leak in.
  syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  execve(p.argv[0], p.argv.data(), p.envp.data());
  report(p.reportFd, kExec, errno);
  _exit(127);
}

// ---------------------------------------------------------------------------
// The parent side.

struct ChildFailure {
  std::int32_t stage = 0;
  std::int32_t err = 0;
};

std::string describeFailure(const ChildFailure& f, const SpawnSpec& toSpawn, const std::string& cwd) {
  switch (f.stage) {
    case kChdir:
      if (f.err == ENOENT) return "working directory " + cwd + " does not exist in the sandbox";
      if (f.err == ENOTDIR) return "working directory " + cwd + " is not a directory";
      return "cannot enter working directory " + cwd + ": " + std::strerror(f.err);
    case kExec:
      return "cannot run " + (toSpawn.argv.empty() ? std::string() : toSpawn.argv[0]) + ": " + std::strerror(f.err);
    case kSetns:
      return std::string("cannot enter the sandbox (it may have ended): ") + std::strerror(f.err);
    case kClone:
      return std::string("cannot start a process in the sandbox: ") + std::strerror(f.err);
    case kCaps:
      return std::string("cannot drop privileges for the command: ") + std::strerror(f.err);
  }
  return "cannot start the command";
}

// Reads the report pipe to its end: the command's PID (when a helper
// reports it) and the first failure, if any.
void readReports(int fd, pid_t& pid, ChildFailure& failure) {
  Report r;
  std::size_t have = 0;
  char* buf = reinterpret_cast<char*>(&r);
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof r) continue;
    have = 0;
    if (r.kind == kPid) pid = r.value;
    else if (failure.stage == 0) failure = ChildFailure{r.kind, r.value};
  }
}

void reap(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

Error spawnError(const std::string& text) { return Error::plain(text); }

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// A TCP connection to 127.0.0.1:port in the calling thread's network
// namespace, with a bounded connection set-up.
Expected<int> connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return spawnError(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, 10000);
    if (rc == 1) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    } else {
      rc = -1;
      errno = ETIMEDOUT;
    }
  }
  if (rc != 0) {
    int e = errno;
    close(fd);
    Error err = spawnError(std::strerror(e));
    err.status = e;  // the caller tells a refused connection apart
    return err;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// ---------------------------------------------------------------------------
// The host's read-only system directories as a sandbox sees them.  On a
// merged-/usr system /bin, /lib … are links into /usr; elsewhere they are
// directories of their own and get mounted like /usr.

struct SystemEntry {
  std::string name;    // top-level name
  bool link = false;   // a symbolic link on the host (replicated)
  std::string target;  // the link's target
};

// Files under the host's /etc that hold credentials.
constexpr const char* kHostSecrets[] = {"/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-",
                                        "/etc/sudoers"};

const std::vector<SystemEntry>& systemEntries() {
  static const std::vector<SystemEntry> entries = [] {
    std::vector<SystemEntry> out;
    for (const char* name : {"usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
      std::string host = std::string("/") + name;
      struct stat st;
      if (lstat(host.c_str(), &st) != 0) continue;
      SystemEntry e;
      e.name = name;
      if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(host.c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        e.link = true;
        e.target.assign(buf, static_cast<std::size_t>(n));
      } else if (!S_ISDIR(st.st_mode)) {
        continue;
      }
      out.push_back(std::move(e));
    }
    return out;
  }();
  return entries;
}

// ---------------------------------------------------------------------------
// bubblewrap

class BwrapJail final : public Jail {
 public:
  BwrapJail(pid_t outer, int outerPidfd, int initPidfd, std::vector<int> nsFds, int netFd)
      : outer_(outer), outerPidfd_(outerPidfd), initPidfd_(initPidfd), nsFds_(std::move(nsFds)), netFd_(netFd) {
    watcher_ = std::thread([this] {
      reap(outer_);
      alive_ = false;
    });
  }

  ~BwrapJail() override {
    kill();
    for (int fd : nsFds_) close(fd);  // netFd_ is one of them
    close(outerPidfd_);
    close(initPidfd_);
  }

  Expected<pid_t> spawn(const SpawnSpec& toSpawn) override {
    if (!alive_) return spawnError("the sandbox has ended");
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return spawnError(std::string("pipe: ") + std::strerror(errno));
    std::string cwd = toSpawn.cwd.empty() ? defaultCwd() : toSpawn.cwd;
    ChildPlan plan = makePlan(toSpawn, cwd, pipefd[1]);
    const std::vector<int>& ns = nsFds_;
    pid_t helper = fork();
    if (helper < 0) {
      int e = errno;
      close(pipefd[0]);
      close(pipefd[1]);
      return spawnError(std::string("fork: ") + std::strerror(e));
    }
    if (helper == 0) {
      // The helper joins the namespaces; the mount namespace last, since
      // joining it moves the root directory.
      for (int fd : ns) {
        if (setns(fd, 0) != 0) {
          report(plan.reportFd, kSetns, errno);
          _exit(1);
        }
      }
      long child = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
      if (child == 0) runChild(plan);
      if (child < 0) {
        report(plan.reportFd, kClone, errno);
        _exit(1);
      }
      report(plan.reportFd, kPid, static_cast<std::int32_t>(child));
      _exit(0);
    }
    close(pipefd[1]);
    reap(helper);
    pid_t pid = -1;
    ChildFailure failure;
    readReports(pipefd[0], pid, failure);
    close(pipefd[0]);
    if (failure.stage != 0) {
      if (pid > 0) reap(pid);
      return spawnError(describeFailure(failure, toSpawn, cwd));
    }
    if (pid <= 0) return spawnError("cannot start a process in the sandbox");
    return pid;
  }

  Expected<int> connectTcp(int port) override {
    if (netFd_ < 0) return connectLoopback(port);
    // Network namespaces belong to threads: a short-lived thread joins the
    // sandbox's and hands the connected socket back.
    Expected<int> result = spawnError("no connection");
    std::thread t([&] {
      if (setns(netFd_, CLONE_NEWNET) != 0) {
        result = spawnError(std::string("cannot enter the sandbox's network: ") + std::strerror(errno));
        return;
      }
      result = connectLoopback(port);
    });
    t.join();
    return result;
  }

  void kill() override {
    std::call_once(killed_, [this] {
      pidfdSignal(initPidfd_, SIGKILL);
      pidfdSignal(outerPidfd_, SIGKILL);
      if (watcher_.joinable()) watcher_.join();
    });
  }

  bool alive() const override { return alive_; }
  std::string isolation() const override { return "bubblewrap"; }
  std::string defaultCwd() const override { return "/root"; }

 private:
  pid_t outer_;
  int outerPidfd_;
  int initPidfd_;
  std::vector<int> nsFds_;  // joined in this order
  int netFd_;               // -1 when the sandbox shares the host's network
  std::atomic<bool> alive_{true};
  std::once_flag killed_;
  std::thread watcher_;
};

// Reads from fd until pred(text) holds, EOF, or the deadline.
bool readUntil(int fd, std::string& text, const std::function<bool(const std::string&)>& pred,
               std::chrono::steady_clock::time_point deadline) {
  char buf[512];
  while (!pred(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return pred(text);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string readSmallFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while (out.size() < 16384 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class BwrapFactory final : public JailFactory {
 public:
  explicit BwrapFactory(std::string bwrap) : bwrap_(std::move(bwrap)) {}

  bool canIsolateNetwork() const override { return true; }

  Expected<std::unique_ptr<Jail>> start(const std::string& rootDir, bool isolateNetwork) override {
    std::vector<std::string> args = {bwrap_, "--bind", rootDir, "/"};
    for (const auto& e : systemEntries()) {
      if (!e.link) {
        args.insert(args.end(), {"--ro-bind", "/" + e.name, "/" + e.name});
      }
    }
    // /etc comes from the host read-only, but its password hashes are the
    // host's secrets, not the sandbox's: they read as empty files inside.
    // (An empty regular file, since binds are mounted nodev and /dev/null
    // could not be opened there.)
    std::string empty = rootDir + "/../empty";
    if (int fd = open(empty.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444); fd >= 0) close(fd);
    for (const char* secret : kHostSecrets) {
      if (access(secret, F_OK) == 0) args.insert(args.end(), {"--ro-bind", empty, secret});
    }
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                             "--unshare-cgroup-try"});
    if (isolateNetwork) args.push_back("--unshare-net");
    // The init announces itself on descriptor 4 only once bubblewrap has
    // finished building the root, so no command can join a half-built one.
    args.insert(args.end(), {"--hostname", "sandbox", "--cap-drop", "ALL", "--die-with-parent", "--new-session",
                             "--info-fd", "3", "--chdir", "/", "--", "/bin/sh", "-c",
                             "printf r >&4; exec 4>&-; exec sleep infinity"});
    std::string logPath = rootDir + "/../bwrap.log";

    // --die-with-parent ties the sandbox to the thread that forks bwrap, so
    // every sandbox is started from one thread that lives as long as the
    // service.
    return runOnSpawnerThread<Expected<std::unique_ptr<Jail>>>([&]() -> Expected<std::unique_ptr<Jail>> {
      return launch(args, logPath, isolateNetwork);
    });
  }

 private:
  Expected<std::unique_ptr<Jail>> launch(const std::vector<std::string>& args, const std::string& logPath,
                                         bool isolateNetwork) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return spawnError(std::string("pipe: ") + std::strerror(errno));
    Fd infoR(p[0]), infoW(p[1]);
    if (pipe2(p, O_CLOEXEC) != 0) return spawnError(std::string("pipe: ") + std::strerror(errno));
    Fd readyR(p[0]), readyW(p[1]);
    Fd logFd(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd nullFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      resetSignals();
      if (nullFd.valid()) dup2(nullFd.get(), 0);
      if (logFd.valid()) {
        dup2(logFd.get(), 1);
        dup2(logFd.get(), 2);
      }
      dup2(infoW.get(), 3);
      dup2(readyW.get(), 4);
      syscall(SYS_close_range, 5u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int forkErr = errno;
    infoW.reset();
    readyW.reset();
    if (pid < 0) return spawnError(std::string("fork: ") + std::strerror(forkErr));
    // Our own unreaped child: its PID cannot be reused before we wait.
    Fd outerPidfd(pidfdOpen(pid));

    auto fail = [&](const std::string& why) -> Error {
      if (outerPidfd.valid()) pidfdSignal(outerPidfd.get(), SIGKILL);
      else ::kill(pid, SIGKILL);
      reap(pid);
      std::string log = readSmallFile(logPath);
      return spawnError("cannot start the sandbox: " + why + (log.empty() ? "" : " (bubblewrap: " + log + ")"));
    };

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string infoText;
    if (!readUntil(infoR.get(), infoText, [](const std::string& t) { return t.find('}') != std::string::npos; },
                   deadline)) {
      return fail("bubblewrap did not report its process");
    }
    // The init announces itself only once bubblewrap has built the whole
    // root, so no command can join a half-built one.
    std::string readyText;
    if (!readUntil(readyR.get(), readyText, [](const std::string& t) { return !t.empty(); }, deadline)) {
      return fail("the sandbox did not come up");
    }

    // {"child-pid": 1234, ...}
    pid_t initPid = 0;
    auto at = infoText.find("\"child-pid\"");
    if (at != std::string::npos) at = infoText.find(':', at);
    if (at != std::string::npos) initPid = static_cast<pid_t>(std::strtol(infoText.c_str() + at + 1, nullptr, 10));
    if (initPid <= 0) return fail("bubblewrap reported no process");
    Fd initPidfd(pidfdOpen(initPid));

    // The namespaces, in the order the helper joins them.
    std::vector<Fd> ns;
    bool ok = initPidfd.valid();
    std::string proc = "/proc/" + std::to_string(initPid) + "/ns/";
    auto openNs = [&](const char* name) {
      Fd fd(open((proc + name).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) ok = false;
      ns.push_back(std::move(fd));
    };
    // A user namespace exists only when bwrap ran without privileges.
    struct stat mine, theirs;
    if (stat("/proc/self/ns/user", &mine) == 0 && stat((proc + "user").c_str(), &theirs) == 0 &&
        mine.st_ino != theirs.st_ino) {
      openNs("user");
    }
    for (const char* name : {"ipc", "uts", "cgroup", "pid"}) openNs(name);
    int netIndex = -1;
    if (isolateNetwork) {
      netIndex = static_cast<int>(ns.size());
      openNs("net");
    }
    openNs("mnt");
    // The init must still be the one that reported: had it died, its PID
    // could name another process by now.
    if (ok && pidfdSignal(initPidfd.get(), 0) != 0) ok = false;
    if (!ok) return fail("cannot open the sandbox's namespaces");

    std::vector<int> nsFds;
    for (auto& fd : ns) nsFds.push_back(fd.release());
    int netFd = netIndex >= 0 ? nsFds[static_cast<std::size_t>(netIndex)] : -1;
    return std::unique_ptr<Jail>(
        new BwrapJail(pid, outerPidfd.release(), initPidfd.release(), std::move(nsFds), netFd));
  }

  std::string bwrap_;
};

// ---------------------------------------------------------------------------
// Straight on the host.

class HostJail final : public Jail {
 public:
  explicit HostJail(std::string root) : root_(std::move(root)) {}

  Expected<pid_t> spawn(const SpawnSpec& in) override {
    if (!alive_) return spawnError("the sandbox has ended");
    SpawnSpec toSpawn = in;
    std::string cwd = root_ + (toSpawn.cwd.empty() ? defaultCwd() : toSpawn.cwd);
    for (auto& e : toSpawn.env) {
      if (e.rfind("HOME=", 0) == 0) e = "HOME=" + root_ + e.substr(5);
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return spawnError(std::string("pipe: ") + std::strerror(errno));
    ChildPlan plan = makePlan(toSpawn, cwd, pipefd[1]);
    pid_t pid = fork();
    if (pid == 0) runChild(plan);
    int e = errno;
    close(pipefd[1]);
    if (pid < 0) {
      close(pipefd[0]);
      return spawnError(std::string("fork: ") + std::strerror(e));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      groups_.push_back(pid);
    }
    pid_t ignored = -1;
    ChildFailure failure;
    readReports(pipefd[0], ignored, failure);
    close(pipefd[0]);
    if (failure.stage != 0) {
      reap(pid);
      return spawnError(describeFailure(failure, toSpawn, in.cwd.empty() ? defaultCwd() : in.cwd));
    }
    return pid;
  }

  Expected<int> connectTcp(int port) override { return connectLoopback(port); }

  // Without namespaces the best we can do is end the process groups of the
  // commands started here.
  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    alive_ = false;
    for (pid_t g : groups_) ::kill(-g, SIGKILL);
    groups_.clear();
  }
  bool alive() const override { return alive_; }
  std::string isolation() const override { return "none (unsafe host exec)"; }
  std::string defaultCwd() const override { return "/root"; }

 private:
  std::string root_;
  std::mutex mu_;
  std::vector<pid_t> groups_;
  std::atomic<bool> alive_{true};
};

class HostFactory final : public JailFactory {
 public:
  bool canIsolateNetwork() const override { return false; }
  Expected<std::unique_ptr<Jail>> start(const std::string& rootDir, bool) override {
    return std::unique_ptr<Jail>(new HostJail(rootDir));
  }
};

}  // namespace

std::unique_ptr<JailFactory> bubblewrapFactory(std::string bwrapPath) {
  return std::make_unique<BwrapFactory>(std::move(bwrapPath));
}

std::unique_ptr<JailFactory> hostFactory() { return std::make_unique<HostFactory>(); }

Status probeBubblewrap(const std::string& bwrapPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string dir = (fs::temp_directory_path(ec) / ("dororudazov-probe-" + std::to_string(getpid()))).string();
  fs::remove_all(dir, ec);
  if (Status s = layoutSandboxRoot(dir + "/fs"); !s.ok()) return s;
  BwrapFactory factory(bwrapPath);
  auto jail = factory.start(dir + "/fs", true);
  Status result = okStatus();
  if (!jail.ok()) {
    result = jail.error();
  } else {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    SpawnSpec toSpawn;
    toSpawn.argv = {"/bin/sh", "-c", "exit 0"};
    toSpawn.env = {"PATH=/usr/bin:/bin"};
    toSpawn.cwd = "/";
    toSpawn.stdinFd = toSpawn.stdoutFd = toSpawn.stderrFd = devnull;
    auto pid = (*jail)->spawn(toSpawn);
    close(devnull);
    if (!pid.ok()) {
      result = pid.error();
    } else {
      int st = 0;
      while (waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) result = Error::plain("a test command in a sandbox failed");
    }
    (*jail)->kill();
  }
  fs::remove_all(dir, ec);
  return result;
}

Status layoutSandboxRoot(const std::string& rootDir) {
  struct Dir {
    const char* path;
    mode_t mode;
  };
  static const Dir dirs[] = {{"", 0755},         {"root", 0700}, {"home", 0755}, {"home/user", 0755},
                             {"tmp", 01777},     {"var", 0755},  {"var/tmp", 01777}, {"proc", 0555},
                             {"dev", 0755}};
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(rootDir).parent_path(), ec);
  for (const auto& d : dirs) {
    std::string p = rootDir + (d.path[0] ? "/" : "") + d.path;
    if (mkdir(p.c_str(), d.mode) != 0 && errno != EEXIST) {
      return Error::plain("cannot create " + p + ": " + std::strerror(errno));
    }
    chmod(p.c_str(), d.mode);  // the umask must not take the sticky bit away
  }
  for (const auto& e : systemEntries()) {
    std::string p = rootDir + "/" + e.name;
    int rc = e.link ? symlink(e.target.c_str(), p.c_str()) : mkdir(p.c_str(), 0755);
    if (rc != 0 && errno != EEXIST) return Error::plain("cannot create " + p + ": " + std::strerror(errno));
  }
  return okStatus();
}

bool isSystemTop(std::string_view c) {
  static const char* const names[] = {"usr", "etc", "proc", "dev", "sys", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};
  for (const char* n : names) {
    if (c == n) return true;
  }
  return false;
}

std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty()) {
      std::string cand = dir + "/" + name;
      if (access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace zz::local
