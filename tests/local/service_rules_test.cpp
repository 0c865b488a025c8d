// The service's own rules over HTTP: the API key, error replies, the key
// it generates when given none.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "local/local_service.h"

namespace zz::test {
namespace {

class ServiceRules : public LocalServiceSuite {};

struct KeyCase {
  const char* name;
  bool send;
  std::string key;
  int status;
};

TEST_F(ServiceRules, EveryRequestNeedsTheKey) {
  const std::vector<KeyCase> cases = {
      {"none", false, "", 401},
      {"empty", true, "", 401},
      {"wrong", true, "nope", 401},
      {"prefix of the key", true, "test-ke", 401},
      {"key with more after it", true, "test-key2", 401},
      {"other case", true, "TEST-KEY", 401},
      {"the key", true, "test-key", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = svc_->client(false);
    httplib::Headers h;
    if (c.send) h.emplace("X-API-Key", c.key);
    for (const char* path : {"/v1/templates", "/v1/sandboxes"}) {
      auto r = asJson(http->Get(path, h));
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 401) {
        EXPECT_FALSE(str(r.body, "error").empty()) << r.raw;
      }
    }
  }
}

struct ErrorCase {
  const char* name;
  const char* method;
  std::string path;
  std::string body;
  int status;
  std::string inError;  // a piece of the message
};

// Every failure is a status of 400 or more with a JSON error member that
// says what to do, also for paths and methods nobody handles.
TEST_F(ServiceRules, EveryErrorIsJsonWithAnErrorMember) {
  TestSandbox sb(*svc_);
  const std::string s = "/v1/sandboxes/" + sb.id();
  const std::vector<ErrorCase> cases = {
      {"unknown path", "GET", "/v1/nothing", "", 404, "no such endpoint: GET /v1/nothing"},
      {"unknown method", "PUT", "/v1/sandboxes", "", 404, "no such endpoint"},
      {"body not JSON", "POST", "/v1/sandboxes", "{", 400, "not valid JSON"},
      {"body not an object", "POST", "/v1/sandboxes", "[1]", 400, "JSON object"},
      {"field of the wrong kind", "POST", "/v1/sandboxes", R"({"timeout_s":"soon"})", 400, "invalid request"},
      {"unknown template", "POST", "/v1/sandboxes", R"({"template":"nope"})", 400, "unknown template \"nope\""},
      {"lifetime too long", "POST", "/v1/sandboxes", R"({"timeout_s":86401})", 400, "timeout_s"},
      {"negative lifetime", "POST", "/v1/sandboxes", R"({"timeout_s":-5})", 400, "timeout_s"},
      {"allowlist", "POST", "/v1/sandboxes", R"({"network":{"mode":"allowlist","allow":["pypi.org"]}})", 400,
       "allowlists cannot be enforced"},
      {"allow without mode", "POST", "/v1/sandboxes", R"({"network":{"allow":["10.0.0.0/8"]}})", 400,
       "allowlists cannot be enforced"},
      {"block list", "POST", "/v1/sandboxes", R"({"network":{"block":["example.com"]}})", 400, "block"},
      {"unknown network mode", "POST", "/v1/sandboxes", R"({"network":{"mode":"vpn"}})", 400, "unknown network mode"},
      {"unknown compute class", "POST", "/v1/sandboxes", R"({"compute_class":"gpu"})", 400, "unknown compute class"},
      {"unknown placement", "POST", "/v1/sandboxes", R"({"placement":"moon"})", 400, "placement"},
      {"unknown sandbox", "GET", "/v1/sandboxes/sb_nope/ls?path=/root", "", 404, "sandbox sb_nope not found"},
      {"kill unknown sandbox", "DELETE", "/v1/sandboxes/sb_nope", "", 404, "sandbox sb_nope not found"},
      {"exec without cmd", "POST", s + "/exec", "{}", 400, "cmd is required"},
      {"exec negative time limit", "POST", s + "/exec", R"({"cmd":"true","timeout_ms":-1})", 400, "timeout_ms"},
      {"exec huge output cap", "POST", s + "/exec", R"({"cmd":"true","max_output":100000000})", 400, "max_output"},
      {"exec bad env name", "POST", s + "/exec", R"({"cmd":"true","env":{"A=B":"x"}})", 400, "environment"},
      {"exec empty env name", "POST", s + "/exec", R"({"cmd":"true","env":{"":"x"}})", 400,
       "environment variable names must be non-empty and contain neither = nor NUL: "},
      {"job body not JSON", "POST", "/v1/jobs", "{", 400, "the request body is not valid JSON: "},
      {"job bad env name", "POST", "/v1/jobs", R"({"command":"true","env":{"A=B":"x"}})", 400,
       "environment variable names must be non-empty and contain neither = nor NUL: A=B"},
      {"exec missing cwd", "POST", s + "/exec", R"({"cmd":"true","cwd":"/nope"})", 400,
       "working directory /nope does not exist"},
      {"timeout without seconds", "POST", s + "/timeout", "{}", 400, "timeout_s is required"},
      {"timeout zero", "POST", s + "/timeout", R"({"timeout_s":0})", 400, "timeout_s must be between 1 and 86400"},
      {"port zero", "GET", s + "/url?port=0", "", 400, "port must be"},
      {"port too large", "GET", s + "/url?port=65536", "", 400, "port must be"},
      {"port not a number", "GET", s + "/url?port=web", "", 400, "port must be"},
      {"read missing file", "GET", s + "/files?path=/root/none.txt", "", 404, "no such file or directory: /root/none.txt"},
      {"read a directory", "GET", s + "/files?path=/root", "", 400, "is a directory"},
      {"read without path", "GET", s + "/files", "", 400, "path is required"},
      {"write a system file", "PUT", s + "/files?path=/usr/bin/evil", "x", 400, "/usr belongs to the host system"},
      {"list a file", "GET", s + "/ls?path=/root/.profile-none", "", 404, "no such file or directory"},
  };
  auto http = svc_->client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result r = std::string(c.method) == "GET"      ? http->Get(c.path)
                        : std::string(c.method) == "DELETE" ? http->Delete(c.path)
                        : std::string(c.method) == "PUT"    ? http->Put(c.path, c.body, "application/octet-stream")
                                                            : http->Post(c.path, c.body, "application/json");
    auto j = asJson(r);
    EXPECT_EQ(j.status, c.status) << j.raw;
    if (c.status >= 400) {
      ASSERT_TRUE(j.body.is_object()) << j.raw;
      EXPECT_NE(str(j.body, "error").find(c.inError), std::string::npos) << j.raw;
    }
  }
}

TEST(GeneratedKey, IsStoredPrivatelyReusedAndExplained) {
  std::string data = makeTempDir("local-key");
  LocalService::Options o;
  o.key = "";
  o.dataDir = data;
  {
    LocalService svc(o);
    ASSERT_TRUE(svc.running());
    struct stat st;
    ASSERT_EQ(stat((data + "/api_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(svc.key().empty());
    EXPECT_EQ(asJson(svc.client()->Get("/v1/templates")).status, 200);
    EXPECT_EQ(asJson(svc.client(false)->Get("/v1/templates")).status, 401);
    // The instructions name the file, never the key itself.
    std::string err = svc.stderrText();
    EXPECT_NE(err.find("ZOROZAVODO_API_KEY"), std::string::npos) << err;
    EXPECT_NE(err.find(data + "/api_key"), std::string::npos) << err;
    EXPECT_EQ(err.find(svc.key()), std::string::npos) << err;

    // A restart keeps the stored key.
    std::string first = svc.key();
    svc.restart();
    EXPECT_EQ(svc.key(), first);
    auto h = svc.client(false);
    EXPECT_EQ(asJson(h->Get("/v1/templates", {{"X-API-Key", first}})).status, 200);
  }
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  std::filesystem::remove(data + ".stderr", ec);
}

TEST(GeneratedKey, GivenKeyWinsOverTheEnvironment) {
  LocalService::Options o;
  o.key = "from-flag";
  o.env = {{"ZOROZAVODO_API_KEY", "from-env"}};
  LocalService svc(o);
  auto h = svc.client(false);
  EXPECT_EQ(asJson(h->Get("/v1/templates", {{"X-API-Key", "from-flag"}})).status, 200);
  EXPECT_EQ(asJson(h->Get("/v1/templates", {{"X-API-Key", "from-env"}})).status, 401);

  LocalService::Options e;
  e.key = "";
  e.env = {{"ZOROZAVODO_API_KEY", "from-env"}};
  LocalService svc2(e);
  // The service was given a key, so it stores none.
  EXPECT_FALSE(std::filesystem::exists(svc2.dataDir() + "/api_key"));
  EXPECT_EQ(asJson(svc2.client(false)->Get("/v1/templates", {{"X-API-Key", "from-env"}})).status, 200);
}

TEST(StartUp, RefusesWithoutBubblewrapUnlessAskedAndThenWarns) {
  std::string data = makeTempDir("local-nobwrap");
  {
    SCOPED_TRACE("without -unsafe-host-exec");
    std::vector<std::string> args = {ZZ_LOCAL_BINARY, "-listen", "127.0.0.1:0", "-data", data, "-key", "k", "-bwrap",
                                     "/nonexistent/bwrap"};
    std::string cmd;
    for (auto& a : args) cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int st = pclose(p);
    EXPECT_EQ(WEXITSTATUS(st), 1) << out;
    EXPECT_NE(out.find("bubblewrap (bwrap) is needed"), std::string::npos) << out;
    EXPECT_NE(out.find("-unsafe-host-exec"), std::string::npos) << out;
  }
  {
    LocalService::Options o;
    o.dataDir = data;
    o.extraArgs = {"-bwrap", "/nonexistent/bwrap", "-unsafe-host-exec"};
    LocalService svc(o);
    ASSERT_TRUE(svc.running());
    EXPECT_NE(svc.stderrText().find("WARNING: -unsafe-host-exec"), std::string::npos);
    // No network isolation is possible, so it is refused, not ignored.
    auto r = asJson(svc.client()->Post("/v1/sandboxes", R"({"network":{"mode":"none"}})", "application/json"));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(str(r.body, "error").find("cannot take a sandbox off the network"), std::string::npos) << r.raw;
    TestSandbox sb(svc);
    EXPECT_EQ(sb.stdoutOf("echo unsafe"), "unsafe\n");
    EXPECT_EQ(str(sb.record().at("info"), "isolation"), "none (unsafe host exec)");
  }
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  std::filesystem::remove(data + ".stderr", ec);
}

}  // namespace
}  // namespace zz::test
