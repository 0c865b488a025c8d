// Records exchanged with the sandbox service, with their JSON forms.
// Encoders write fields in the order declared here and leave out fields
// whose rule is "omitted when empty"; decoders follow the lenient rules of
// json/reader.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/expected.h"
#include "util/timefmt.h"

namespace zz::client {

// The network rule of a new sandbox or job.
struct NetworkPolicy {
  std::string mode;                // "none" or "allowlist"; omitted when empty
  std::vector<std::string> allow;  // omitted when empty
  std::vector<std::string> block;  // omitted when empty; never filled by us
};
void writeNetworkPolicy(json::Writer& w, const NetworkPolicy& p);

struct CreateReq {
  std::string templ;                                // "template"
  std::int64_t timeoutS = 0;                        // "timeout_s"
  std::map<std::string, std::string> metadata;      // "metadata"
  std::optional<NetworkPolicy> network;             // "network"
  bool bench = false;                               // "bench"
  std::string placement;                            // "placement"
  std::string computeClass;                         // "compute_class"
  std::optional<bool> dependencyCache;              // "dependency_cache"
  std::string optimizeFor;                          // "optimize_for"
};
std::string encode(const CreateReq& r);

struct Sandbox {
  std::string network;
  std::string id;
  std::string templ;
  std::string state;
  std::int64_t vcpu = 0;
  std::int64_t memMB = 0;
  util::Timestamp createdAt;
  util::Timestamp expiresAt;
  std::map<std::string, std::string> metadata;
  std::optional<json::Object> info;  // free-form facts; "start_ms" is read
};
Status decode(const json::Value& v, Sandbox& out);

struct ExecReq {
  std::string cmd;                              // always sent
  std::map<std::string, std::string> env;       // omitted when empty
  std::string cwd;                              // omitted when empty
  std::int64_t timeoutMs = 0;                   // omitted when 0
  std::optional<std::string> stdinText;         // "stdin"; omitted when absent
  std::int64_t maxOutput = 0;                   // omitted when 0
};
std::string encode(const ExecReq& r);

struct ExecResp {
  std::int64_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  std::int64_t durationMs = 0;
  bool timedOut = false;
  bool truncated = false;
};
Status decode(const json::Value& v, ExecResp& out);

struct Entry {
  std::string name;
  bool isDir = false;
  std::int64_t size = 0;
};
Status decode(const json::Value& v, Entry& out);

struct Template {
  std::string name;
  std::string image;
  std::int64_t vcpu = 0;
  std::int64_t memMB = 0;
  bool snapshot = false;
};
Status decode(const json::Value& v, Template& out);

struct PortURL {
  std::string sandboxId;
  std::int64_t port = 0;
  std::string host;
  std::string url;
  std::string urlWithToken;
  std::string token;
};
Status decode(const json::Value& v, PortURL& out);

}  // namespace zz::client
