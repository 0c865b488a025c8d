// What a sandbox cannot reach: host files, host processes, the network
// when it has none, and, through the file endpoints, anything outside its
// own root.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "local/local_service.h"

namespace zz::test {
namespace {

constexpr char kSecret[] = "host-secret-7f3a9c";

class Isolation : public LocalServiceSuite {
 protected:
  static void SetUpTestSuite() {
    LocalServiceSuite::SetUpTestSuite();
    hostDir_ = new std::string(makeTempDir("host-secret"));
    std::ofstream(*hostDir_ + "/secret.txt") << kSecret;
  }
  static void TearDownTestSuite() {
    LocalServiceSuite::TearDownTestSuite();
    std::error_code ec;
    std::filesystem::remove_all(*hostDir_, ec);
    delete hostDir_;
  }
  static std::string secretPath() { return *hostDir_ + "/secret.txt"; }
  static std::string readSecret() {
    std::ifstream in(secretPath());
    std::string s;
    std::getline(in, s);
    return s;
  }
  static inline std::string* hostDir_ = nullptr;
};

TEST_F(Isolation, CommandsCannotReadHostFiles) {
  TestSandbox sb(*svc_);
  const std::vector<std::string> attempts = {
      "cat " + secretPath(),
      "cat /../../.." + secretPath(),
      "cd / && cat ." + secretPath(),
      "ln -sf " + secretPath() + " /root/link && cat /root/link",
      "cat /proc/1/root" + secretPath(),
  };
  for (const auto& cmd : attempts) {
    SCOPED_TRACE(cmd);
    auto r = sb.exec(cmd);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.raw.find(kSecret), std::string::npos) << r.raw;
  }
  // The data directory of the service is not visible either.
  EXPECT_EQ(sb.stdoutOf("ls " + svc_->dataDir() + " 2>&1; echo end"),
            "ls: cannot access '" + svc_->dataDir() + "': No such file or directory\nend\n");
}

TEST_F(Isolation, SystemDirectoriesAreReadOnlyAndRootHasNoPowers) {
  TestSandbox sb(*svc_);
  struct Case {
    std::string cmd;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"touch /usr/evil 2>/dev/null || echo refused", "refused\n"},
      {"echo x >> /etc/hostname 2>/dev/null || echo refused", "refused\n"},
      {"mount -t tmpfs none /mnt 2>/dev/null || echo refused", "refused\n"},
      {"grep CapEff /proc/self/status", "CapEff:\t0000000000000000\n"},
      {"grep CapBnd /proc/self/status", "CapBnd:\t0000000000000000\n"},
      {"echo ok > /root/f && echo ok > /home/user/f && echo ok > /tmp/f && cat /root/f /home/user/f /tmp/f",
       "ok\nok\nok\n"},
      // The host's password hashes stay the host's.
      {"wc -c < /etc/shadow 2>&1; wc -c < /etc/gshadow 2>&1", "0\n0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(sb.stdoutOf(c.cmd), c.out);
  }
}

TEST_F(Isolation, CommandsCannotSeeHostProcesses) {
  // A process on the host with a distinctive command line.
  pid_t marker = fork();
  if (marker == 0) {
    execl("/bin/sleep", "sleep", "41.25", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(marker, 0);
  ASSERT_TRUE(eventually([] { return hostProcessWith("sleep 41.25"); }));
  TestSandbox sb(*svc_);
  sb.exec("sleep 42.25 >/dev/null 2>&1 &");
  std::string ps = sb.stdoutOf("ps -eo args");
  kill(marker, SIGKILL);
  waitpid(marker, nullptr, 0);
  EXPECT_NE(ps.find("sleep 42.25"), std::string::npos) << "the sandbox's own process is listed:\n" << ps;
  EXPECT_EQ(ps.find("sleep 41.25"), std::string::npos) << ps;
  EXPECT_EQ(ps.find("dororudazov-local"), std::string::npos) << ps;
  // Another sandbox's processes are not visible either.
  TestSandbox other(*svc_);
  EXPECT_EQ(other.stdoutOf("ps -eo args").find("sleep 42.25"), std::string::npos);
}

// With network "none" the sandbox has a loopback of its own and nothing
// else: even the service listening on the host's loopback is unreachable.
// The same attempt from a sandbox with the default network succeeds, so the
// refusal is the isolation and not a broken command.
TEST_F(Isolation, NoNetworkWhenThePolicyIsNone) {
  const std::string probe = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(svc_->port()) +
                            "' 2>/dev/null && echo connected || echo refused";
  TestSandbox none(*svc_, R"({"network":{"mode":"none"}})");
  EXPECT_EQ(str(none.record(), "network"), "none");
  EXPECT_EQ(none.stdoutOf(probe), "refused\n");
  EXPECT_EQ(none.stdoutOf("ls /sys/class/net 2>/dev/null || awk 'NR>2{print $1}' /proc/net/dev"), "lo:\n");

  TestSandbox full(*svc_);
  EXPECT_EQ(str(full.record(), "network"), "full");
  EXPECT_EQ(full.stdoutOf(probe), "connected\n");
}

struct PathCase {
  const char* name;
  std::string setup;  // a command run in the sandbox first
  std::string path;
};

// The file endpoints resolve every path inside the sandbox's root: "..",
// absolute links and links that climb out never reach the host file.
TEST_F(Isolation, FilePathsCannotLeaveTheSandbox) {
  TestSandbox sb(*svc_);
  const std::string s = secretPath();
  const std::string up = "../../../../../../../../../..";
  const std::vector<PathCase> cases = {
      {"absolute host path", "", s},
      {"dot-dot from root", "", "/.." + s},
      {"dot-dot from a directory", "", "/root/" + up + s},
      {"relative dot-dot", "", up + s},
      {"absolute link", "ln -sf " + s + " /root/abs", "/root/abs"},
      {"relative link climbing out", "ln -sf " + up + s + " /root/rel", "/root/rel"},
      {"link to the root directory", "ln -sfn / /root/top", "/root/top" + s},
      {"link chain", "ln -sf /root/abs /tmp/chain", "/tmp/chain"},
      {"link to /proc", "ln -sfn /proc/self/root /root/procroot", "/root/procroot" + s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sb.exec(c.setup);
    auto r = sb.http().Get(sb.path("/files?path=") + httplib::detail::encode_query_param(c.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find(kSecret), std::string::npos) << r->body;
    EXPECT_EQ(r->status, 404) << r->body;
    // Listing the directory the path would be in shows nothing of the host.
    if (c.path.size() < s.size() || c.path.compare(c.path.size() - s.size(), s.size(), s) != 0) continue;
    std::string dir = c.path.substr(0, c.path.rfind('/'));
    auto ls = sb.http().Get(sb.path("/ls?path=") + httplib::detail::encode_query_param(dir));
    ASSERT_TRUE(ls);
    EXPECT_EQ(ls->status, 404) << ls->body;
    EXPECT_EQ(ls->body.find("\"name\":\"secret.txt\""), std::string::npos) << ls->body;
  }
  // Writing through a link that points at the host file writes inside the
  // sandbox; the host file keeps its content.
  sb.exec("ln -sf " + s + " /root/wlink");
  auto w = sb.http().Put(sb.path("/files?path=") + httplib::detail::encode_query_param("/root/wlink"), "overwritten",
                         "application/octet-stream");
  ASSERT_TRUE(w);
  EXPECT_EQ(readSecret(), kSecret);
  auto w2 = sb.http().Put(sb.path("/files?path=") + httplib::detail::encode_query_param("/root/" + up + s), "overwritten",
                          "application/octet-stream");
  ASSERT_TRUE(w2);
  EXPECT_EQ(readSecret(), kSecret);
  // What the write created is the sandbox's own file at the same path.
  EXPECT_EQ(sb.stdoutOf("cat " + s), "overwritten");
}

}  // namespace
}  // namespace zz::test

namespace zz::test {
namespace {

// A job's working directory is a path inside its sandbox: climbing out
// with ".." must neither create host directories nor show host file names
// among the job's result files.
TEST_F(Isolation, JobWorkingDirectoryStaysInTheSandbox) {
  auto http = svc_->client();
  auto waitFor = [&](const std::string& id) {
    http->Post("/v1/jobs/wait", R"({"job_ids":[")" + id + R"("],"until":"all","timeout_s":60})", "application/json");
  };
  auto submit = [&](const bj::object& body) {
    auto r = asJson(http->Post("/v1/jobs", bj::serialize(body), "application/json"));
    EXPECT_EQ(r.status, 201) << r.raw;
    return str(r.body, "id");
  };
  const std::string up = "/../../../../../../../../../..";
  const std::string made = *hostDir_ + "/made-by-job";
  std::string a = submit({{"command", "true"}, {"cwd", up + made}, {"timeout_s", 60}});
  waitFor(a);
  EXPECT_FALSE(std::filesystem::exists(made));

  // With an input the working directory exists inside the sandbox, so the
  // job runs and its result files are collected from there.
  std::string src = submit({{"command", "mkdir -p output && echo in > output/a.txt"}, {"save_artifacts", true},
                            {"timeout_s", 60}});
  waitFor(src);
  std::string b = submit({{"command", "true"},
                          {"cwd", up + *hostDir_},
                          {"artifacts", bj::array{"*"}},
                          {"inputs", bj::array{bj::object{{"job_id", src}, {"name", "output/a.txt"}}}},
                          {"timeout_s", 60}});
  waitFor(b);
  auto files = asJson(http->Get("/v1/jobs/" + b + "/artifacts"));
  EXPECT_EQ(files.raw.find("secret.txt"), std::string::npos) << files.raw;
  auto rec = asJson(http->Get("/v1/jobs/" + b));
  EXPECT_EQ(str(rec.body, "status"), "succeeded") << rec.raw;
}

}  // namespace
}  // namespace zz::test
