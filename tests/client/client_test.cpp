// The client against the fake service on loopback: what goes over the wire
// for every operation, how replies are read, every kind of failure and its
// text, redirects, proxies and connection reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "support/fake_service.h"
#include "support/free_port.h"

namespace zz::client {
namespace {

using test::FakeReply;
using test::FakeService;
using test::RecordedRequest;

// Every request checked below must carry this value in its x-api-key header, including after a
// same-origin redirect.
constexpr const char* kKey = "test-key";

// Only the names are collected, so a test can require an exact header set: any extra header the
// client adds makes the set comparison fail.
std::set<std::string> headerNames(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  return names;
}

std::string header(const RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// Builds a plain reply from status and body; every other FakeReply field, such as delivery or
// headers, keeps its default.
FakeReply reply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Members are initialized in declaration order, so fake is already listening when api is built
// from fake.url(); swapping the two lines would hand the client an unstarted service.
class ClientTest : public ::testing::Test {
 protected:
  FakeService fake;
  std::shared_ptr<Client> api = Client::New(fake.url(), kKey);
};

// --- what each operation sends ---------------------------------------------

struct WireCase {
  const char* name;
  // Each case wraps one client call and reduces its Expected result to ok(), so cases with
  // different record types fit in one table.
  std::function<bool(Client&)> call;  // true on success
  const char* method;
  const char* target;
  // nullptr and "" differ: nullptr means no body and no content-length header is expected, while
  // "" means a zero-length body announced with content-length 0.
  const char* body;         // nullptr: no body
  const char* contentType;  // nullptr: no Content-Type
};

TEST_F(ClientTest, EachOperationSendsItsExactRequest) {
  CreateReq create;
  create.templ = "python";
  create.timeoutS = 300;
  ExecReq exec;
  exec.cmd = "echo hi";
  exec.timeoutMs = 5000;
  // The bytes include a NUL at index 4, so the length 7 is given explicitly; built from the
  // literal alone the string would stop at four bytes.
  const std::string binary("data\0\xff\xfe", 7);
  // Encodings traced from these cases: "sb_a/b c" as a path segment gives "sb_a%2Fb%20c" (slash
  // 0x2F, space 0x20), while in a query the space becomes "+", as in "%2Froot%2Fmy+dir%2Fa.bin".
  // Query keys are sorted, so port, path goes out as path then port. Zero and negative timeouts
  // reach the wire unchanged, and ".." passes the segment escaper untouched because dots are
  // unreserved.
  const WireCase cases[] = {
      {"Create", [&](Client& c) { return c.Create(create).ok(); }, "POST", "/v1/sandboxes",
       R"({"template":"python","timeout_s":300})", "application/json"},
      {"List", [](Client& c) { return c.List().ok(); }, "GET", "/v1/sandboxes", nullptr, nullptr},
      {"Templates", [](Client& c) { return c.Templates().ok(); }, "GET", "/v1/templates", nullptr, nullptr},
      {"Kill", [](Client& c) { return c.Kill("sb_1").ok(); }, "DELETE", "/v1/sandboxes/sb_1", nullptr, nullptr},
      {"Kill escapes the ID as one segment", [](Client& c) { return c.Kill("sb_a/b c").ok(); }, "DELETE",
       "/v1/sandboxes/sb_a%2Fb%20c", nullptr, nullptr},
      {"SetTimeout", [](Client& c) { return c.SetTimeout("sb_1", 900).ok(); }, "POST", "/v1/sandboxes/sb_1/timeout",
       R"({"timeout_s":900})", "application/json"},
      {"SetTimeout zero is sent", [](Client& c) { return c.SetTimeout("sb_1", 0).ok(); }, "POST",
       "/v1/sandboxes/sb_1/timeout", R"({"timeout_s":0})", "application/json"},
      {"SetTimeout negative is sent", [](Client& c) { return c.SetTimeout("sb_1", -5).ok(); }, "POST",
       "/v1/sandboxes/sb_1/timeout", R"({"timeout_s":-5})", "application/json"},
      {"PortURL", [](Client& c) { return c.PortURLOf("sb_1", 8080).ok(); }, "GET", "/v1/sandboxes/sb_1/url?port=8080",
       nullptr, nullptr},
      {"Exec", [&](Client& c) { return c.Exec("sb_1", exec).ok(); }, "POST", "/v1/sandboxes/sb_1/exec",
       R"({"cmd":"echo hi","timeout_ms":5000})", "application/json"},
      {"WriteFile sends the bytes unchanged",
       [&](Client& c) { return c.WriteFile("sb_1", "/root/my dir/a.bin", binary).ok(); }, "PUT",
       "/v1/sandboxes/sb_1/files?path=%2Froot%2Fmy+dir%2Fa.bin", binary.c_str(), "application/octet-stream"},
      {"WriteFile empty content", [](Client& c) { return c.WriteFile("sb_1", "/e", "").ok(); }, "PUT",
       "/v1/sandboxes/sb_1/files?path=%2Fe", "", "application/octet-stream"},
      {"empty body without storage is still empty",
       [](Client& c) { return c.do_("POST", "/q", {}, std::string_view(), std::nullopt).ok(); }, "POST", "/q", "",
       nullptr},
      {"ReadFile", [](Client& c) { return c.ReadFile("sb_1", "/etc/hosts").ok(); }, "GET",
       "/v1/sandboxes/sb_1/files?path=%2Fetc%2Fhosts", nullptr, nullptr},
      {"Ls of a dot-dot ID stays as built", [](Client& c) { return c.Ls("..", "/").ok(); }, "GET",
       "/v1/sandboxes/../ls?path=%2F", nullptr, nullptr},
      {"SubmitJob", [](Client& c) { return c.SubmitJob(R"({"command":"make"})").ok(); }, "POST", "/v1/jobs",
       R"({"command":"make"})", "application/json"},
      {"JobJSON without body", [](Client& c) { return c.JobJSON("GET", "/v1/jobs/j1", std::nullopt).ok(); }, "GET",
       "/v1/jobs/j1", nullptr, nullptr},
      {"JobJSON DELETE with body",
       [](Client& c) { return c.JobJSON("DELETE", "/v1/jobs/j1", std::string_view("{}")).ok(); }, "DELETE",
       "/v1/jobs/j1", "{}", "application/json"},
      {"Raw", [](Client& c) { return c.Raw("/v1/jobs/j%2F1/files/a.txt").ok(); }, "GET",
       "/v1/jobs/j%2F1/files/a.txt", nullptr, nullptr},
      {"query keys sorted and form-encoded",
       [](Client& c) { return c.do_("GET", "/q", {{"port", "1"}, {"path", "/a b"}}, std::nullopt, std::nullopt).ok(); },
       "GET", "/q?path=%2Fa+b&port=1", nullptr, nullptr},
      {"empty query adds no question mark",
       [](Client& c) { return c.do_("GET", "/q", {}, std::nullopt, std::nullopt).ok(); }, "GET", "/q", nullptr,
       nullptr},
      {"body without content type sends none",
       [](Client& c) { return c.do_("POST", "/q", {}, std::string_view("x=1"), std::nullopt).ok(); }, "POST", "/q",
       "x=1", nullptr},
  };
  // One catch-all route per method answers 200 with an empty body, so every case succeeds whatever
  // its target; an empty success body is accepted even by operations that decode a record.
  for (const char* m : {"GET", "POST", "PUT", "DELETE"})
    fake.onPrefix(m, "/", [](const RecordedRequest&) { return reply(200, ""); });

  // Clearing first means the recorded list holds only this case's request; requiring exactly one
  // also rules out retries and redirects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    EXPECT_TRUE(c.call(*api));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(header(r, "x-api-key"), kKey);
    // Every request carries host and x-api-key; a body adds content-length and a content type adds
    // content-type, so for the GET cases anything beyond those two names fails.
    std::set<std::string> want = {"host", "x-api-key"};
    if (c.body) {
      // Pointer identity picks out the binary case, whose length cannot come from strlen: it would
      // stop at the NUL and compare four bytes instead of seven.
      EXPECT_EQ(r.body, std::string(c.body, c.body == binary.c_str() ? binary.size() : std::strlen(c.body)));
      // The announced length must match the recorded body, so the default string_view case, with
      // no data pointer and size 0, still sends content-length 0.
      EXPECT_EQ(header(r, "content-length"), std::to_string(r.body.size()));
      want.insert("content-length");
    } else {
      EXPECT_EQ(r.body, "");
    }
    if (c.contentType) {
      EXPECT_EQ(header(r, "content-type"), c.contentType);
      want.insert("content-type");
    }
    EXPECT_EQ(headerNames(r), want);
  }
}

TEST_F(ClientTest, BaseUrlIsTakenAsItIs) {
  // The base URL already ends in a slash, so appending "/v1/sandboxes" gives a doubled slash; the
  // route is registered under that doubled form to prove the client does no trimming.
  fake.on("GET", "//v1/sandboxes", 200, "[]");
  auto slashed = Client::New(fake.url() + "/", kKey);
  ASSERT_TRUE(slashed->List().ok());
  EXPECT_EQ(fake.requests().at(0).target, "//v1/sandboxes");
}

// --- how replies are read ----------------------------------------------------

TEST_F(ClientTest, RepliesDecodeIntoTheirRecords) {
  // The expires_at value is an RFC 3339 string; the check below only needs it decoded, not its
  // exact instant.
  fake.on("POST", "/v1/sandboxes", 201, R"({"id":"sb_new","network":"none","expires_at":"2025-01-02T03:04:05Z"})");
  fake.on("GET", "/v1/sandboxes", 200, R"([{"id":"sb_1"},{"id":"sb_2","state":"running"}])");
  fake.on("GET", "/v1/templates", 200, R"([{"name":"python","vcpu":2}])");
  fake.on("GET", "/v1/sandboxes/sb_1/url", 200, R"({"port":3000,"url":"https://p"})");
  fake.on("POST", "/v1/sandboxes/sb_1/exec", 200, R"({"exit_code":1,"stdout":"o","timed_out":true})");
  fake.on("GET", "/v1/sandboxes/sb_1/ls", 200, R"([{"name":"a","is_dir":true},{"name":"b","size":3}])");
  // Eight bytes (0xFF, NUL, 0xFE, space, then "text"), length given explicitly because of the NUL;
  // ReadFile must return them byte for byte, with no UTF-8 repair.
  fake.on("GET", "/v1/sandboxes/sb_1/files", 200, std::string("\xff\x00\xfe text", 8));

  auto created = api->Create(CreateReq{});
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_EQ(created->id, "sb_new");
  EXPECT_EQ(created->network, "none");
  // Timestamp::set stays false unless a value was decoded, so true here proves expires_at was
  // parsed rather than left at its zero value.
  EXPECT_TRUE(created->expiresAt.set);

  auto list = api->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].state, "running");

  auto templates = api->Templates();
  ASSERT_TRUE(templates.ok());
  ASSERT_EQ(templates->size(), 1u);
  EXPECT_EQ((*templates)[0].vcpu, 2);

  auto port = api->PortURLOf("sb_1", 3000);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port->url, "https://p");

  auto ran = api->Exec("sb_1", ExecReq{});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->exitCode, 1);
  EXPECT_TRUE(ran->timedOut);

  auto entries = api->Ls("sb_1", "/");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE((*entries)[0].isDir);
  EXPECT_EQ((*entries)[1].size, 3);

  auto file = api->ReadFile("sb_1", "/x");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, std::string("\xff\x00\xfe text", 8));
}

// A 204, an empty 200 and a JSON null all count as success and leave the record or list empty;
// JobJSON reports an empty body as an empty string, not as "null".
TEST_F(ClientTest, EmptyAndNullRepliesLeaveRecordsEmpty) {
  fake.on("POST", "/v1/sandboxes", 204, "");
  fake.on("POST", "/v1/sandboxes/sb_1/timeout", 200, "");
  fake.on("GET", "/v1/sandboxes", 200, "null");
  fake.on("GET", "/v1/templates", 200, "");
  fake.on("GET", "/v1/sandboxes/sb_1/ls", 200, "null");
  fake.on("GET", "/v1/jobs/j1", 204, "");

  auto created = api->Create(CreateReq{});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->id, "");
  auto extended = api->SetTimeout("sb_1", 60);
  ASSERT_TRUE(extended.ok());
  EXPECT_EQ(extended->id, "");
  auto list = api->List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto templates = api->Templates();
  ASSERT_TRUE(templates.ok());
  EXPECT_TRUE(templates->empty());
  auto entries = api->Ls("sb_1", "/");
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
  auto job = api->JobJSON("GET", "/v1/jobs/j1", std::nullopt);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(*job, "");
}

// JobJSON returns the value text itself, only with outer white space trimmed: 1.20 keeps its
// trailing zero and the spaces inside "[1, 2]" and around ":" survive, so nothing is
// re-serialized.
TEST_F(ClientTest, JobJsonKeepsTheValueTextWithoutSurroundingSpace) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"price":1.20,"b":[1, 2]})", R"({"price":1.20,"b":[1, 2]})"},
      {"\n  {\"a\" : 1.0}\r\n\t", "{\"a\" : 1.0}"},
      {"  7 ", "7"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.on("GET", "/v1/jobs/j1", 200, c.body);
    auto v = api->JobJSON("GET", "/v1/jobs/j1", std::nullopt);
    ASSERT_TRUE(v.ok()) << v.error().text;
    EXPECT_EQ(*v, c.want);
  }
}

// Raw, ReadFile, Kill and WriteFile never parse the body, so an HTML success passes; JobJSON,
// List, Create and Exec parse it and must fail with a Plain error. White space alone is a decoding
// error, unlike the empty body accepted above.
TEST_F(ClientTest, NonJsonSuccessIsADecodingErrorOnlyWhereARecordIsRead) {
  for (const char* m : {"GET", "POST", "PUT", "DELETE"})
    fake.onPrefix(m, "/", [](const RecordedRequest&) { return reply(200, "<html>ok</html>"); });
  EXPECT_TRUE(api->Raw("/v1/x").ok());
  EXPECT_TRUE(api->ReadFile("sb_1", "/a").ok());
  EXPECT_TRUE(api->Kill("sb_1").ok());
  EXPECT_TRUE(api->WriteFile("sb_1", "/a", "x").ok());
  std::vector<std::pair<const char*, Error>> failures;
  // The lambda takes a pointer so a successful call shows up as nullptr; the ASSERT_NE inside only
  // returns from the lambda, and the trace label names which call failed.
  auto expectDecodeError = [](const char* what, const Error* e) {
    SCOPED_TRACE(what);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, Error::Kind::Plain);
    EXPECT_FALSE(e->text.empty());
  };
  auto job = api->JobJSON("GET", "/v1/jobs/j1", std::nullopt);
  expectDecodeError("JobJSON", job.ok() ? nullptr : &job.error());
  auto list = api->List();
  expectDecodeError("List", list.ok() ? nullptr : &list.error());
  auto created = api->Create(CreateReq{});
  expectDecodeError("Create", created.ok() ? nullptr : &created.error());
  auto ran = api->Exec("sb_1", ExecReq{});
  expectDecodeError("Exec", ran.ok() ? nullptr : &ran.error());
  fake.on("GET", "/v1/jobs/blank", 200, "  \n");
  auto blank = api->JobJSON("GET", "/v1/jobs/blank", std::nullopt);
  expectDecodeError("JobJSON of white space", blank.ok() ? nullptr : &blank.error());
}

// --- the error model ---------------------------------------------------------

TEST_F(ClientTest, FailedStatusBecomesApiErrorWithTheServiceMessage) {
  // Expected messages trace the rules: a non-empty string under an "error" key of any letter case,
  // the last duplicate winning; an empty or non-string error, null, an array or broken JSON fall
  // back to the whole body; plain text is trimmed, including U+00A0 and U+2028. A 3xx without
  // Location lands here too.
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {404, R"({"error":"sandbox not found"})", "sandbox not found"},
      {409, R"({"error":"busy","retry_after":3})", "busy"},
      {500, R"({"error":""})", R"({"error":""})"},
      {500, R"({"error":5})", R"({"error":5})"},
      {400, R"( {"ERROR":"any case"} )", "any case"},
      {400, R"({"error":"first","error":"later"})", "later"},
      {502, "", ""},
      {503, "  upstream down \n", "upstream down"},
      {503, "\xc2\xa0 no-break spaces \xe2\x80\xa8", "no-break spaces"},
      {500, "null", "null"},
      {500, R"(["error"])", R"(["error"])"},
      {422, R"({"error":"bad)", R"({"error":"bad)"},
      {300, R"({"error":"multiple"})", "multiple"},
      {302, R"({"error":"no location"})", "no location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The route is registered again on each pass, and the handler reads c by reference, so each
    // request is answered with the current case's status and body.
    fake.on("GET", "/v1/sandboxes", [&](const RecordedRequest&) { return reply(c.status, c.body); });
    auto r = api->List();
    ASSERT_FALSE(r.ok());
    const Error& e = r.error();
    EXPECT_EQ(e.kind, Error::Kind::Api);
    EXPECT_TRUE(e.isApi());
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.message, c.message);
    // The text is always "HTTP <status>: <message>"; for the 502 with an empty body that is "HTTP
    // 502: " with a trailing space.
    EXPECT_EQ(e.text, "HTTP " + std::to_string(c.status) + ": " + c.message);
  }
}

// freeLoopbackPort gives a port with no listener, so the connect is refused and the error must be
// Unreachable.
TEST(ClientErrors, RefusedConnectionIsUnreachableWithItsCause) {
  // Nothing listens on a free port.
  std::string base = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  auto api = Client::New(base, kKey);
  auto r = api->List();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Unreachable);
  // The text is a fixed prefix naming the base URL, then Get with the full request URL in quotes,
  // then the cause; the size check below requires that some cause follows the prefix.
  std::string prefix = "dororudazov nedostupný (" + base + "): Get \"" + base + "/v1/sandboxes\": ";
  EXPECT_EQ(r.error().text.rfind(prefix, 0), 0u) << r.error().text;
  EXPECT_GT(r.error().text.size(), prefix.size());
  // The wrapper keeps what kind of failure it is.
  EXPECT_EQ(r.error().wrap("create: ").kind, Error::Kind::Unreachable);
}

TEST(ClientErrors, UrlThatCannotBeBuiltIsReturnedUnchanged) {
  // "not a url" joined with the path cannot be parsed, so the failure is Plain rather than
  // Unreachable: nothing was ever sent.
  auto api = Client::New("not a url", kKey);
  auto r = api->List();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Plain);
  EXPECT_EQ(r.error().text.rfind("parse \"not a url/v1/sandboxes\": ", 0), 0u) << r.error().text;
}

TEST(ClientErrors, OtherSchemesAreNotFetched) {
  auto api = Client::New("file://localhost/etc", kKey);
  auto r = api->Raw("/passwd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Unreachable);
  EXPECT_NE(r.error().text.find("unsupported protocol scheme \"file\""), std::string::npos) << r.error().text;
}

TEST_F(ClientTest, ConnectionDroppedBeforeAnyReplyIsUnreachable) {
  // Drop closes the connection without sending any status line, which must be reported as
  // Unreachable with the base URL in the prefix.
  fake.on("GET", "/v1/sandboxes", [](const RecordedRequest&) {
    FakeReply r;
    r.delivery = FakeReply::Delivery::Drop;
    return r;
  });
  auto r = api->List();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Unreachable);
  EXPECT_EQ(r.error().text.rfind("dororudazov nedostupný (" + fake.url() + "): ", 0), 0u) << r.error().text;
}

TEST_F(ClientTest, BodyCutShortIsAReadFailure) {
  // CutShort starts the reply and stops inside its 1000-byte body; this is a Plain read failure,
  // not Unreachable, because the service did answer.
  fake.on("GET", "/v1/x", [](const RecordedRequest&) {
    FakeReply r;
    r.body = std::string(1000, 'a');
    r.delivery = FakeReply::Delivery::CutShort;
    return r;
  });
  auto r = api->Raw("/v1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Plain);
  EXPECT_NE(r.error().text.find("reading the reply"), std::string::npos) << r.error().text;
}

TEST_F(ClientTest, ChunkedRepliesAreJoined) {
  std::string body = R"([{"name":"a"},{"name":"b"},{"name":"c"}])";
  // The same JSON sent in chunks must decode exactly as if sent whole; the third entry proves the
  // last chunk was joined too.
  fake.on("GET", "/v1/sandboxes/sb_1/ls", [&](const RecordedRequest&) {
    FakeReply r;
    r.body = body;
    r.delivery = FakeReply::Delivery::Chunked;
    return r;
  });
  auto entries = api->Ls("sb_1", "/");
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2].name, "c");
}

// The limit is inclusive: exactly kMaxReply bytes succeed, one more byte fails whether the length
// was announced or the body came chunked. Error replies obey the same limit, so an oversized error
// body becomes the too-large error instead of an API message.
TEST_F(ClientTest, ReplyAboveTheLimitFailsInsteadOfBeingCut) {
  struct Case {
    const char* name;
    int status;
    std::size_t size;
    FakeReply::Delivery delivery;
    bool tooLarge;
  } cases[] = {
      {"exactly the limit", 200, kMaxReply, FakeReply::Delivery::Whole, false},
      {"one byte over, with length", 200, kMaxReply + 1, FakeReply::Delivery::Whole, true},
      {"one byte over, chunked", 200, kMaxReply + 1, FakeReply::Delivery::Chunked, true},
      {"exactly the limit, chunked", 200, kMaxReply, FakeReply::Delivery::Chunked, false},
      {"error reply over the limit", 500, kMaxReply + 100, FakeReply::Delivery::Whole, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", "/v1/big", [&](const RecordedRequest&) {
      FakeReply r;
      r.status = c.status;
      r.body.assign(c.size, 'x');
      r.delivery = c.delivery;
      return r;
    });
    auto r = api->Raw("/v1/big");
    if (c.tooLarge) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().isReplyTooLarge());
      EXPECT_EQ(r.error().text, kReplyTooLargeText);
      EXPECT_EQ(r.error().text, "odpověď je příliš velká");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->size(), c.size);
    }
  }
  // The aborted transfer leaves the client usable.
  fake.on("GET", "/v1/small", 200, "ok");
  auto small = api->Raw("/v1/small");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, "ok");
}

// --- connections and concurrency ---------------------------------------------

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  // Eight requests in alternating methods must all share one connection index and the service must
  // have accepted just one connection, so the client reuses its connection between calls.
  fake.on("GET", "/v1/sandboxes", 200, "[]");
  fake.on("POST", "/v1/sandboxes/sb_1/exec", 200, "{}");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(api->List().ok());
    ASSERT_TRUE(api->Exec("sb_1", ExecReq{}).ok());
  }
  std::set<std::size_t> used;
  for (const auto& r : fake.requests()) used.insert(r.connection);
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(fake.connections(), 1u);
}

TEST_F(ClientTest, ManyParallelRequestsAllRunAtOnce) {
  // The handler holds each request until all 32 have arrived, so the test can only pass if the
  // client truly has 32 requests in flight at once.
  constexpr int kParallel = 32;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each request is held until all of them are in: this only finishes if
  // the client really has kParallel requests on the wire at once.
  fake.onPrefix("POST", "/v1/sandboxes/", [&](const RecordedRequest& r) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    // The 20-second wait bounds the test: if fewer requests arrive, each reply is a 503 and the
    // test fails rather than hangs.
    bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= kParallel; });
    // The request path is echoed as stdout, so each thread can check it received the reply to its
    // own sandbox and not another thread's.
    return reply(all ? 200 : 503, R"({"stdout":")" + r.path + R"("})");
  });
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(kParallel);
  std::atomic<int> ok{0};
  for (int i = 0; i < kParallel; ++i) {
    // i is captured by value and each thread writes only its own slot of outputs, so no lock is
    // needed; join makes the writes visible before they are read.
    threads.emplace_back([&, i] {
      ExecReq req;
      req.cmd = "n" + std::to_string(i);
      auto r = api->Exec("sb_" + std::to_string(i), req);
      if (r.ok()) {
        ++ok;
        outputs[i] = r->stdoutText;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kParallel);
  for (int i = 0; i < kParallel; ++i) EXPECT_EQ(outputs[i], "/v1/sandboxes/sb_" + std::to_string(i) + "/exec");
  // After the burst the service has seen 32 connections; the later Lists must not raise that
  // count, so the pooled connections are reused.
  std::size_t afterBurst = fake.connections();
  EXPECT_EQ(afterBurst, static_cast<std::size_t>(kParallel));
  // The connections of the burst stay pooled for later calls.
  fake.on("GET", "/v1/sandboxes", 200, "[]");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api->List().ok());
  EXPECT_EQ(fake.connections(), afterBurst);
}

TEST_F(ClientTest, LongPollDoesNotHoldUpOtherCalls) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  fake.on("POST", "/v1/wait", [&](const RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    // The handler blocks until the test sets released, keeping the long poll open while other
    // calls run; after 20 seconds it gives up with a 504 so the test cannot hang.
    bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    return reply(ok ? 200 : 504, R"({"done":true})");
  });
  fake.on("GET", "/v1/sandboxes", 200, "[]");

  auto poll = std::async(std::launch::async, [&] { return api->JobJSON("POST", "/v1/wait", std::string_view("{}")); });
  // Waiting until the service has recorded the poll ensures it is already on the wire before the
  // Lists start.
  ASSERT_TRUE(fake.waitForRequests(1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(api->List().ok());
  // Had the lists waited behind the poll, the poll would have ended first.
  EXPECT_NE(poll.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  auto r = poll.get();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, R"({"done":true})");
}

// --- redirects ---------------------------------------------------------------

FakeReply redirectTo(int status, const std::string& location) {
  // A redirect reply carries only a Location header; status and target vary per case.
  FakeReply r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

// Table of redirect rules: 301, 302 and 303 turn any method into a GET without body or content
// headers, while 307 and 308 repeat the method with the same body and content type. A GET 302
// simply stays a GET.
TEST_F(ClientTest, RedirectsFollowTheMethodRules) {
  struct Case {
    const char* method;
    int status;
    const char* wantMethod;
    bool keepsBody;
  } cases[] = {
      {"POST", 301, "GET", false},    {"POST", 302, "GET", false},   {"POST", 303, "GET", false},
      {"PUT", 302, "GET", false},     {"DELETE", 302, "GET", false}, {"DELETE", 301, "GET", false},
      {"GET", 302, "GET", false},     {"POST", 307, "POST", true},   {"PUT", 308, "PUT", true},
      {"DELETE", 307, "DELETE", true}, {"PATCH", 308, "PATCH", true},
  };
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) fake.on(m, "/to", 200, "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    fake.clearRequests();
    // The redirecting route is re-registered for each case's method; the "/to" routes for every
    // method were set once above.
    fake.on(c.method, "/from", [&](const RecordedRequest&) { return redirectTo(c.status, "/to"); });
    auto r = api->do_(c.method, "/from", {}, std::string_view(R"({"a":1})"), std::string_view("application/json"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& to = reqs[1];
    EXPECT_EQ(to.target, "/to");
    EXPECT_EQ(to.method, c.wantMethod);
    EXPECT_EQ(header(to, "x-api-key"), kKey);
    if (c.keepsBody) {
      EXPECT_EQ(to.body, R"({"a":1})");
      EXPECT_EQ(header(to, "content-type"), "application/json");
    } else {
      EXPECT_EQ(to.body, "");
      // With the body dropped, the followed request must carry only host and x-api-key, so
      // content-length and content-type must have been removed too.
      EXPECT_EQ(headerNames(to), (std::set<std::string>{"host", "x-api-key"}));
    }
  }
}

TEST_F(ClientTest, RedirectLocationsResolveAgainstTheCurrentUrl) {
  // "c?x=1" is relative, so against /a/b it resolves to /a/c?x=1; the next hop gives an absolute
  // URL on the same service, which resolves to /d.
  fake.on("GET", "/a/b", [](const RecordedRequest&) { return redirectTo(302, "c?x=1"); });
  fake.on("GET", "/a/c", [&](const RecordedRequest&) { return redirectTo(302, fake.url() + "/d"); });
  fake.on("GET", "/d", 200, "end");
  auto r = api->Raw("/a/b");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "end");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/a/c?x=1");
  EXPECT_EQ(reqs[2].target, "/d");
}

TEST_F(ClientTest, RedirectChainStopsAfterTenRedirects) {
  int redirects = 0;
  fake.onPrefix("GET", "/hop/", [&](const RecordedRequest& r) {
    // Paths look like "/hop/N"; reading from offset 5 skips "/hop/" and parses N. Each hop
    // redirects to N+1 until N reaches the case's redirect count.
    int n = std::atoi(r.path.c_str() + 5);
    if (n < redirects) return redirectTo(307, "/hop/" + std::to_string(n + 1));
    return reply(200, "arrived");
  });
  struct Case {
    int redirects;
    bool ok;
  } cases[] = {{1, true}, {9, true}, {10, false}, {12, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    fake.clearRequests();
    redirects = c.redirects;
    auto r = api->Raw("/hop/0");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, "arrived");
      // With 9 redirects the chain is /hop/0 to /hop/9: ten requests, the last answering
      // "arrived".
      EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(c.redirects + 1));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, Error::Kind::Unreachable);
      // With 10 or more, /hop/0 to /hop/9 are requested and their tenth redirect, to /hop/10, is
      // not followed, so the error names /hop/10 and exactly ten requests were made.
      EXPECT_EQ(r.error().text, "dororudazov nedostupný (" + fake.url() + "): Get \"" + fake.url() +
                                    "/hop/10\": stopped after 10 redirects");
      EXPECT_EQ(fake.requests().size(), 10u);
    }
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsTheAnswer) {
  // A 302 without a Location header is not followed; it is read like any failed status, giving an
  // API error with the body's message.
  fake.on("GET", "/v1/x", 302, R"({"error":"moved somewhere"})");
  auto r = api->Raw("/v1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 302: moved somewhere");
}

TEST_F(ClientTest, ApiKeyStaysWithTheOriginalOrigin) {
  FakeService other;
  // The other service listens on a different port, so it is a different origin: the key must not
  // go there, although the 307 still forwards the body. The 308 back to the first service must
  // carry the key again.
  fake.on("POST", "/start", [&](const RecordedRequest&) { return redirectTo(307, other.url() + "/mid"); });
  other.on("POST", "/mid", [&](const RecordedRequest&) { return redirectTo(308, fake.url() + "/end"); });
  fake.on("POST", "/end", 200, "{}");
  auto r = api->do_("POST", "/start", {}, std::string_view("{}"), std::string_view("application/json"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto mid = other.last("POST", "/mid");
  EXPECT_EQ(header(mid, "x-api-key"), "<none>");
  EXPECT_EQ(mid.body, "{}");
  EXPECT_EQ(header(fake.last("POST", "/end"), "x-api-key"), kKey);
}

// --- proxies -----------------------------------------------------------------

// Sets proxy variables for one test and restores them after.
class ProxyEnvGuard {
 public:
  // All six variables, both letter cases, are saved and cleared first, so proxy settings from the
  // surrounding environment cannot leak into a test; only the given ones are then set.
  explicit ProxyEnvGuard(std::map<std::string, std::string> set) {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(n);
      if (v) saved_[n] = v;
      unsetenv(n);
    }
    for (const auto& [k, v] : set) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnvGuard() {
    // Clearing all six before restoring means a variable that was unset before the test ends unset
    // again.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ClientTest, UpperCaseHttpProxyCarriesRemoteRequests) {
  // The proxy's route is keyed by the absolute URL, the form a proxied request uses as its target;
  // the .invalid host cannot resolve, so only the proxy can answer.
  FakeService proxy;
  proxy.on("GET", "http://dororudazov.invalid:3000/v1/sandboxes", 200, R"([{"id":"sb_via_proxy"}])");
  ProxyEnvGuard env({{"HTTP_PROXY", proxy.url()}});
  auto remote = Client::New("http://dororudazov.invalid:3000", kKey);
  auto r = remote->List();
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "sb_via_proxy");
  auto seen = proxy.last("GET", "http://dororudazov.invalid:3000/v1/sandboxes");
  // The proxied request still names the remote host in Host and carries the API key, since the key
  // belongs to that remote origin.
  EXPECT_EQ(header(seen, "host"), "dororudazov.invalid:3000");
  EXPECT_EQ(header(seen, "x-api-key"), kKey);
}

TEST_F(ClientTest, LoopbackIsNeverProxied) {
  FakeService proxy;
  fake.on("GET", "/v1/sandboxes", 200, "[]");
  // Both the upper and lower case variable point at the proxy, yet a loopback base must bypass it:
  // the proxy records nothing and the fake gets the request.
  ProxyEnvGuard env({{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}});
  ASSERT_TRUE(Client::New(fake.url(), kKey)->List().ok());
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A client kept in a static object and used once loads libcurl after it was
// made, so it is destroyed at exit after everything libcurl's loading left
// behind; freeing its handles then must still work. (ctest runs each test in
// a process of its own, which makes this order certain.)
TEST(ClientLifetime, ClientInAStaticIsDestroyedCleanlyAtExit) {
  // Static storage keeps the client alive until process exit; the port has no listener, so the
  // call fails as Unreachable but has still loaded libcurl after the client was made.
  static std::shared_ptr<Client> kept =
      Client::New("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()), "k");
  auto r = kept->Raw("/v1/budget");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Unreachable) << r.error().text;
}

}  // namespace
}  // namespace zz::client
