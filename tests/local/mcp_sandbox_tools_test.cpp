// The eleven sandbox tools through the real binary against the real local
// service: real commands, files, time limits, binary files, published
// ports, and what a sandbox cannot reach.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "local/mcp_on_local.h"
#include "util/base64.h"

namespace zz::test {
namespace {

// Fixture for the sandbox tools; each test runs in its own server session.
class McpOnLocal : public McpOnLocalTest {
 protected:
  // Deletes every sandbox the service lists, going through the service's REST client rather than a
  // tool.
  void TearDown() override {
    // Sandboxes this session made go with it.
    auto r = asJson(svc_->client()->Get("/v1/sandboxes"));
    if (r.body.is_array()) {
      // str(s, "id") reads each record's ID, and each deletion is not checked.
      for (auto& s : r.body.as_array()) svc_->client()->Delete("/v1/sandboxes/" + str(s, "id"));
    }
  }

  // Creates a sandbox through the tool; its ID.
  std::string create(bj::object args = {}) {
    std::string text = ok("create_sandbox", std::move(args));
    std::smatch m;
    // Only the start of the reply is matched, so create works with any arguments whatever the
    // details after "created".
    EXPECT_TRUE(std::regex_search(text, m, std::regex("^Sandbox (sb_[0-9a-f]+) created"))) << text;
    // Returns an empty ID when the reply did not match, after the test has already failed.
    return m.size() > 1 ? m[1].str() : "";
  }
};

// Texts with the parts that vary (IDs, times, durations) as patterns.
void expectMatches(const std::string& text, const std::string& pattern) {
  // regex_match needs the pattern to cover the whole text, trailing newline included.
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text:\n" << text << "\npattern:\n" << pattern;
}

TEST_F(McpOnLocal, CreateSandboxReportsWhatTheServiceGave) {
  // With no arguments the reply shows the base template's 2 vCPU and 2048 MB, and the new sandbox
  // becomes current.
  expectMatches(ok("create_sandbox"),
                "Sandbox sb_[0-9a-f]+ created \\(template base, 2 vCPU, 2048 MB RAM, start [0-9]+ ms\\)\\. "
                "Expires [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\\. It is now the current sandbox\\.");
  // internet=false adds ", no internet" to the details in parentheses.
  expectMatches(ok("create_sandbox", {{"internet", false}, {"timeout_s", 600}}),
                "Sandbox sb_[0-9a-f]+ created \\(template base, 2 vCPU, 2048 MB RAM, start [0-9]+ ms, no internet\\)\\. "
                "Expires .* UTC\\. It is now the current sandbox\\.");
  // An allow list is refused outright rather than widened or ignored.
  auto refused = call("create_sandbox", {{"allow", bj::array{"pypi.org"}}});
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.text,
            "Error: network allowlists cannot be enforced by this local service – create the sandbox with full "
            "internet access (internet true, no allow list) or with none (internet false)");
  // An unknown template is an error that names the templates that do exist.
  auto unknown = call("create_sandbox", {{"template", "gpu"}});
  EXPECT_TRUE(unknown.isError);
  EXPECT_EQ(unknown.text, "Error: unknown template \"gpu\" – available templates: base");
}

TEST_F(McpOnLocal, CommandsAndCodeRunForReal) {
  struct Case {
    const char* tool;
    bj::object args;
    std::string pattern;
  };
  // Each pattern shows the reply layout: an exit code and duration line, then stdout and stderr in
  // their own sections, or "(no output)" when both are empty.
  const std::vector<Case> cases = {
      {"run_command", {{"command", "echo hi"}}, "exit_code: 0  \\|  [0-9]+ ms\n--- stdout ---\nhi\n"},
      {"run_command", {{"command", "printf abc; printf oops >&2; exit 4"}},
       "exit_code: 4  \\|  [0-9]+ ms\n--- stdout ---\nabc\n--- stderr ---\noops"},
      {"run_command", {{"command", "true"}}, "exit_code: 0  \\|  [0-9]+ ms\n\\(no output\\)"},
      {"run_command", {{"command", "echo $A-$B; pwd"}, {"env", bj::object{{"A", "x"}, {"B", 8080}}}, {"cwd", "/tmp"}},
       "exit_code: 0  \\|  [0-9]+ ms\n--- stdout ---\nx-8080\n/tmp\n"},
      {"run_code", {{"code", "import sys\nprint(sys.version_info[0])"}}, "exit_code: 0  \\|  [0-9]+ ms\n--- stdout ---\n3\n"},
      {"run_code", {{"code", "console.log(6*7)"}, {"language", "node"}}, "exit_code: 0  \\|  [0-9]+ ms\n--- stdout ---\n42\n"},
      {"run_code", {{"code", "echo $((2+3))"}, {"language", "bash"}}, "exit_code: 0  \\|  [0-9]+ ms\n--- stdout ---\n5\n"},
      {"run_code", {{"code", "raise SystemExit(3)"}}, "exit_code: 3  \\|  [0-9]+ ms\n\\(no output\\)"},
      {"run_command", {{"command", "sleep 30"}, {"timeout_s", 1}},
       "exit_code: 137 \\(time limit exceeded, process killed\\)  \\|  [0-9]+ ms\n\\(no output\\)"},
  };
  // SCOPED_TRACE labels any failure with the case's arguments.
  for (const auto& c : cases) {
    SCOPED_TRACE(bj::serialize(c.args));
    expectMatches(ok(c.tool, c.args), c.pattern);
  }
  // The code files stay under /tmp.
  std::string ls = ok("run_command", {{"command", "ls /tmp | grep -c '^qel_code_'"}});
  EXPECT_NE(ls.find("--- stdout ---\n4\n"), std::string::npos) << ls;
}

TEST_F(McpOnLocal, LargeOutputIsCutAtOneMegabyte) {
  // 2,000,000 bytes of 'a' exceed the 1 MB cap.
  std::string text = ok("run_command", {{"command", "head -c 2000000 /dev/zero | tr '\\0' a"}});
  // Only the first line is checked; it carries the truncation note.
  expectMatches(text.substr(0, text.find('\n') + 1),
                "exit_code: 0 \\(output truncated to 1 MB – redirect large output to a file\\)  \\|  [0-9]+ ms\n");
}

TEST_F(McpOnLocal, FilesTextAndBinary) {
  create();
  // "print('hi')\n" is 12 bytes.
  EXPECT_EQ(ok("write_file", {{"path", "/home/user/app/main.py"}, {"content", "print('hi')\n"}}),
            "Wrote 12 bytes to /home/user/app/main.py.");
  EXPECT_EQ(ok("read_file", {{"path", "/home/user/app/main.py"}}), "print('hi')\n");
  expectMatches(ok("run_command", {{"command", "python3 main.py"}, {"cwd", "/home/user/app"}}),
                "exit_code: 0  \\|  [0-9]+ ms\n--- stdout ---\nhi\n");

  std::string bytes;
  // The blob holds all 256 byte values, so it cannot be sent as plain text and goes over as base64
  // with base64=true.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string b64 = util::base64Encode(bytes);
  EXPECT_EQ(ok("write_file", {{"path", "/root/blob.bin"}, {"content", b64}, {"base64", true}}),
            "Wrote 256 bytes to /root/blob.bin.");
  // read_file returns non-text content as a header plus base64, here identical to what was
  // written.
  EXPECT_EQ(ok("read_file", {{"path", "/root/blob.bin"}}), "Binary file (256 bytes), base64:\n" + b64);
  // md5sum checks the bytes on disk independently of the tools.
  expectMatches(ok("run_command", {{"command", "md5sum < /root/blob.bin"}}),
                "exit_code: 0  \\|  [0-9]+ ms\n--- stdout ---\ne2c865db4162bed963bfaa9ef6ac18f0  -\n");
  // A file written by a command comes back as the command wrote it.
  ok("run_command", {{"command", "printf 'caf\\351' > /root/latin1.txt; : > /root/empty"}});
  // printf writes "caf" and the single octal byte 351, 4 bytes in all, which are not valid UTF-8,
  // so read_file reports a binary file.
  EXPECT_EQ(ok("read_file", {{"path", "/root/latin1.txt"}}), "Binary file (4 bytes), base64:\nY2Fm6Q==");
  // An empty file comes back as empty text, without the binary header.
  EXPECT_EQ(ok("read_file", {{"path", "/root/empty"}}), "");

  ok("run_command", {{"command", "mkdir -p /root/d/logs && printf '123456789012' > /root/d/a.txt"}});
  // Files show their size in bytes, and directories end in a slash.
  EXPECT_EQ(ok("list_files", {{"path", "/root/d"}}), "a.txt  (12 B)\nlogs/\n");
  EXPECT_EQ(ok("list_files", {{"path", "/root/d/logs"}}), "/root/d/logs is empty.");
  // The listing with no path contains blob.bin, which was written to /root.
  std::string home = ok("list_files");
  EXPECT_NE(home.find("blob.bin  (256 B)\n"), std::string::npos) << home;

  auto missing = call("read_file", {{"path", "/root/none"}});
  EXPECT_TRUE(missing.isError);
  EXPECT_EQ(missing.text, "Error: no such file or directory: /root/none");
}

TEST_F(McpOnLocal, ManagementTools) {
  std::string first = create();
  std::string second = create({{"timeout_s", 300}});
  std::string list = ok("list_sandboxes");
  // Every line must match this form, and the optional tail marks the current sandbox.
  expectMatches(list, "(sb_[0-9a-f]+  template=base  state=running  expires=[0-9:]{8} UTC(  ← current)?\n)+");
  EXPECT_NE(list.find(second + "  template=base  state=running  expires="), std::string::npos);
  // Exactly two lines are listed, one per sandbox made in this test.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2);
  EXPECT_NE(list.find("UTC  ← current\n"), std::string::npos);
  // first was created earlier, so it is listed before second.
  EXPECT_LT(list.find(first), list.find(second));
  EXPECT_EQ(ok("list_templates"), "base  (host system under bubblewrap (Debian, python3), 2 vCPU, 2048 MB)\n");
  // Naming first here makes it the current sandbox: kill_sandbox without an ID then destroys
  // first, not second, which was created last.
  expectMatches(ok("set_timeout", {{"timeout_s", 7200}, {"sandbox_id", first}}),
                "Sandbox " + first + " now expires [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC\\.");
  auto bad = call("set_timeout", {{"timeout_s", 0}});
  EXPECT_TRUE(bad.isError);
  // 0 is outside the range 1 to 86400.
  EXPECT_EQ(bad.text, "Error: timeout_s must be between 1 and 86400 seconds");

  EXPECT_EQ(ok("kill_sandbox"), "Sandbox " + first + " destroyed.");
  // Naming a destroyed sandbox is an error; no new sandbox is made in its place.
  auto gone = call("run_command", {{"command", "true"}, {"sandbox_id", first}});
  EXPECT_TRUE(gone.isError);
  EXPECT_EQ(gone.text, "Error: sandbox " + first + " not found (it may have expired or been destroyed)");
  EXPECT_EQ(ok("kill_sandbox", {{"sandbox_id", second}}), "Sandbox " + second + " destroyed.");
  EXPECT_EQ(ok("list_sandboxes"), "No sandboxes are running.");
}

// get_public_url for a web server in the sandbox, and a fetch through it.
TEST_F(McpOnLocal, PublicUrlReachesTheApp) {
  // A sandbox without internet is still reached through the published URL.
  create({{"internet", false}});
  ok("write_file", {{"path", "/root/site/index.html"}, {"content", "hello through the proxy\n"}});
  // nohup and & let the server outlive this command.
  ok("run_command", {{"command", "cd /root/site && nohup python3 -m http.server 8000 >/tmp/srv.log 2>&1 &"}});
  // Polls up to 50 times, 0.1 s apart, until the port accepts a connection, so the URL is fetched
  // only after the server is up.
  ok("run_command", {{"command", "for i in $(seq 50); do bash -c 'exec 3<>/dev/tcp/127.0.0.1/8000' 2>/dev/null && break; "
                                  "sleep 0.1; done"}});
  std::string text = ok("get_public_url", {{"port", 8000}});
  std::smatch m;
  // The reply's url and token lines are captured for the exact check and the fetch below.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nurl: (\\S+)\ntoken: (\\S+)\n"))) << text;
  std::string url = m[1], token = m[2];
  // The URL's . and ? are escaped for the regex, while the token goes in unescaped.
  expectMatches(text, "Port 8000 of sandbox sb_[0-9a-f]+:\nurl_with_token: " + std::regex_replace(url, std::regex("[.?]"), "\\$&") +
                          "\\?qel_token=" + token + "\nurl: .*\ntoken: " + token +
                          "\nOpen url_with_token in a browser, or call url with the header X-QEL-Token: " + token +
                          "\\. If you get \"nothing is listening\", start the app in the background and make it listen "
                          "on 0\\.0\\.0\\.0:8000\\.");
  httplib::Client http("127.0.0.1", svc_->port());
  // Keeps the path after host:port, because the client below already points at the service.
  std::string path = url.substr(url.find('/', url.find("://") + 3));
  auto r = http.Get(path, {{"X-QEL-Token", token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello through the proxy\n");
  // Port 0 is refused.
  auto bad = call("get_public_url", {{"port", 0}});
  EXPECT_TRUE(bad.isError);
}

TEST_F(McpOnLocal, SandboxCannotReachTheHost) {
  // The secret lives only in a host temp directory.
  std::string dir = makeTempDir("mcp-secret");
  std::ofstream(dir + "/secret.txt") << "host-only-2b91";
  create({{"internet", false}});
  // The command itself succeeds; only its output must lack the secret.
  std::string cat = ok("run_command", {{"command", "cat " + dir + "/secret.txt"}});
  EXPECT_EQ(cat.find("host-only-2b91"), std::string::npos) << cat;
  // Climbing out of /root with ../ is an error and leaks nothing.
  auto read = call("read_file", {{"path", "/root/../../.." + dir + "/secret.txt"}});
  EXPECT_TRUE(read.isError);
  EXPECT_EQ(read.text.find("host-only-2b91"), std::string::npos);
  std::string net = ok("run_command", {{"command", "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(svc_->port()) +
                                                      "' 2>/dev/null && echo connected || echo refused"}});
  EXPECT_NE(net.find("--- stdout ---\nrefused\n"), std::string::npos) << net;
  std::error_code ec;
  // The error_code overload keeps cleanup from throwing.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace zz::test
