// Sandboxes as records: creation, listing, lifetime, destruction and
// expiry, and the files and templates endpoints.
#include <gtest/gtest.h>

#include "local/local_service.h"
#include "util/timefmt.h"

namespace zz::test {
namespace {

// Fixture for the service's sandbox API, with helpers for timestamps and the listing.
class Sandboxes : public LocalServiceSuite {
 protected:
  // Parses an RFC 3339 field into Unix seconds. On a parse failure the test fails and 0 is
  // returned, which makes any difference built from it wrong as well.
  static std::int64_t secondsOf(const bj::value& v, const char* key) {
    auto t = util::parseRfc3339(str(v, key));
    EXPECT_TRUE(t.ok()) << key << ": " << str(v, key);
    return t.ok() ? t->unixSeconds : 0;
  }
  // IDs in the order /v1/sandboxes returns them; an answer that is not an array gives an empty
  // list.
  static std::vector<std::string> listedIds() {
    auto r = asJson(svc_->client()->Get("/v1/sandboxes"));
    std::vector<std::string> ids;
    if (r.body.is_array()) {
      for (auto& s : r.body.as_array()) ids.push_back(str(s, "id"));
    }
    return ids;
  }
  static bool listed(const std::string& id) {
    auto ids = listedIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(Sandboxes, TemplatesComeFromTheConfiguration) {
  auto r = asJson(svc_->client()->Get("/v1/templates"));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.is_array());
  ASSERT_GE(r.body.as_array().size(), 1u);
  // The first template must be base, with a positive CPU count and memory size.
  const auto& base = r.body.as_array()[0];
  EXPECT_EQ(str(base, "name"), "base");
  EXPECT_GT(base.at("vcpu").as_int64(), 0);
  EXPECT_GT(base.at("mem_mb").as_int64(), 0);
}

TEST_F(Sandboxes, CreateGivesTheWholeRecord) {
  // timeout_s 600 and the metadata are passed; the network is left to its default.
  TestSandbox sb(*svc_, R"({"template":"base","timeout_s":600,"metadata":{"source":"mcp","mcp_session":"abc"}})");
  const auto& rec = sb.record();
  EXPECT_EQ(sb.id().rfind("sb_", 0), 0u) << sb.id();
  EXPECT_GT(sb.id().size(), 3u);
  EXPECT_EQ(str(rec, "template"), "base");
  EXPECT_EQ(str(rec, "state"), "running");
  EXPECT_EQ(str(rec, "network"), "full");
  // 600 s between created_at and expires_at shows the lifetime counts from creation.
  EXPECT_EQ(secondsOf(rec, "expires_at") - secondsOf(rec, "created_at"), 600);
  // The metadata keys come back in a different order from how they were sent, so this exact string
  // fixes that order.
  EXPECT_EQ(bj::serialize(rec.at("metadata")), R"({"mcp_session":"abc","source":"mcp"})");
  ASSERT_TRUE(rec.at("info").is_object());
  EXPECT_TRUE(rec.at("info").as_object().at("start_ms").is_int64());
  EXPECT_EQ(str(rec.at("info"), "isolation"), "bubblewrap");
  // Members come in the order of the record.
  std::vector<std::string> keys;
  for (auto& m : rec.as_object()) keys.push_back(m.key());
  // The exact key order is checked, network first.
  EXPECT_EQ(keys, (std::vector<std::string>{"network", "id", "template", "state", "vcpu", "mem_mb", "created_at",
                                            "expires_at", "metadata", "info"}));
}

TEST_F(Sandboxes, DefaultLifetimeIsHalfAnHour) {
  TestSandbox sb(*svc_);
  // With no timeout_s, a sandbox lives 1800 s.
  EXPECT_EQ(secondsOf(sb.record(), "expires_at") - secondsOf(sb.record(), "created_at"), 1800);
}

TEST_F(Sandboxes, ListShowsEverySandboxOldestFirst) {
  TestSandbox a(*svc_), b(*svc_);
  auto ids = listedIds();
  auto ia = std::find(ids.begin(), ids.end(), a.id());
  auto ib = std::find(ids.begin(), ids.end(), b.id());
  ASSERT_NE(ia, ids.end());
  ASSERT_NE(ib, ids.end());
  // a was created before b, so it must appear earlier in the list.
  EXPECT_LT(ia, ib);
}

TEST_F(Sandboxes, NewLifetimeCountsFromNow) {
  TestSandbox sb(*svc_, R"({"timeout_s":60})");
  // The new expiry must fall between before+7200 and after+7200, with 1 s of slack on each side
  // for whole-second rounding.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = asJson(sb.http().Post(sb.path("/timeout"), R"({"timeout_s":7200})", "application/json"));
  auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(str(r.body, "id"), sb.id());
  std::int64_t exp = secondsOf(r.body, "expires_at");
  EXPECT_GE(exp, before + 7200 - 1);
  EXPECT_LE(exp, after + 7200 + 1);
  // The listing agrees.
  auto one = asJson(sb.http().Get(sb.path("")));
  // Fetching the one sandbox shows the same expiry, so the change is stored and not only reported.
  EXPECT_EQ(str(one.body, "expires_at"), str(r.body, "expires_at"));
}

// Destroying a sandbox kills its processes and removes its directory.
TEST_F(Sandboxes, DestroyEndsProcessesAndRemovesFiles) {
  auto http = svc_->client();
  auto r = asJson(http->Post("/v1/sandboxes", "{}", "application/json"));
  std::string id = str(r.body, "id");
  ASSERT_FALSE(id.empty()) << r.raw;
  std::string dir = svc_->dataDir() + "/sandboxes/" + id;
  ASSERT_TRUE(std::filesystem::exists(dir));
  // The odd duration makes the command line unique on the host, so hostProcessWith finds only this
  // process; each test uses its own value.
  http->Post("/v1/sandboxes/" + id + "/exec", R"({"cmd":"sleep 51.75 >/dev/null 2>&1 &"})", "application/json");
  ASSERT_TRUE(hostProcessWith("sleep 51.75"));

  auto d = asJson(http->Delete("/v1/sandboxes/" + id));
  EXPECT_EQ(d.status, 200) << d.raw;
  EXPECT_FALSE(hostProcessWith("sleep 51.75"));
  // Deletion removes the sandbox's directory under the data dir.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(listed(id));
  // After deletion, exec answers 404 with an explanatory error.
  auto again = asJson(http->Post("/v1/sandboxes/" + id + "/exec", R"({"cmd":"true"})", "application/json"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(str(again.body, "error"), "sandbox " + id + " not found (it may have expired or been destroyed)");
}

TEST_F(Sandboxes, ExpiryDestroysTheSandbox) {
  auto http = svc_->client();
  // A 1 s lifetime, so expiry happens within the polling window of eventually.
  auto r = asJson(http->Post("/v1/sandboxes", R"({"timeout_s":1})", "application/json"));
  std::string id = str(r.body, "id");
  ASSERT_FALSE(id.empty()) << r.raw;
  std::string dir = svc_->dataDir() + "/sandboxes/" + id;
  http->Post("/v1/sandboxes/" + id + "/exec", R"({"cmd":"sleep 52.75 >/dev/null 2>&1 &"})", "application/json");
  EXPECT_TRUE(eventually([&] { return !listed(id); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir); }));
  // Once the directory is gone, the background process must already be dead.
  EXPECT_FALSE(hostProcessWith("sleep 52.75"));
}

TEST_F(Sandboxes, StoppingTheServiceEndsEverySandbox) {
  // A separate service, so stopping it leaves the shared svc_ running for other tests.
  LocalService own;
  TestSandbox sb(own);
  sb.exec("sleep 53.75 >/dev/null 2>&1 &");
  ASSERT_TRUE(hostProcessWith("sleep 53.75"));
  // stop returns the service's exit status, and 0 is expected.
  EXPECT_EQ(own.stop(), 0);
  EXPECT_FALSE(hostProcessWith("sleep 53.75"));
  EXPECT_FALSE(std::filesystem::exists(own.dataDir() + "/sandboxes/" + sb.id()));
}

TEST_F(Sandboxes, FilesRoundTripAsRawBytes) {
  TestSandbox sb(*svc_);
  auto put = [&](const std::string& path, const std::string& body) {
    // The path is query-encoded, so names with blanks and non-ASCII letters survive.
    return asJson(sb.http().Put(sb.path("/files?path=") + httplib::detail::encode_query_param(path), body,
                                "application/octet-stream"));
  };
  auto get = [&](const std::string& path) {
    return sb.http().Get(sb.path("/files?path=") + httplib::detail::encode_query_param(path));
  };
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  struct Case {
    const char* name;
    std::string path;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"text", "/root/a.txt", "hello\n"},
      {"every byte value", "/tmp/bin.dat", binary},
      {"empty", "/tmp/empty", ""},
      {"new parent directories", "/home/user/deep/er/file.py", "print(1)\n"},
      {"a name with blanks", "/root/my dir/my file.txt", "spaced"},
      {"relative to /root", "rel/x.txt", "relative"},
      {"non-ASCII name", "/root/čaj.txt", "tea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = put(c.path, c.content);
    ASSERT_EQ(p.status, 200) << p.raw;
    // The reported size equals the bytes sent, 0 for the empty case.
    EXPECT_EQ(p.body.at("size").as_int64(), static_cast<std::int64_t>(c.content.size()));
    auto g = get(c.path);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->body, c.content);
    // Reads always come back as application/octet-stream, even for text.
    EXPECT_EQ(g->get_header_value("Content-Type"), "application/octet-stream");
  }
  // Commands see the same files.
  EXPECT_EQ(sb.stdoutOf("cat /root/rel/x.txt '/root/my dir/my file.txt'"), "relativespaced");
  // An existing file is replaced, not appended to.
  put("/root/a.txt", "new");
  EXPECT_EQ(get("/root/a.txt")->body, "new");
}

TEST_F(Sandboxes, ListingGivesNameKindAndSize) {
  TestSandbox sb(*svc_);
  // link is a symlink to a.txt, and logs is an empty directory.
  sb.exec("mkdir -p /root/list/logs && printf 'twelve bytes' > /root/list/a.txt && ln -s a.txt /root/list/link");
  auto r = asJson(sb.http().Get(sb.path("/ls?path=%2Froot%2Flist")));
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(r.body.is_array());
  const auto& a = r.body.as_array();
  ASSERT_EQ(a.size(), 3u) << r.raw;
  // Entries are ordered a.txt, link, logs.
  EXPECT_EQ(bj::serialize(a[0]), R"({"name":"a.txt","is_dir":false,"size":12})");
  // The link reports size 5, the length of its target "a.txt", not the 12 bytes of the file it
  // points to, and it is not a directory.
  EXPECT_EQ(bj::serialize(a[1]), R"({"name":"link","is_dir":false,"size":5})");
  EXPECT_EQ(str(a[2], "name"), "logs");
  EXPECT_TRUE(a[2].at("is_dir").as_bool());
  auto empty = asJson(sb.http().Get(sb.path("/ls?path=%2Froot%2Flist%2Flogs")));
  // An empty directory lists as an empty array.
  EXPECT_EQ(empty.raw, "[]");
}

}  // namespace
}  // namespace zz::test
