// dororudazov-local: a stand-in of the sandbox service on one machine.
//
// Start-up reads the flags, the configuration and the API key, checks that
// sandboxes can be isolated, binds the listener, prints its URL as the
// first line of standard output (scripts and tests read it) and serves
// until SIGINT or SIGTERM; then every sandbox is destroyed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "auth.h"
#include "config.h"
#include "fill.h"
#include "jail.h"
#include "sandbox.h"
#include "server.h"
#include "util/flags.h"
#include "util/log.h"

#ifndef ZZ_LOCAL_CONFIG_DIR
// Relative, so it resolves against the working directory; a build can define ZZ_LOCAL_CONFIG_DIR
// to another path.
#define ZZ_LOCAL_CONFIG_DIR "local/config"
#endif

namespace {

using namespace zz;
using namespace zz::local;

// The %s receives the reason that run puts together: "was not found" or "does not work here (...)"
// with the probe's error.
constexpr const char* kNoBubblewrap =
    "bubblewrap (bwrap) is needed to isolate sandboxes and %s. Install it (apt-get install bubblewrap), or start "
    "with -unsafe-host-exec to run commands straight on this machine without any isolation.";
constexpr const char* kUnsafeWarning =
    "WARNING: -unsafe-host-exec: bubblewrap is not available, so sandbox commands run directly on this machine as "
    "the service's user, with no isolation of files, processes or network. Use this only on a machine you can lose.";

// XDG_STATE_HOME is tried first, then HOME; a variable that is set but empty counts as unset.
std::string defaultDataDir() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::string(s) + "/dororudazov-local";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/dororudazov-local";
  return "/var/tmp/dororudazov-local";
}

bool splitListen(const std::string& listen, std::string& host, int& port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = listen.substr(colon + 1);
  char* end = nullptr;
  long v = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// The configuration shipped with the program: the source tree's copy for a
// build used in place, else the installed copy beside the binary
// (<prefix>/bin/../share/dororudazov-local).
std::string defaultConfigDir() {
  // The error_code overloads are used so a missing or unreadable path gives false instead of
  // throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(ZZ_LOCAL_CONFIG_DIR, ec)) return ZZ_LOCAL_CONFIG_DIR;
  // On Linux this link names the running binary; two parent_path steps go from
  // <prefix>/bin/<binary> to <prefix>.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "dororudazov-local";
    if (std::filesystem::is_directory(installed, ec)) return installed.string();
  }
  // Falls back to the relative default even when it is not a directory.
  return ZZ_LOCAL_CONFIG_DIR;
}

// Returns the process's exit status: 0 after help or a normal stop, 2 for bad flags or a bad
// -listen value, 1 when setup fails or serve reports failure.
int run(int argc, char** argv) {
  std::string listen = "127.0.0.1:3000";
  std::string dataDir = defaultDataDir();
  // The -key flag, when given, overwrites this environment value.
  const char* envKey = std::getenv("ZOROZAVODO_API_KEY");
  std::string key = envKey ? envKey : "";
  std::string configDir = defaultConfigDir();
  std::string bwrap = "bwrap";
  std::string publicUrl;
  bool unsafeHostExec = false;
  bool logRequests = false;

  util::FlagSet flags("dororudazov-local");
  flags.text("listen", &listen, "address to listen on (host:port; port 0 picks a free one)");
  flags.text("data", &dataDir, "directory for the service's data (API key, sandboxes, jobs)");
  flags.text("key", &key, "API key clients must send in X-API-Key (default $ZOROZAVODO_API_KEY; generated when empty)",
             true);
  flags.text("config", &configDir, "directory holding templates.json and account.json");
  flags.text("bwrap", &bwrap, "the bubblewrap program");
  flags.text("public-url", &publicUrl, "the service's URL as clients reach it, for port URLs (default http://<listen>)");
  flags.boolean("unsafe-host-exec", &unsafeHostExec, "without bubblewrap, run commands on this machine unisolated");
  flags.boolean("log-requests", &logRequests, "log every request on standard error");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string flagText;
  // Help and flag errors both print the text FlagSet produced on standard error, so standard
  // output stays free for the URL line.
  switch (flags.parse(args, flagText)) {
    case util::FlagSet::Outcome::Help:
      std::cerr << flagText;
      return 0;
    case util::FlagSet::Outcome::Error:
      std::cerr << flagText;
      return 2;
    case util::FlagSet::Outcome::Ok:
      break;
  }
  ServerOptions options;
  if (!splitListen(listen, options.host, options.port)) {
    std::cerr << "-listen wants host:port, for example 127.0.0.1:3000\n";
    return 2;
  }

  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  // The is_directory check also refuses a path that already exists as something other than a
  // directory.
  if (ec || !std::filesystem::is_directory(dataDir)) {
    util::logLine("cannot create the data directory " + dataDir + ": " + ec.message());
    return 1;
  }
  // Restricts the data directory, which holds the API key, to the service's user; the result of
  // chmod is not checked.
  chmod(dataDir.c_str(), 0700);
  // Made absolute before it is handed to the key lookup, the registry and the service, so later
  // use does not depend on the working directory.
  dataDir = std::filesystem::canonical(dataDir, ec).string();

  auto config = loadConfig(configDir);
  if (!config.ok()) {
    util::logLine("configuration: " + config.error().text);
    return 1;
  }

  std::unique_ptr<JailFactory> jails;
  std::string bwrapPath = findInPath(bwrap);
  // Starts as the reason for a failed lookup and is replaced below when bubblewrap is found but
  // its probe fails.
  std::string why = bwrapPath.empty() ? "was not found" : "";
  if (!bwrapPath.empty()) {
    if (Status s = probeBubblewrap(bwrapPath); s.ok()) {
      jails = bubblewrapFactory(bwrapPath);
    } else {
      why = "does not work here (" + s.error().text + ")";
    }
  }
  // Without a working bubblewrap the program stops unless -unsafe-host-exec was given, in which
  // case it warns and runs commands on the host.
  if (!jails) {
    if (!unsafeHostExec) {
      util::logLine(fill(kNoBubblewrap, {why}));
      return 1;
    }
    util::logLine(kUnsafeWarning);
    jails = hostFactory();
  }

  auto keySource = resolveKey(key, dataDir);
  if (!keySource.ok()) {
    util::logLine(keySource.error().text);
    return 1;
  }
  options.apiKey = keySource->key;
  options.publicBase = publicUrl;
  options.logRequests = logRequests;
  options.dataDir = dataDir;

  SandboxRegistry sandboxes(*config, *jails, dataDir);
  sandboxes.removeLeftovers();
  Service service(*config, sandboxes, options);
  // Bound before anything is printed, so the printed URL carries the real port when -listen asked
  // for port 0.
  auto url = service.bind();
  if (!url.ok()) {
    util::logLine(url.error().text);
    return 1;
  }
  // std::endl flushes, so a script reading the first line of standard output gets it at once.
  std::cout << "dororudazov-local listening on " << *url << std::endl;
  // The hint goes to standard error and only when the key came from the data directory or was just
  // generated.
  if (keySource->generated || keySource->fromFile) {
    std::cerr << (keySource->generated ? "Generated an API key and stored it in " : "Using the API key stored in ")
              << keySource->path << " (mode 0600). Point the MCP server at this service with:\n"
              << "  ZOROZAVODO_URL=" << *url << " ZOROZAVODO_API_KEY=\"$(cat " << keySource->path
              << ")\" zuzizuruve-rov\n";
  }

  // SIGINT and SIGTERM are taken by one thread that stops the listener;
  // the threads started from here on inherit the blocked mask.
  std::thread([&service] {
    // Waits for the signals main blocked; since every thread carries that mask, this call is where
    // they arrive, and service.stop ends serve below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    service.stop();
  }).detach();

  // Blocks until the listener stops; every sandbox is destroyed after that, before run returns.
  bool ok = service.serve();
  sandboxes.destroyAll();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe then fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread exists, so every thread started later inherits the mask and only the
  // sigwait thread in run takes SIGINT and SIGTERM.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return run(argc, argv);
}
