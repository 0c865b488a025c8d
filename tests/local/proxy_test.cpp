// Published ports: the URL record, the token from header, cookie or URL,
// and what the proxy forwards to the app in the sandbox and back.
#include <gtest/gtest.h>

#include "local/local_service.h"
#include "support/free_port.h"

namespace zz::test {
namespace {

// An app that answers every request with what it received, as JSON.
constexpr char kEchoApp[] = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode() if n else ''
        out = json.dumps({'method': self.command, 'path': self.path, 'body': body,
                          'headers': {k.lower(): v for k, v in self.headers.items()}}).encode()
        self.send_response(201)
        self.send_header('Content-Type', 'application/json')
        self.send_header('X-App', 'echo')
        self.send_header('Set-Cookie', 'app=1')
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('0.0.0.0', int(sys.argv[1])), H).serve_forever()
)PY";

class Proxy : public LocalServiceSuite {
 protected:
  // Starts the echo app in sb on port and waits until it answers.  A
  // sandbox with the default network shares the host's ports, so port must
  // be free on the host.
  static void startApp(TestSandbox& sb, int port) {
    auto w = sb.http().Put(sb.path("/files?path=%2Froot%2Fecho.py"), kEchoApp, "application/octet-stream");
    ASSERT_TRUE(w && w->status == 200);
    std::string p = std::to_string(port);
    sb.exec("nohup python3 /root/echo.py " + p + " >/tmp/app.log 2>&1 &");
    ASSERT_TRUE(eventually([&] {
      return sb.stdoutOf("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + p + "' 2>/dev/null && echo up") == "up\n";
    }));
  }
  static bj::value publish(TestSandbox& sb, int port) {
    auto r = asJson(sb.http().Get(sb.path("/url?port=" + std::to_string(port))));
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  // The path part of a URL made by the service.
  static std::string pathOf(const std::string& url) {
    auto at = url.find('/', url.find("://") + 3);
    return url.substr(at);
  }
};

TEST_F(Proxy, UrlRecordNamesTheProxiedAddress) {
  TestSandbox sb(*svc_);
  auto u = publish(sb, 8000);
  const std::string base = svc_->url() + "/proxy/" + sb.id() + "/8000/";
  EXPECT_EQ(str(u, "sandbox_id"), sb.id());
  EXPECT_EQ(u.at("port").as_int64(), 8000);
  EXPECT_EQ(str(u, "host"), "127.0.0.1:" + std::to_string(svc_->port()));
  EXPECT_EQ(str(u, "url"), base);
  EXPECT_EQ(str(u, "url_with_token"), base + "?qel_token=" + str(u, "token"));
  EXPECT_GE(str(u, "token").size(), 32u);
  // Asking again keeps the token; another port gets its own.
  EXPECT_EQ(str(publish(sb, 8000), "token"), str(u, "token"));
  EXPECT_NE(str(publish(sb, 8001), "token"), str(u, "token"));
}

struct TokenCase {
  const char* name;
  httplib::Headers headers;  // TOKEN stands for the port's token
  int status;
};

TEST_F(Proxy, TokenComesFromTheHeaderOrTheCookie) {
  TestSandbox sb(*svc_);
  int port = freeLoopbackPort();
  startApp(sb, port);
  auto u = publish(sb, port);
  const std::string token = str(u, "token");
  const std::string otherToken = str(publish(sb, port == 65535 ? 1 : port + 1), "token");
  const std::string path = pathOf(str(u, "url"));
  const std::vector<TokenCase> cases = {
      {"no token", {}, 401},
      {"wrong header", {{"X-QEL-Token", "nope"}}, 403},
      {"another port's token", {{"X-QEL-Token", otherToken}}, 403},
      {"the API key instead", {{"X-API-Key", svc_->key()}}, 401},
      {"header", {{"X-QEL-Token", token}}, 201},
      {"cookie", {{"Cookie", "a=b; qel_token=" + token}}, 201},
      {"wrong cookie", {{"Cookie", "qel_token=nope"}}, 403},
  };
  httplib::Client http("127.0.0.1", svc_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.Get(path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status >= 400) {
      EXPECT_FALSE(str(bj::parse(r->body), "error").empty()) << r->body;
    }
  }
}

// Opening url_with_token sets the cookie for this port's path only and
// leads on to the plain URL.
TEST_F(Proxy, UrlWithTokenSetsTheCookieAndRedirects) {
  TestSandbox sb(*svc_);
  auto u = publish(sb, 8080);
  const std::string token = str(u, "token");
  httplib::Client http("127.0.0.1", svc_->port());
  auto r = http.Get(pathOf(str(u, "url_with_token")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/proxy/" + sb.id() + "/8080/");
  EXPECT_EQ(r->get_header_value("Set-Cookie"),
            "qel_token=" + token + "; Path=/proxy/" + sb.id() + "/8080; HttpOnly; SameSite=Lax");
  // Other query parameters survive the redirect.
  auto q = http.Get("/proxy/" + sb.id() + "/8080/page?a=1&qel_token=" + token + "&b=2");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get_header_value("Location"), "/proxy/" + sb.id() + "/8080/page?a=1&b=2");
  auto bad = http.Get("/proxy/" + sb.id() + "/8080/?qel_token=nope");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  EXPECT_TRUE(bad->get_header_value("Set-Cookie").empty());
}

// The app gets method, path, query, headers and body as sent, without the
// proxy's credentials; its status, headers and body come back.
TEST_F(Proxy, ForwardsTheWholeExchange) {
  TestSandbox sb(*svc_);
  int port = freeLoopbackPort();
  startApp(sb, port);
  auto u = publish(sb, port);
  const std::string token = str(u, "token");
  const std::string path = pathOf(str(u, "url"));
  httplib::Client http("127.0.0.1", svc_->port());
  auto r = http.Post(path + "api/items?x=1&y=two%20words",
                     {{"X-QEL-Token", token}, {"Cookie", "qel_token=" + token + "; theme=dark"}, {"X-Custom", "v"}},
                     R"({"n":1})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(r->get_header_value("X-App"), "echo");
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "app=1");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto got = bj::parse(r->body);
  EXPECT_EQ(str(got, "method"), "POST");
  EXPECT_EQ(str(got, "path"), "/api/items?x=1&y=two%20words");
  EXPECT_EQ(str(got, "body"), R"({"n":1})");
  const auto& h = got.at("headers");
  EXPECT_EQ(str(h, "x-custom"), "v");
  EXPECT_EQ(str(h, "cookie"), "theme=dark");
  EXPECT_EQ(str(h, "x-qel-token"), "");
  EXPECT_EQ(str(h, "host"), "127.0.0.1:" + std::to_string(port));
}

TEST_F(Proxy, NothingListeningIsExplained) {
  TestSandbox sb(*svc_, R"({"network":{"mode":"none"}})");
  auto u = publish(sb, 9999);
  httplib::Client http("127.0.0.1", svc_->port());
  auto r = http.Get(pathOf(str(u, "url")), {{"X-QEL-Token", str(u, "token")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(str(bj::parse(r->body), "error"),
            "nothing is listening on port 9999 in sandbox " + sb.id() +
                " – start the app in the background and make it listen on 0.0.0.0:9999");
}

// A sandbox without network still publishes ports: the proxy connects
// inside its own network namespace.
TEST_F(Proxy, ReachesAppsInSandboxesWithoutNetwork) {
  TestSandbox sb(*svc_, R"({"network":{"mode":"none"}})");
  startApp(sb, 8000);
  auto u = publish(sb, 8000);
  httplib::Client http("127.0.0.1", svc_->port());
  auto r = http.Get(pathOf(str(u, "url")) + "hello", {{"X-QEL-Token", str(u, "token")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(str(bj::parse(r->body), "path"), "/hello");
}

TEST_F(Proxy, EndedSandboxIsNotFound) {
  std::string path;
  std::string token;
  {
    TestSandbox sb(*svc_);
    auto u = publish(sb, 8000);
    path = pathOf(str(u, "url"));
    token = str(u, "token");
  }
  httplib::Client http("127.0.0.1", svc_->port());
  auto r = http.Get(path, {{"X-QEL-Token", token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

}  // namespace
}  // namespace zz::test
