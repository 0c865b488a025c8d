// Request records as the service receives them (field order, omission
// rules, escaping) and reply records as we read them (lenient rules).
#include <gtest/gtest.h>

#include <string>

#include "client/records.h"
#include "json/json.h"

namespace zz::client {
namespace {

// The encoder leaves out fields that are unset, not fields that are false or empty. A
// dependencyCache set to false is sent, and a default NetworkPolicy that is present is sent as {}.
// A CreateReq with nothing set encodes as {}, and the members present follow one fixed order.
TEST(EncodeCreateReq, OmitsEmptyFieldsAndKeepsDeclaredOrder) {
  struct Case {
    const char* name;
    CreateReq req;
    const char* want;
  };
  CreateReq full;
  full.templ = "python";
  full.timeoutS = 600;
  full.metadata = {{"z", "1"}, {"a", "<&>"}};
  // NetworkPolicy is filled by position: mode, allow list, block list. The empty third field here
  // is left out of the output.
  full.network = NetworkPolicy{"allowlist", {"pypi.org", "10.0.0.0/8"}, {}};
  full.bench = true;
  full.placement = "node-3";
  full.computeClass = "fast";
  full.dependencyCache = true;
  full.optimizeFor = "price";
  CreateReq cacheOff;
  cacheOff.dependencyCache = false;
  CreateReq emptyNetwork;
  emptyNetwork.network = NetworkPolicy{};
  CreateReq noNetwork;
  // A mode with empty lists writes only the mode.
  noNetwork.network = NetworkPolicy{"none", {}, {}};
  const Case cases[] = {
      {"nothing set", CreateReq{}, "{}"},
      {"every field",
       full,
       R"({"template":"python","timeout_s":600,"metadata":{"a":"\u003c\u0026\u003e","z":"1"},)"
       R"("network":{"mode":"allowlist","allow":["pypi.org","10.0.0.0/8"]},"bench":true,)"
       R"("placement":"node-3","compute_class":"fast","dependency_cache":true,"optimize_for":"price"})"},
      {"present false cache is sent", cacheOff, R"({"dependency_cache":false})"},
      {"present empty network is sent", emptyNetwork, R"({"network":{}})"},
      {"network none", noNetwork, R"({"network":{"mode":"none"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.req), c.want);
  }
}

// A filled block list is written even when the mode is empty, and the empty mode is left out.
TEST(EncodeNetworkPolicy, BlockListIsWrittenWhenFilled) {
  json::Writer w;
  writeNetworkPolicy(w, NetworkPolicy{"", {}, {"evil.example"}});
  EXPECT_EQ(w.str(), R"({"block":["evil.example"]})");
}

// cmd is written every time, even when empty. env keys are sorted ("A" before "B"). A stdinText
// set to "" is sent as "stdin":"", so whether stdin is written depends on it being set, not on its
// content.
TEST(EncodeExecReq, CmdAlwaysOthersWhenSet) {
  struct Case {
    const char* name;
    ExecReq req;
    const char* want;
  };
  ExecReq bare;
  // Left at its defaults: it shows that the empty default cmd is still written.
  ExecReq emptyCmd;
  bare.cmd = "ls -la";
  ExecReq limits;
  limits.cmd = "make";
  limits.timeoutMs = 30000;
  limits.maxOutput = 65536;
  ExecReq full;
  full.cmd = "cat";
  full.env = {{"B", "2"}, {"A", "1"}};
  full.cwd = "/work";
  full.timeoutMs = 1;
  full.stdinText = "";
  full.maxOutput = 2;
  const Case cases[] = {
      {"command only", bare, R"({"cmd":"ls -la"})"},
      {"empty command still sent", emptyCmd, R"({"cmd":""})"},
      {"limits", limits, R"({"cmd":"make","timeout_ms":30000,"max_output":65536})"},
      {"everything, empty stdin present",
       full,
       R"({"cmd":"cat","env":{"A":"1","B":"2"},"cwd":"/work","timeout_ms":1,"stdin":"","max_output":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.req), c.want);
  }
}

// A parse failure is reported through EXPECT, but the test goes on with a default Value. The
// decode that follows then fails on it instead of the test crashing.
json::Value parsed(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value{};
}

TEST(DecodeSandbox, ReadsEveryFieldAndKeepsTheWrittenOffset) {
  Sandbox sb;
  // "network" comes first and "extra" is unknown, which shows that member order does not matter
  // and unknown members are ignored.
  auto st = decode(parsed(R"({"network":"allowlist","id":"sb_1","template":"python","state":"running",
      "vcpu":2,"mem_mb":1024,"created_at":"2025-03-09T14:05:00.123456789+02:00",
      "expires_at":"2025-03-09T14:15:00Z","metadata":{"k":"v"},"info":{"start_ms":812,"x":[1]},"extra":true})"),
                   sb);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(sb.network, "allowlist");
  EXPECT_EQ(sb.id, "sb_1");
  EXPECT_EQ(sb.templ, "python");
  EXPECT_EQ(sb.state, "running");
  EXPECT_EQ(sb.vcpu, 2);
  EXPECT_EQ(sb.memMB, 1024);
  EXPECT_TRUE(sb.createdAt.set);
  // The +02:00 offset is kept as 7200 seconds next to the nanosecond part, so the time as written
  // can be rebuilt.
  EXPECT_EQ(sb.createdAt.offsetSeconds, 7200);
  EXPECT_EQ(sb.createdAt.nanos, 123456789);
  // unixSeconds is the UTC instant: the same wall-clock second read as UTC, minus the 7200-second
  // offset.
  EXPECT_EQ(sb.createdAt.unixSeconds, 1741529100 - 7200);
  EXPECT_EQ(sb.expiresAt.unixSeconds, 1741529700);
  EXPECT_EQ(sb.metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_TRUE(sb.info.has_value());
  // info is kept as a raw JSON object and written back unchanged, nested array included.
  EXPECT_EQ(json::write(json::Value(*sb.info)), R"({"start_ms":812,"x":[1]})");
}

TEST(DecodeSandbox, MissingOptionalPartsStayEmpty) {
  Sandbox sb;
  // Members that are null count as missing, so metadata stays empty and info stays unset, and so
  // does expiresAt.
  ASSERT_TRUE(decode(parsed(R"({"id":"sb_2","metadata":null,"info":null})"), sb).ok());
  EXPECT_EQ(sb.id, "sb_2");
  EXPECT_EQ(sb.network, "");
  EXPECT_TRUE(sb.metadata.empty());
  EXPECT_FALSE(sb.info.has_value());
  EXPECT_FALSE(sb.expiresAt.set);
}

TEST(DecodeSandbox, LenientKeysLaterDuplicateWins) {
  Sandbox sb;
  // Member names match without regard to case. When "ID" and "id" both appear, the later one wins.
  // "Mem_MB" is the only memory key, so it fills memMB.
  ASSERT_TRUE(decode(parsed(R"({"ID":"first","Mem_MB":5,"id":"sb_exact","STATE":"a","state":"b"})"), sb).ok());
  EXPECT_EQ(sb.id, "sb_exact");
  EXPECT_EQ(sb.memMB, 5);
  EXPECT_EQ(sb.state, "b");
}

// decode returns an error for a member of the wrong type or an unreadable time, yet it still fills
// the other members. That is why id is checked after each failure.
TEST(DecodeSandbox, BadMembersFailButOthersAreRead) {
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"time not a text", R"({"id":"sb_3","expires_at":17})"},
      {"time not RFC 3339", R"({"id":"sb_3","expires_at":"tomorrow"})"},
      {"info not an object", R"({"id":"sb_3","info":[1,2]})"},
      {"vcpu a text", R"({"id":"sb_3","vcpu":"two"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    EXPECT_FALSE(decode(parsed(c.json), sb).ok());
    EXPECT_EQ(sb.id, "sb_3");
  }
}

// One sample for each of the remaining record kinds. Every member is given, so each field mapping
// from snake_case to the struct is checked.
TEST(DecodeRecords, ExecEntryTemplatePortUrl) {
  ExecResp e;
  ASSERT_TRUE(decode(parsed(R"({"exit_code":3,"stdout":"out","stderr":"err","duration_ms":41,"timed_out":true,"truncated":true})"), e).ok());
  EXPECT_EQ(e.exitCode, 3);
  EXPECT_EQ(e.stdoutText, "out");
  EXPECT_EQ(e.stderrText, "err");
  EXPECT_EQ(e.durationMs, 41);
  EXPECT_TRUE(e.timedOut);
  EXPECT_TRUE(e.truncated);

  Entry en;
  ASSERT_TRUE(decode(parsed(R"({"name":"src","is_dir":true,"size":4096})"), en).ok());
  EXPECT_EQ(en.name, "src");
  EXPECT_TRUE(en.isDir);
  EXPECT_EQ(en.size, 4096);

  Template t;
  ASSERT_TRUE(decode(parsed(R"({"name":"python","image":"img:3.12","vcpu":1,"mem_mb":512,"snapshot":true})"), t).ok());
  EXPECT_EQ(t.name, "python");
  EXPECT_EQ(t.image, "img:3.12");
  EXPECT_EQ(t.vcpu, 1);
  EXPECT_EQ(t.memMB, 512);
  EXPECT_TRUE(t.snapshot);

  PortURL p;
  ASSERT_TRUE(decode(parsed(R"({"sandbox_id":"sb_1","port":8080,"host":"h","url":"https://u","url_with_token":"https://u?t=x","token":"x"})"), p).ok());
  EXPECT_EQ(p.sandboxId, "sb_1");
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.host, "h");
  EXPECT_EQ(p.url, "https://u");
  EXPECT_EQ(p.urlWithToken, "https://u?t=x");
  EXPECT_EQ(p.token, "x");
}

}  // namespace
}  // namespace zz::client
