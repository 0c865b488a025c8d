/*
 * Builds the environment that sandbox commands start from, checks variable names, finds UTF-8 safe
 * cut points, and runs one command in a jail to its end. runProcess creates the stdin, stdout and
 * optional stderr pipes, spawns through the jail and closes the child's ends, then loops on poll
 * over the output pipes, the stdin writer, a pidfd for the exit and the cancel descriptor. The
 * loop streams output to the callback, feeds stdin without blocking, kills the process group at
 * the deadline or on cancel, and after the exit drains for kDrainGrace. Finally wait4 reaps the
 * child and supplies the exit status, CPU time and peak memory.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "failure.h"
#include "fd.h"

namespace zz::local {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the command itself has exited.
constexpr std::chrono::milliseconds kDrainGrace{150};

constexpr const char* kBadEnvName = "environment variable names must be non-empty and contain neither = nor NUL: ";

Error plainErr(const std::string& s) { return Error::plain(s); }

}  // namespace

// A map keeps one value per name, lets extra replace a base entry such as HOME or PATH, and yields
// the strings sorted by name.
std::vector<std::string> commandEnv(const std::string& home, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", home},
      {"USER", "root"},
      {"LOGNAME", "root"},
      {"SHELL", "/bin/sh"},
      {"LANG", "C.UTF-8"},
      {"TERM", "dumb"},
      {"HOSTNAME", "sandbox"},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Status checkEnvName(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return failure(400, kBadEnvName + name);
  }
  return okStatus();
}

// For "aé" (a, then C3 A9) and max 2: s[2] is a continuation byte, so i steps back to 1 where the
// lead C3 starts a 2-byte character; 1 + 2 exceeds 2, so the cut moves to 1 and the é is not
// split.
std::size_t cutPoint(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // Step back over continuation bytes to the start of the character that
  // the cut would split, unless that character ends exactly at the cut.
  std::size_t i = max;
  std::size_t back = 0;
  // At most three steps back, so malformed input with a long run of continuation bytes still ends.
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (back == 0) return max;
  unsigned char lead = static_cast<unsigned char>(s[i]);
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return i + len <= max ? max : i;
}

Expected<RunOutcome> runProcess(Jail& jail, SpawnSpec toSpawn, const RunOptions& options) {
  int p[2];
  // O_CLOEXEC keeps these descriptors from passing into other programs this process executes.
  if (pipe2(p, O_CLOEXEC) != 0) return plainErr(std::string("pipe: ") + std::strerror(errno));
  Fd inR(p[0]), inW(p[1]);
  if (pipe2(p, O_CLOEXEC) != 0) return plainErr(std::string("pipe: ") + std::strerror(errno));
  Fd outR(p[0]), outW(p[1]);
  Fd errR, errW;
  if (!options.mergeStreams) {
    if (pipe2(p, O_CLOEXEC) != 0) return plainErr(std::string("pipe: ") + std::strerror(errno));
    errR.reset(p[0]);
    errW.reset(p[1]);
  }
  toSpawn.stdinFd = inR.get();
  toSpawn.stdoutFd = outW.get();
  // With merged streams both descriptors are the same write end, so stderr output arrives as
  // stream 1.
  toSpawn.stderrFd = options.mergeStreams ? outW.get() : errW.get();

  auto started = Clock::now();
  Expected<pid_t> spawned = jail.spawn(toSpawn);
  // The parent's copies of the child's ends must close, or the parent itself would hold the output
  // pipes open and reads would never see end of file.
  inR.reset();
  outW.reset();
  errW.reset();
  if (!spawned.ok()) return spawned.error();
  pid_t pid = *spawned;
  // pidfd_open can fail, giving an invalid Fd; then the exit is noticed only when both output
  // pipes have closed.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  std::string_view pending = options.stdinText ? std::string_view(*options.stdinText) : std::string_view();
  // With no input the write end is closed at once so the command sees end of file; otherwise it is
  // made non-blocking so a large input cannot stall the loop.
  if (pending.empty()) {
    inW.reset();
  } else {
    fcntl(inW.get(), F_SETFL, fcntl(inW.get(), F_GETFL) | O_NONBLOCK);
  }

  RunOutcome outcome;
  const bool havePidfd = pidfd.valid();  // without one, the pipes' end stands for the exit
  bool exited = false;
  bool killed = false;
  Clock::time_point drainUntil{};
  // A zero timeout means no deadline.
  auto deadline = options.timeout.count() > 0 ? started + options.timeout : Clock::time_point::max();
  char buf[65536];

  auto killGroup = [&] {
    // Signals the process group whose id is pid, then pid itself in case it does not lead a group;
    // killed makes this happen once.
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };

  for (;;) {
    pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1, iCancel = -1;
    if (outR.valid()) { iOut = n; fds[n++] = {outR.get(), POLLIN, 0}; }
    if (errR.valid()) { iErr = n; fds[n++] = {errR.get(), POLLIN, 0}; }
    if (inW.valid()) { iIn = n; fds[n++] = {inW.get(), POLLOUT, 0}; }
    if (havePidfd && !exited) { iPid = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
    if (options.cancelFd >= 0 && !killed) { iCancel = n; fds[n++] = {options.cancelFd, POLLIN, 0}; }

    auto now = Clock::now();
    // Ends when both output pipes are closed and either the exit was seen or no pidfd exists, in
    // which case the closed pipes stand for the exit.
    if (iOut < 0 && iErr < 0 && (exited || !havePidfd)) break;
    // After the exit, the grace period ends the loop even if a background process still holds a
    // pipe open.
    if (exited && now >= drainUntil) break;
    if (!exited && !killed && now >= deadline) {
      outcome.timedOut = true;
      killGroup();
    }
    // Sleeps until the drain ends, for 200 ms while waiting on a killed command, or until the
    // deadline; the cap of 1000 ms makes the loop re-check at least once a second.
    auto wakeAt = exited ? drainUntil : (killed ? now + std::chrono::milliseconds(200) : deadline);
    long long waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
    if (waitMs < 0) waitMs = 0;
    if (waitMs > 1000) waitMs = 1000;
    int rc = poll(fds, static_cast<nfds_t>(n), static_cast<int>(waitMs));
    if (rc < 0) {
      if (errno == EINTR) continue;
      killGroup();
      break;
    }
    auto drain = [&](Fd& fd, int stream) {
      ssize_t got = read(fd.get(), buf, sizeof buf);
      // EAGAIN or EINTR leave the stream open; end of file or another error closes it, which
      // removes it from the next poll set.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        fd.reset();
        return;
      }
      if (options.onOutput) options.onOutput(stream, std::string_view(buf, static_cast<std::size_t>(got)));
    };
    if (iOut >= 0 && fds[iOut].revents) drain(outR, 1);
    if (iErr >= 0 && fds[iErr].revents) drain(errR, 2);
    if (iIn >= 0 && fds[iIn].revents) {
      // The command closed its input, so the rest of the input is dropped.
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        inW.reset();
      } else {
        ssize_t w = write(inW.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        else if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
        if (pending.empty()) inW.reset();
      }
    }
    if (iCancel >= 0 && fds[iCancel].revents) {
      outcome.cancelled = true;
      killGroup();
    }
    // A readable pidfd means the command exited: the drain window starts and input stops.
    if (iPid >= 0 && fds[iPid].revents) {
      exited = true;
      drainUntil = Clock::now() + kDrainGrace;
      inW.reset();
    }
  }
  outR.reset();
  errR.reset();
  inW.reset();

  int status = 0;
  rusage ru{};
  // Reaps the child even after a kill or a poll failure, retrying when a signal interrupts the
  // wait.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  outcome.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) outcome.exitCode = 128 + WTERMSIG(status);
  outcome.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // On Linux ru_maxrss is given in kilobytes.
  outcome.peakRssKb = ru.ru_maxrss;
  return outcome;
}

}  // namespace zz::local
