/*
 * Feeds single JSON-RPC lines to Server::Handle and compares the exact reply text. The tests cover
 * how ids are echoed and how malformed requests map to codes -32700, -32600, -32601 and -32602.
 * They also check the built-in lists, the protocol version that initialize picks, and how
 * tools/call treats a missing or unknown tool. Each call uses a fresh Server, so no line depends
 * on an earlier one.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include "mcp/registry.h"

namespace zz::mcp {
namespace {

// Stands for an empty optional, so notifications, which get no reply, fit into the same string
// table as answered requests.
constexpr const char* kNone = "<no response>";

std::string handle(std::string_view line) {
  // Created once and shared by every call, while the Server itself is built anew each time.
  static const auto session = Session::New(nullptr);
  Server server;
  std::optional<std::string> r = server.Handle(*session, line);
  return r ? *r : kNone;
}

struct Case {
  const char* name;
  std::string line;
  std::string want;
};

void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Only the first 80 characters of the line are printed, since one request holds over 20000
    // brackets.
    EXPECT_EQ(handle(c.line), c.want) << c.name << ": " << c.line.substr(0, 80);
  }
}

TEST(Handle, EchoesIdsOfEveryKind) {
  runTable({
      {"integer", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"number kept as written", R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {"big integer kept exactly", R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":{}})"},
      {"text", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {"text with escapes", R"({"jsonrpc":"2.0","id":"a\"b\u00e9<&>","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a\"b\u00e9\u003c\u0026\u003e","result":{}})"},
      {"object compacted", R"({"jsonrpc":"2.0","id": { "x" : [ 1 , 2 ] } ,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"x":[1,2]},"result":{}})"},
      {"null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"absent: a known method is still answered", R"({"jsonrpc":"2.0","method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"later duplicate wins", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"keys without regard to case", R"({"JSONRPC":"2.0","Id":4,"METHOD":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {"unknown members ignored", R"({"jsonrpc":"2.0","id":5,"method":"ping","extra":[1,{}],"params":7})",
       R"({"jsonrpc":"2.0","id":5,"result":{}})"},
  });
}

TEST(Handle, AnswersMalformedMessagesWithTheirErrorCodes) {
  // The message goes on with the parser's own detail. The check therefore accepts any non-empty
  // text between this prefix and the three-character suffix, which is why the size must exceed
  // both.
  const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: )";
  // 10001 nested arrays are rejected as a parse error.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  struct Prefix {
    const char* name;
    std::string line;
  } parseCases[] = {
      {"not JSON", "hello"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"},
      {"numeric method", R"({"jsonrpc":"2.0","id":1,"method":7})"},
      {"numeric jsonrpc", R"({"jsonrpc":2,"id":1,"method":"ping"})"},
      {"text", R"("ping")"},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"method":"ping")"},
      {"two values", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})"},
      {"nested too deep", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep + "}"},
  };
  // Each of these cases gets -32700 with id null, even where an id was readable. That includes a
  // batch, a method or version of the wrong type, and a second value after the first.
  for (const auto& c : parseCases) {
    std::string got = handle(c.line);
    EXPECT_TRUE(got.starts_with(parseError) && got.ends_with("\"}}") && got.size() > parseError.size() + 3)
        << c.name << ": " << got;
  }
  // Structural faults give -32600 and echo the id when one is present. An unknown method gives
  // -32601, with the name quoted and JSON-escaped inside the message. Method names are
  // case-sensitive although member names are not. The two notifications get no reply, while ping
  // without an id is answered, so silence depends on the method and not only on the missing id.
  runTable({
      {"null line", "null", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"empty object", "{}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"version 1.0", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"no version", R"({"id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"empty method", R"({"jsonrpc":"2.0","id":3,"method":""})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"null method", R"({"jsonrpc":"2.0","id":3,"method":null})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"empty method without id", R"({"jsonrpc":"2.0","method":""})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"foo/bar"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method \"foo/bar\" is not supported"}})"},
      {"method names are case-sensitive", R"({"jsonrpc":"2.0","id":3,"method":"PING"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method \"PING\" is not supported"}})"},
      {"quoted with escapes", R"({"jsonrpc":"2.0","id":3,"method":"a\"b\\c\nd"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method \"a\\\"b\\\\c\\nd\" is not supported"}})"},
      {"unknown method with id null", R"({"jsonrpc":"2.0","id":null,"method":"foo"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method \"foo\" is not supported"}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kNone},
      {"cancel notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", kNone},
  });
}

// Prompts and resources are always empty lists and any cursor is ignored. The tools list is
// whatever the Registry builds, inserted as is, so this test does not pin the tool definitions.
TEST(Handle, AnswersTheListsItKeepsItself) {
  runTable({
      {"prompts", R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {"resources", R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {"tools", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":)" + Registry::get().toolsListJson() + "}"},
  });
}

TEST(Handle, InitializeChoosesASupportedVersion) {
  // The \\n pairs are JSON newline escapes inside the expected reply. The arrow stays a raw UTF-8
  // character, because the encoder does not escape non-ASCII text.
  const std::string instructions =
      "QEL Sandbox provides isolated Linux microVMs (Firecracker) for running code.\\n"
      "Workflow: create_sandbox \u2192 run_command / run_code / write_file / read_file \u2192 kill_sandbox when "
      "done.\\n"
      "If you omit sandbox_id, the last sandbox created in this session is used (and one is created if there "
      "is none).\\n"
      "A sandbox has internet access (no private networks, no SMTP), root and its own disk. When its timeout "
      "expires it is destroyed together with its data.";
  // Builds the exact reply for one version. Result keys appear in sorted order: capabilities,
  // instructions, protocolVersion, serverInfo.
  auto response = [&](std::string_view version) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
           instructions + R"(","protocolVersion":")" + std::string(version) +
           R"(","serverInfo":{"name":"zorozavodo","title":"QEL Sandbox","version":"0.7.0"}}})";
  };
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
  // The four known versions are echoed. Anything else falls back to 2025-06-18: an unknown value,
  // a trailing blank, a number, params that are a list or null, or no params at all. The key
  // matches in any case.
  runTable({
      {"2024-11-05", head + R"(,"params":{"protocolVersion":"2024-11-05"}})", response("2024-11-05")},
      {"2025-03-26", head + R"(,"params":{"protocolVersion":"2025-03-26"}})", response("2025-03-26")},
      {"2025-06-18", head + R"(,"params":{"protocolVersion":"2025-06-18"}})", response("2025-06-18")},
      {"2025-11-25", head + R"(,"params":{"protocolVersion":"2025-11-25"}})", response("2025-11-25")},
      {"unknown version", head + R"(,"params":{"protocolVersion":"1999-01-01"}})", response("2025-06-18")},
      {"version with a blank", head + R"(,"params":{"protocolVersion":"2024-11-05 "}})", response("2025-06-18")},
      {"version not a text", head + R"(,"params":{"protocolVersion":20241105}})", response("2025-06-18")},
      {"params a list", head + R"(,"params":["2024-11-05"]})", response("2025-06-18")},
      {"params null", head + R"(,"params":null})", response("2025-06-18")},
      {"no params", head + "}", response("2025-06-18")},
      {"key without regard to case", head + R"(,"params":{"ProtocolVersion":"2025-03-26"}})", response("2025-03-26")},
  });
}

TEST(Handle, ToolsCallNeedsAToolName) {
  const std::string missing = R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"missing tool name"}})";
  const std::string head = R"({"jsonrpc":"2.0","id":9,"method":"tools/call")";
  // A missing, empty or non-text name is a JSON-RPC error. An unknown tool, by contrast, is a tool
  // result with isError set, and its name is escaped like any other text.
  runTable({
      {"no params", head + "}", missing},
      {"params null", head + R"(,"params":null})", missing},
      {"params a list", head + R"(,"params":["run_command"]})", missing},
      {"empty name", head + R"(,"params":{"name":""}})", missing},
      {"name not a text", head + R"(,"params":{"name":5}})", missing},
      {"unknown tool is a tool result", head + R"(,"params":{"name":"no_such_tool"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Unknown tool no_such_tool","type":"text"}],"isError":true}})"},
      {"name tag without regard to case", head + R"(,"params":{"NAME":"no_such_tool","Arguments":null}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Unknown tool no_such_tool","type":"text"}],"isError":true}})"},
      {"tool name is escaped on the way out", head + R"(,"params":{"name":"<b>"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Unknown tool \u003cb\u003e","type":"text"}],"isError":true}})"},
  });
  // Arguments given as a list yield "Invalid arguments: " for a tool that does not exist, so
  // arguments are checked before the name is looked up. The parser's detail is matched only by
  // prefix and suffix.
  std::string got = handle(head + R"(,"params":{"name":"no_such_tool","arguments":[1]}})");
  EXPECT_TRUE(got.starts_with(R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Invalid arguments: )") &&
              got.ends_with(R"(","type":"text"}],"isError":true}})"))
      << got;
}

}  // namespace
}  // namespace zz::mcp
