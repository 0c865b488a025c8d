/*
 * Turns a tool call's arguments into a JobRequest and writes that request out as JSON for the
 * service. jobReqOf reads each argument through Args, treating values of the wrong JSON kind as
 * absent, then settles the runtime, the network policy and the dependency list from the combined
 * arguments. writeJobRequest emits the fields in one fixed key order and skips empty ones;
 * encodeJobRequest wraps it into a standalone body. The rest build JSON-schema fragments for tool
 * definitions; inputsProperty and wasmProperty build theirs once into function-local statics and
 * hand out references to them.
 */
#include "mcp/job_request.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "mcp/registry.h"

namespace zz::mcp {

namespace {

// Callers write the key first and pass the writer on, so the array becomes that key's value; an
// empty list would still write [], which is why each caller checks for emptiness before calling.
void writeTexts(json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// Each byte goes through unsigned char before tolower, because passing a negative char such as a
// UTF-8 lead byte to tolower is undefined behaviour.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A JSON number as a 64-bit integer, the fraction dropped toward zero.
// Numbers are read as doubles, so values beyond the 64-bit range are held at
// its ends instead of wrapping into unrelated job indexes.
std::int64_t truncToInt(const json::Value& v) {
  double d = json::toDouble(v);
  // 2^63 is exactly representable as a double while the int64 maximum is not, so comparing with >=
  // 2^63 catches every value whose cast would overflow: 1e19 gives the int64 maximum, -1e19 the
  // minimum.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  // Inside the range, trunc drops the fraction toward zero before the cast: 2.9 gives 2 and -2.7
  // gives -2.
  return static_cast<std::int64_t>(std::trunc(d));
}

}  // namespace

// The order of these checks is the key order of the written object, so a new field goes in at the
// place it should appear.
void writeJobRequest(json::Writer& w, const JobRequest& r) {
  w.beginObject();
  if (!r.templ.empty()) w.key("template").string(r.templ);
  w.key("command").string(r.command);
  if (!r.cwd.empty()) w.key("cwd").string(r.cwd);
  if (!r.env.empty()) {
    w.key("env").beginObject();
    for (const auto& [k, v] : r.env) w.key(k).string(v);
    w.endObject();
  }
  if (r.timeoutS != 0) w.key("timeout_s").integer(r.timeoutS);
  if (!r.artifacts.empty()) writeTexts(w.key("artifacts"), r.artifacts);
  if (r.saveArtifacts) w.key("save_artifacts").boolean(true);
  if (!r.required.empty()) writeTexts(w.key("required_artifacts"), r.required);
  if (r.network) {
    w.key("network");
    client::writeNetworkPolicy(w, *r.network);
  }
  // A positive count is nested one level down, e.g. 3 becomes "retry":{"max_attempts":3}.
  if (r.maxAttempts > 0) w.key("retry").beginObject().key("max_attempts").integer(r.maxAttempts).endObject();
  if (!r.maxCostEUR.empty()) w.key("max_cost_eur").string(r.maxCostEUR);
  if (!r.maxCost.empty()) w.key("max_cost").string(r.maxCost);
  if (!r.webhookURL.empty()) w.key("webhook_url").string(r.webhookURL);
  if (!r.idemKey.empty()) w.key("idempotency_key").string(r.idemKey);
  if (!r.placement.empty()) w.key("placement").string(r.placement);
  if (!r.computeClass.empty()) w.key("compute_class").string(r.computeClass);
  // Because the field is optional, a caller's explicit false is written out, while an absent
  // argument leaves the key out altogether.
  if (r.dependencyCache) w.key("dependency_cache").boolean(*r.dependencyCache);
  if (!r.runtime.empty()) w.key("runtime").string(r.runtime);
  if (!r.inputs.empty()) {
    w.key("inputs").beginArray();
    // Input objects are written as the caller sent them; their members are not checked here.
    for (const auto& input : r.inputs) w.value(input);
    w.endArray();
  }
  if (!r.wasm.empty()) w.key("wasm").value(r.wasm);
  if (!r.dependsOn.empty()) {
    w.key("depends_on").beginArray();
    for (auto n : r.dependsOn) w.integer(n);
    w.endArray();
  }
  if (!r.optimizeFor.empty()) w.key("optimize_for").string(r.optimizeFor);
  w.endObject();
}

// A fresh Writer, so the body is exactly one top-level object.
std::string encodeJobRequest(const JobRequest& r) {
  json::Writer w;
  writeJobRequest(w, r);
  return w.take();
}

// Non-string items are skipped rather than converted: ["a", 1, ""] gives {"a", ""}.
std::vector<std::string> strList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) continue;
    const auto& s = item.get_string();
    out.emplace_back(s.data(), s.size());
  }
  return out;
}

// Keys land in a std::map, so they are written out in byte order; if a key appears twice in the
// object, the later value replaces the earlier one.
std::optional<std::map<std::string, std::string>> envArg(const Args& arguments) {
  const json::Value* v = arguments.get("env");
  if (v == nullptr || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> env;
  for (const auto& member : v->get_object()) {
    env[std::string(member.key())] = json::textForm(member.value());
  }
  return env;
}

Expected<JobRequest> jobReqOf(const Args& a, bool requireCommand) {
  JobRequest r;
  r.command = a.s("command");
  r.templ = a.s("template");
  r.cwd = a.s("cwd");
  r.maxCostEUR = a.s("max_cost_eur");
  r.maxCost = a.s("max_cost");
  r.webhookURL = a.s("webhook_url");
  r.idemKey = a.s("idempotency_key");
  r.placement = a.s("placement");
  r.computeClass = a.s("compute_class");
  r.optimizeFor = a.s("optimize_for");
  if (auto env = envArg(a)) r.env = std::move(*env);
  r.timeoutS = a.i("timeout_s", 0);
  r.saveArtifacts = a.b("save_artifacts");
  // Lowered here because the command check below compares with "wasi" exactly, so "WASI" with a
  // wasm object and no command still passes.
  r.runtime = lower(a.s("runtime"));
  r.artifacts = strList(a.get("artifacts"));
  r.required = strList(a.get("required_artifacts"));

  // A wasm object makes a wasm job unless the caller named a runtime; an
  // explicit runtime wins, so firecracker with a wasm object still needs a
  // command.
  if (const json::Value* wasm = a.get("wasm"); wasm != nullptr && wasm->is_object()) {
    r.wasm = wasm->get_object();
    if (r.runtime.empty()) r.runtime = "wasi";
  }
  // Without requireCommand, as for a batch's defaults, an empty command is kept and written as "".
  if (requireCommand && r.command.empty() && r.runtime != "wasi") return Error::plain(kMissingCommand);

  if (const json::Value* dc = a.get("dependency_cache"); dc != nullptr && dc->is_bool()) {
    r.dependencyCache = dc->get_bool();
  }
  if (const json::Value* inputs = a.get("inputs"); inputs != nullptr && inputs->is_array()) {
    for (const auto& item : inputs->get_array()) {
      // Items that are not objects are dropped without an error.
      if (item.is_object()) r.inputs.push_back(item.get_object());
    }
  }

  // Only the JSON boolean false switches the network off, and then any allow
  // list is moot; otherwise a non-empty allow list restricts it.
  if (const json::Value* inet = a.get("internet"); inet != nullptr && inet->is_bool() && !inet->get_bool()) {
    r.network = client::NetworkPolicy{"none", {}, {}};
  } else if (auto allow = strList(a.get("allow")); !allow.empty()) {
    r.network = client::NetworkPolicy{"allowlist", std::move(allow), {}};
  }

  // Zero or negative counts leave maxAttempts at 0, so no "retry" key is written.
  if (auto attempts = a.i("max_attempts", 0); attempts > 0) r.maxAttempts = attempts;

  if (const json::Value* deps = a.get("depends_on"); deps != nullptr && deps->is_array()) {
    for (const auto& item : deps->get_array()) {
      // Only JSON numbers count; a text such as "2" is skipped, and duplicate indexes are kept as
      // given.
      if (json::isNumber(item)) r.dependsOn.push_back(truncToInt(item));
    }
  }
  return r;
}

json::Object strArray(std::string_view description) {
  json::Object o;
  o["type"] = "array";
  o["items"] = json::Object{{"type", "string"}};
  o["description"] = description;
  return o;
}

json::Object strMap(std::string_view description) {
  json::Object o;
  o["type"] = "object";
  o["additionalProperties"] = json::Object{{"type", "string"}};
  o["description"] = description;
  return o;
}

namespace {

constexpr std::string_view kInputsDescription =
    "Result files of your earlier finished jobs to give this job (copied to ./input/<as>, checked by "
    "SHA-256). In run_batch, from_index refers to another job of the same batch and makes this job wait "
    "for it.";
constexpr std::string_view kInputJobIdDescription = "Source job ID.";
constexpr std::string_view kInputFromIndexDescription = "Batch only: index of the source job in this batch.";
constexpr std::string_view kInputNameDescription = "Result file name of the source job, e.g. output/data.csv";
constexpr std::string_view kInputAsDescription = "Optional file name under input/ (default: the base name).";

constexpr std::string_view kWasmModuleB64Description =
    "The WebAssembly module (WASI preview1), base64, up to 8 MB. Larger modules: pass them as an input "
    "and name it in module.";
constexpr std::string_view kWasmModuleDescription = "Or the name (inputs[].as) of an input that holds the module.";
constexpr std::string_view kWasmArgsDescription = "Arguments.";
constexpr std::string_view kWasmStdinDescription = "Standard input (text, up to 4 MB).";
constexpr std::string_view kWasmMemoryDescription = "Memory limit 16\u20131024 MB (default 128).";

}  // namespace

// The lambda runs once, on the first call, and the returned reference stays valid for the rest of
// the program; each item requires only "name", leaving job_id and from_index both optional in the
// schema.
const json::Object& inputsProperty() {
  static const json::Object property = [] {
    json::Object item = obj(
        json::Object{
            {"job_id", str(kInputJobIdDescription)},
            {"from_index", num(kInputFromIndexDescription)},
            {"name", str(kInputNameDescription)},
            {"as", str(kInputAsDescription)},
        },
        {"name"});
    json::Object o;
    o["type"] = "array";
    o["description"] = kInputsDescription;
    o["items"] = std::move(item);
    return o;
  }();
  return property;
}

// Built once on first use, like inputsProperty, and shared by every tool definition that nests it.
const json::Object& wasmProperty() {
  static const json::Object property = obj(json::Object{
      {"module_b64", str(kWasmModuleB64Description)},
      {"module", str(kWasmModuleDescription)},
      {"args", strArray(kWasmArgsDescription)},
      {"stdin", str(kWasmStdinDescription)},
      {"memory_mb", num(kWasmMemoryDescription)},
  });
  return property;
}

}  // namespace zz::mcp
