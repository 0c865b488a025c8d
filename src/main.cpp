// Start-up: configuration from flags and the environment, then the stdio
// server until input ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "mcp/registry.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "util/flags.h"
#include "util/log.h"

namespace {

constexpr const char* kProgram = "zuzizuruve-rov";
constexpr const char* kDefaultURL = "http://127.0.0.1:3000";
constexpr const char* kDefaultTemplate = "base";
constexpr std::int64_t kDefaultTimeoutS = 1800;

constexpr const char* kHelpURL = "QEL Sandbox API URL, e.g. https://api.qelsandbox.com";
constexpr const char* kHelpKey = "API key";
constexpr const char* kHelpTemplate = "default template";
constexpr const char* kHelpTimeout = "default sandbox lifetime (seconds)";
constexpr const char* kHelpVersion = "print the version";

constexpr const char* kMissingKey = "missing API key (-key or ZOROZAVODO_API_KEY)";

// An unset variable and one set to the empty text both mean "use the
// default".
std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(def);
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Hosts configured for the older command line start us as "... mcp";
  // the word counts only in the first place.
  if (!args.empty() && args.front() == "mcp") args.erase(args.begin());

  std::string url = envOr("ZOROZAVODO_URL", kDefaultURL);
  const char* envKey = std::getenv("ZOROZAVODO_API_KEY");
  std::string key = envKey != nullptr ? envKey : "";
  std::string templ = envOr("ZOROZAVODO_TEMPLATE", kDefaultTemplate);
  std::int64_t timeoutS = kDefaultTimeoutS;
  bool version = false;

  zz::util::FlagSet flags(kProgram);
  flags.text("url", &url, kHelpURL);
  flags.text("key", &key, kHelpKey, /*secret=*/true);
  flags.text("template", &templ, kHelpTemplate);
  flags.integer("timeout", &timeoutS, kHelpTimeout);
  flags.boolean("version", &version, kHelpVersion);

  std::string complaint;
  switch (flags.parse(args, complaint)) {
    case zz::util::FlagSet::Outcome::Ok: break;
    case zz::util::FlagSet::Outcome::Help: writeAll(2, complaint); return 0;
    case zz::util::FlagSet::Outcome::Error: writeAll(2, complaint); return 2;
  }

  // Before the key check, so that a host can ask for the version alone.
  if (version) {
    writeAll(1, std::string(kProgram) + " " + zz::mcp::kVersion + "\n");
    return 0;
  }

  if (key.empty()) {
    zz::util::logLine(kMissingKey);
    return 1;
  }

  zz::mcp::Server server;
  server.Version = zz::mcp::kVersion;
  server.DefaultTemplate = templ;
  server.DefaultTimeoutS = timeoutS;
  std::shared_ptr<zz::client::Client> api = zz::client::Client::New(url, key);

  // The catalog is built now, once, rather than by the first tools/list.
  (void)zz::mcp::Registry::get();

  zz::Status st = zz::mcp::ServeStdio(server, std::move(api), 0, 1);
  if (!st.ok()) {
    zz::util::logLine(st.error().text);
    return 1;
  }
  return 0;
}
