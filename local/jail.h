// Isolation of one sandbox.
//
// A sandbox is a directory tree on the host (its own /, with /root,
// /home/user and /tmp writable) plus, under bubblewrap, one long-lived
// bwrap process whose PID, IPC, UTS and mount namespaces (and, with no
// network, its network namespace) every command of the sandbox joins.  The
// bwrap process runs `sleep infinity` as the namespace's first child, so
// background processes started by one command (a web server) outlive that
// command and are killed only when the sandbox ends: killing the
// namespace's init ends every process in it.
//
// Commands are started by spawn(): the service forks a helper that joins
// the namespaces and clones the command as a direct child of the service
// (CLONE_PARENT), so the service waits for it with the real exit status and
// resource usage.  The command leads its own session and process group
// (kill(-pid) reaches the whole group), runs as root without any
// capability (bounding set dropped, no_new_privs), and sees none of the
// service's file descriptors.
//
// Without bubblewrap the service may run commands straight on the host
// (-unsafe-host-exec): no isolation at all, the working directories are
// host paths inside the sandbox directory.
//
// Thread safety: spawn() and connectTcp() may be called from many threads
// at once; kill() may race with them (they then fail).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "util/expected.h"

namespace zz::local {

// What a command is started with.  The three descriptors are the child's
// standard streams; the caller keeps (and closes) its own copies.
struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value"
  std::string cwd;                // inside the sandbox
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

class Jail {
 public:
  virtual ~Jail() = default;

  // Starts a command; returns its PID (a child of this process, leader of
  // its own process group).  A working directory that does not exist or a
  // program that cannot be run is an error, and nothing keeps running.
  virtual Expected<pid_t> spawn(const SpawnSpec& toSpawn) = 0;

  // A TCP connection to 127.0.0.1:port as the sandbox sees it (its own
  // network namespace when it has one).  Returns the connected socket.
  virtual Expected<int> connectTcp(int port) = 0;

  // Ends every process of the sandbox and waits for the namespace to go.
  // Safe to call more than once.
  virtual void kill() = 0;

  // False once the sandbox's processes are gone (killed, or the init died).
  virtual bool alive() const = 0;

  // How the sandbox is isolated, for the sandbox record.
  virtual std::string isolation() const = 0;

  // The working directory and home of commands that name none.
  virtual std::string defaultCwd() const = 0;
};

// Creates jails of one kind for the whole service.
class JailFactory {
 public:
  virtual ~JailFactory() = default;
  // rootDir is the sandbox's own tree, already laid out (layoutSandboxRoot).
  virtual Expected<std::unique_ptr<Jail>> start(const std::string& rootDir, bool isolateNetwork) = 0;
  // Whether the network policy "none" can be enforced.
  virtual bool canIsolateNetwork() const = 0;
};

// bubblewrap at bwrapPath.  probe() runs a trivial sandbox once so that a
// broken installation is found at start-up rather than at the first create.
std::unique_ptr<JailFactory> bubblewrapFactory(std::string bwrapPath);
Status probeBubblewrap(const std::string& bwrapPath);

// Commands straight on the host, for machines without bubblewrap.
std::unique_ptr<JailFactory> hostFactory();

// Creates the directories and links of a sandbox's own root under rootDir:
// writable root, home/user, tmp (sticky), var/tmp, and the empty mount
// points and links of the host's read-only system directories.
Status layoutSandboxRoot(const std::string& rootDir);

// The first path components that belong to the host's read-only system
// directories inside a sandbox (usr, etc, …): the file endpoints refuse them.
bool isSystemTop(std::string_view component);

// Searches PATH for an executable; empty when not found.
std::string findInPath(const std::string& name);

}  // namespace zz::local
