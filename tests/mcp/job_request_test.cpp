// The job request builder and its JSON form: which argument reaches which
// key, in which order, and what is left out.  Each case is a tool call's
// arguments and the exact body that goes to the service.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "mcp/args.h"
#include "mcp/job_request.h"

namespace zz::mcp {
namespace {

// Parses the text into Args. A parse failure fails the test, and a non-object gives an empty Args.
Args argsOf(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok() || !v->is_object()) return Args();
  return Args(v->as_object());
}

// One job-request case: the tool-call arguments, and the exact JSON text that encodeJobRequest
// must produce for them.
struct BodyCase {
  const char* name;
  const char* args;
  const char* body;
};

// run_job's reading: the command is required unless the job is a wasm job.
TEST(JobRequest, BodyForRunJobArguments) {
  // The "every field" case passes its keys roughly in reverse, and the output follows the
  // encoder's fixed order (template, command, cwd, env and so on), not the input order. Env keys
  // come out sorted ("B","A" becomes "A","B"). allow becomes network with mode allowlist,
  // max_attempts moves into a retry object, and internet false replaces any allow list with mode
  // none.
  const BodyCase cases[] = {
      {"command only", R"({"command":"ls"})", R"({"command":"ls"})"},
      {"texts are not trimmed", R"({"command":" ls ","cwd":" /w "})", R"({"command":" ls ","cwd":" /w "})"},
      {"every field, in the record's order",
       R"({"optimize_for":"price","depends_on":[2],"wasm":{"stdin":"x"},"inputs":[{"name":"o.csv"}],
           "runtime":"wasi","dependency_cache":true,"compute_class":"economy","placement":"fast",
           "idempotency_key":"k1","webhook_url":"https://h/x","max_cost":"0.10","max_cost_eur":"0.09",
           "max_attempts":2,"allow":["pypi.org"],"required_artifacts":["out/r.csv"],"save_artifacts":true,
           "artifacts":["*.csv"],"timeout_s":60,"env":{"B":"2","A":"1"},"cwd":"/w","command":"make",
           "template":"py"})",
       R"({"template":"py","command":"make","cwd":"/w","env":{"A":"1","B":"2"},"timeout_s":60,)"
       R"("artifacts":["*.csv"],"save_artifacts":true,"required_artifacts":["out/r.csv"],)"
       R"("network":{"mode":"allowlist","allow":["pypi.org"]},"retry":{"max_attempts":2},)"
       R"("max_cost_eur":"0.09","max_cost":"0.10","webhook_url":"https://h/x","idempotency_key":"k1",)"
       R"("placement":"fast","compute_class":"economy","dependency_cache":true,"runtime":"wasi",)"
       R"("inputs":[{"name":"o.csv"}],"wasm":{"stdin":"x"},"depends_on":[2],"optimize_for":"price"})"},
      {"wasm object without command is a wasi job", R"({"wasm":{"module_b64":"AGFzbQ=="}})",
       R"({"command":"","runtime":"wasi","wasm":{"module_b64":"AGFzbQ=="}})"},
      {"wasm keys passed on sorted, unknown ones too",
       R"({"wasm":{"stdin":"in","args":["a",1],"zeta":{"b":1,"a":null},"memory_mb":64}})",
       R"({"command":"","runtime":"wasi","wasm":{"args":["a",1],"memory_mb":64,"stdin":"in","zeta":{"a":null,"b":1}}})"},
      {"empty wasm object: wasi, no wasm key", R"({"wasm":{}})", R"({"command":"","runtime":"wasi"})"},
      {"wasm not an object is ignored", R"({"command":"x","wasm":"AGFz"})", R"({"command":"x"})"},
      {"runtime in capitals", R"({"runtime":"WASI"})", R"({"command":"","runtime":"wasi"})"},
      {"explicit runtime wins over wasm", R"({"command":"x","runtime":"Firecracker","wasm":{"module":"m"}})",
       R"({"command":"x","runtime":"firecracker","wasm":{"module":"m"}})"},
      {"internet false wins over allow", R"({"command":"x","internet":false,"allow":["a.org"]})",
       R"({"command":"x","network":{"mode":"none"}})"},
      {"internet as text does not switch off", R"({"command":"x","internet":"false","allow":["a.org"]})",
       R"({"command":"x","network":{"mode":"allowlist","allow":["a.org"]}})"},
      {"internet true and no allow", R"({"command":"x","internet":true})", R"({"command":"x"})"},
      {"allow keeps only texts", R"({"command":"x","allow":["10.1.0.0/16",5,null]})",
       R"({"command":"x","network":{"mode":"allowlist","allow":["10.1.0.0/16"]}})"},
      {"empty allow", R"({"command":"x","allow":[]})", R"({"command":"x"})"},
      {"allow not a list", R"({"command":"x","allow":"a.org"})", R"({"command":"x"})"},
      {"cost as number is not sent", R"({"command":"x","max_cost":0.1,"max_cost_eur":1})", R"({"command":"x"})"},
      {"artifacts as a single text is not sent", R"({"command":"x","artifacts":"out/","required_artifacts":7})",
       R"({"command":"x"})"},
      {"artifacts keep empty texts, skip others", R"({"command":"x","artifacts":["a","",3,"b"]})",
       R"({"command":"x","artifacts":["a","","b"]})"},
      {"timeout as text", R"({"command":"x","timeout_s":"600"})", R"({"command":"x","timeout_s":600})"},
      {"timeout zero is left out", R"({"command":"x","timeout_s":0})", R"({"command":"x"})"},
      {"negative timeout is sent", R"({"command":"x","timeout_s":-5})", R"({"command":"x","timeout_s":-5})"},
      {"timeout fraction dropped", R"({"command":"x","timeout_s":12.9})", R"({"command":"x","timeout_s":12})"},
      {"max_attempts 3", R"({"command":"x","max_attempts":3})", R"({"command":"x","retry":{"max_attempts":3}})"},
      {"max_attempts 0", R"({"command":"x","max_attempts":0})", R"({"command":"x"})"},
      {"max_attempts -1", R"({"command":"x","max_attempts":-1})", R"({"command":"x"})"},
      {"depends_on keeps numbers, truncated", R"({"command":"x","depends_on":[1,"2",3.9,-0.5]})",
       R"({"command":"x","depends_on":[1,3,0]})"},
      {"depends_on beyond 64 bits held at the end", R"({"command":"x","depends_on":[1e300,-1e300]})",
       R"({"command":"x","depends_on":[9223372036854775807,-9223372036854775808]})"},
      {"env values in text form",
       R"({"command":"x","env":{"PORT":8080,"ON":true,"BIG":1000000,"HALF":0.5,"NIL":null,"L":[1,"a"],"S":"v"}})",
       R"({"command":"x","env":{"BIG":"1e+06","HALF":"0.5","L":"[1 a]","NIL":"\u003cnil\u003e","ON":"true",)"
       R"("PORT":"8080","S":"v"}})"},
      {"env as text", R"({"command":"x","env":"A=1"})", R"({"command":"x"})"},
      {"empty env", R"({"command":"x","env":{}})", R"({"command":"x"})"},
      {"dependency_cache false is written", R"({"command":"x","dependency_cache":false})",
       R"({"command":"x","dependency_cache":false})"},
      {"dependency_cache as text is absent", R"({"command":"x","dependency_cache":"false"})", R"({"command":"x"})"},
      {"save_artifacts as text is false", R"({"command":"x","save_artifacts":"true"})", R"({"command":"x"})"},
      {"inputs keep objects with all keys, sorted",
       R"({"command":"x","inputs":[{"name":"o/d.csv","job_id":"job_1","as":"d.csv","sha":"ab"},"x",7,{"from_index":0}]})",
       R"({"command":"x","inputs":[{"as":"d.csv","job_id":"job_1","name":"o/d.csv","sha":"ab"},{"from_index":0}]})"},
      {"inputs not a list", R"({"command":"x","inputs":{"name":"a"}})", R"({"command":"x"})"},
      {"texts escaped for HTML", R"({"command":"a<b && c>d"})", R"({"command":"a\u003cb \u0026\u0026 c\u003ed"})"},
      {"unknown keys dropped", R"({"command":"x","priority":9,"Command":"y"})", R"({"command":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing true makes the command required, as in run_job. A wasm object, or a runtime of
    // "wasi" in any case, satisfies that and writes command as "". Numbers follow the Args rules:
    // "600" gives 600 and 12.9 gives 12, and depends_on items are truncated and clamped to the
    // 64-bit ends. A timeout_s of 0 and a max_attempts of 0 or less are left out, while a negative
    // timeout_s is still sent.
    auto req = jobReqOf(argsOf(c.args), true);
    ASSERT_TRUE(req.ok()) << req.error().text;
    EXPECT_EQ(encodeJobRequest(*req), c.body);
  }
}

// Only a name and the arguments are needed, because every case expects the same error.
struct MissingCase {
  const char* name;
  const char* args;
};

TEST(JobRequest, CommandRequiredUnlessWasi) {
  // wasi comes only from a runtime text equal to "wasi" ignoring case, or from a wasm object
  // without another runtime. So " wasi" with a space, an explicit firecracker runtime and a wasm
  // text all still need a command.
  const MissingCase cases[] = {
      {"no arguments", R"({})"},
      {"empty command", R"({"command":""})"},
      {"command as number", R"({"command":42})"},
      {"firecracker with wasm", R"({"runtime":"firecracker","wasm":{"module":"m"}})"},
      {"runtime with spaces is not wasi", R"({"runtime":" wasi"})"},
      {"wasm not an object", R"({"wasm":"AGFz"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = jobReqOf(argsOf(c.args), true);
    ASSERT_FALSE(req.ok());
    // The text must match exactly, including the closing full stop.
    EXPECT_EQ(req.error().text, "Missing parameter: command.");
  }
}

// Batch jobs and batch defaults may leave the command to the defaults.
TEST(JobRequest, WithoutRequirementAnEmptyCommandIsWritten) {
  // With false, a missing command is written as "" instead of refused, and the other arguments
  // still convert; for example the text "30" gives timeout_s 30.
  const BodyCase cases[] = {
      {"nothing", R"({})", R"({"command":""})"},
      {"template only", R"({"template":"py","timeout_s":"30"})", R"({"template":"py","command":"","timeout_s":30})"},
      {"firecracker without command", R"({"runtime":"firecracker"})", R"({"command":"","runtime":"firecracker"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = jobReqOf(argsOf(c.args), false);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(encodeJobRequest(*req), c.body);
  }
}

// envArg gives nullopt for an absent env, a null env or a non-object env, and an engaged empty map
// for {}, so callers can tell "not given" from "given empty".
TEST(JobRequest, EnvArgTellsAbsentFromEmpty) {
  EXPECT_FALSE(envArg(argsOf(R"({})")).has_value());
  EXPECT_FALSE(envArg(argsOf(R"({"env":null})")).has_value());
  EXPECT_FALSE(envArg(argsOf(R"({"env":["A=1"]})")).has_value());
  auto empty = envArg(argsOf(R"({"env":{}})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zz::mcp
