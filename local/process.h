// Running one command in a jail to its end.
//
// The command's output is handed to a callback as it arrives; the run ends
// when the command has exited and its pipes are drained.  A background
// process that keeps the pipes open (a server started with `&` and no
// redirection) does not hold the run: once the command itself has exited,
// output is read for a short grace period only.  At the time limit, or when
// the cancel descriptor becomes readable, the command's whole process group
// is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "jail.h"
#include "util/expected.h"

namespace zz::local {

struct RunOptions {
  std::optional<std::string> stdinText;   // absent: standard input is empty
  std::chrono::milliseconds timeout{0};   // 0: none
  bool mergeStreams = false;              // stdout and stderr as one stream (1)
  int cancelFd = -1;                      // kill the command once readable
  // Called with 1 (stdout) or 2 (stderr) and each piece of output.
  std::function<void(int stream, std::string_view data)> onOutput;
};

struct RunOutcome {
  int exitCode = 0;           // the exit status, or 128 + the signal
  bool timedOut = false;      // killed at the time limit
  bool cancelled = false;     // killed through cancelFd
  std::int64_t durationMs = 0;
  double cpuSeconds = 0;      // user + system time of the command and the children it waited for
  std::int64_t peakRssKb = 0; // largest resident set among them
};

Expected<RunOutcome> runProcess(Jail& jail, SpawnSpec toSpawn, const RunOptions& options);

// The environment every sandbox command starts from; extra entries replace
// or add variables.
std::vector<std::string> commandEnv(const std::string& home, const std::map<std::string, std::string>& extra);
// Refuses a variable name that cannot stand in an environment: an empty
// one, or one holding "=" or NUL.
Status checkEnvName(const std::string& name);

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence that s completes after the cut.
std::size_t cutPoint(std::string_view s, std::size_t max);

}  // namespace zz::local
