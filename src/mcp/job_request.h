// The job request: what the service receives for one background job, and
// the builder that makes it from a tool call's arguments.  run_job sends one;
// run_batch sends one per job and one for the batch's defaults, all built by
// jobReqOf so that a field reads the same way wherever it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/records.h"
#include "json/json.h"
#include "mcp/args.h"
#include "util/expected.h"

namespace zz::mcp {

// Written as one object with the keys in this order.  Every field is left
// out when empty (text "", 0, false, an empty list, map or object, absent),
// except `command`, which the service expects even for a wasm job.
struct JobRequest {
  std::string templ;                        // "template"
  std::string command;                      // "command", always written
  std::string cwd;                          // "cwd"
  std::map<std::string, std::string> env;   // "env"
  std::int64_t timeoutS = 0;                // "timeout_s"; negative values are sent
  std::vector<std::string> artifacts;       // "artifacts"
  bool saveArtifacts = false;               // "save_artifacts"
  std::vector<std::string> required;        // "required_artifacts"
  std::optional<client::NetworkPolicy> network;  // "network"
  std::int64_t maxAttempts = 0;             // "retry": {"max_attempts": n} when above 0
  std::string maxCostEUR;                   // "max_cost_eur", written before max_cost
  std::string maxCost;                      // "max_cost"; prices are decimal texts
  std::string webhookURL;                   // "webhook_url"
  std::string idemKey;                      // "idempotency_key"
  std::string placement;                    // "placement"
  std::string computeClass;                 // "compute_class"
  std::optional<bool> dependencyCache;      // "dependency_cache"; false is written
  std::string runtime;                      // "runtime", lower case
  std::vector<json::Object> inputs;         // "inputs", the caller's objects untouched
  json::Object wasm;                        // "wasm", the caller's object untouched
  std::vector<std::int64_t> dependsOn;      // "depends_on"
  std::string optimizeFor;                  // "optimize_for"
};

// Appends the request as one JSON object (for a batch body that nests it).
void writeJobRequest(json::Writer& w, const JobRequest& r);
// The request as the body of POST /v1/jobs.
std::string encodeJobRequest(const JobRequest& r);

// The text of the one error jobReqOf can report.
inline constexpr const char* kMissingCommand = "Missing parameter: command.";

// Builds a request from a run_job call's arguments or from one job object
// of a batch (wrapped in Args).  With requireCommand, a job that is not a
// wasm job and has no command fails with kMissingCommand; without it the
// builder never fails.  Arguments of the wrong JSON kind count as absent.
Expected<JobRequest> jobReqOf(const Args& arguments, bool requireCommand);

// The JSON string items of a list, empty texts included, in order; an empty
// list for anything that is not a list (v may be nullptr: absent).
std::vector<std::string> strList(const json::Value* v);

// The `env` argument as environment variables: every member's value in its
// text form (8080, 1e+06, true, <nil>).  nullopt when `env` is not an
// object; an empty object gives an empty map.
std::optional<std::map<std::string, std::string>> envArg(const Args& arguments);

// Property schemas of run_job's `inputs` (result files of earlier jobs) and
// `wasm` (a WebAssembly job), built once.
const json::Object& inputsProperty();
const json::Object& wasmProperty();

// A list of texts: {"type":"array","items":{"type":"string"},"description":...}.
json::Object strArray(std::string_view description);
// A map of texts: {"type":"object","additionalProperties":{"type":"string"},...}.
json::Object strMap(std::string_view description);

}  // namespace zz::mcp
