// The pure rules of the HTTP engine: which proxy a request takes, which
// redirects are followed and how, and what counts as the same origin.
#include <gtest/gtest.h>

#include <string>

#include "client/http.h"

namespace zz::client {
namespace {

struct ProxyCase {
  const char* name;
  ProxyEnv env;
  const char* scheme;
  const char* host;
  int port;
  const char* want;
};

TEST(ChooseProxy, FollowsTheUsualEnvironmentRules) {
  // ProxyEnv is filled by position: the rows show the first field serving http, the second https
  // and the third acting as the no_proxy list.
  const ProxyEnv httpOnly{"http://proxy:3128", "", ""};
  const ProxyEnv both{"http://p1:3128", "http://p2:3129", ""};
  // Both proxies are set to the same URL, so each no_proxy row tests only the exclusion, whatever
  // scheme it uses.
  auto withNo = [](const char* no) { return ProxyEnv{"http://proxy:3128", "http://proxy:3128", no}; };
  // For no_proxy, a bare domain covers itself and its subdomains but not "badexample.com", so
  // matching stops at a dot. A leading "." or "*." covers subdomains only. An entry's port must
  // equal the request port. CIDR entries match literal addresses only, never names. Spaces around
  // list items and empty items are ignored.
  const ProxyCase cases[] = {
      {"no proxy set", {}, "http", "api.example.com", 80, ""},
      {"http proxy for http", httpOnly, "http", "api.example.com", 80, "http://proxy:3128"},
      {"http proxy not used for https", httpOnly, "https", "api.example.com", 443, ""},
      {"https proxy for https", both, "https", "api.example.com", 443, "http://p2:3129"},
      {"http proxy for http beside https", both, "http", "api.example.com", 80, "http://p1:3128"},
      {"scheme-less proxy taken as http", {"proxy:3128", "", ""}, "http", "a.example", 80, "http://proxy:3128"},
      {"bare ip proxy taken as http", {"10.0.0.1:8080", "", ""}, "http", "a.example", 80, "http://10.0.0.1:8080"},
      {"socks proxy kept", {"socks5://s:1080", "", ""}, "http", "a.example", 80, "socks5://s:1080"},
      {"loopback v4 never proxied", httpOnly, "http", "127.0.0.1", 3000, ""},
      {"all of 127/8 is loopback", httpOnly, "http", "127.5.6.7", 3000, ""},
      {"loopback v6 never proxied", httpOnly, "http", "[::1]", 3000, ""},
      {"v4-mapped loopback never proxied", httpOnly, "http", "[::ffff:127.0.0.1]", 80, ""},
      {"localhost never proxied", httpOnly, "http", "localhost", 3000, ""},
      {"localhost in capitals", httpOnly, "http", "LOCALHOST", 3000, ""},
      {"subdomain of localhost is a name", httpOnly, "http", "a.localhost", 80, "http://proxy:3128"},
      {"no_proxy star", withNo("*"), "https", "api.example.com", 443, ""},
      {"no_proxy domain matches itself", withNo("example.com"), "http", "example.com", 80, ""},
      {"no_proxy domain matches subdomains", withNo("example.com"), "http", "api.example.com", 80, ""},
      {"no_proxy domain does not match a suffix", withNo("example.com"), "http", "badexample.com", 80, "http://proxy:3128"},
      {"no_proxy leading dot: subdomains only", withNo(".example.com"), "http", "example.com", 80, "http://proxy:3128"},
      {"no_proxy leading dot matches subdomain", withNo(".example.com"), "http", "a.example.com", 80, ""},
      {"no_proxy star dot: subdomains only", withNo("*.example.com"), "http", "example.com", 80, "http://proxy:3128"},
      {"no_proxy list with spaces", withNo(" other.org , example.com "), "http", "example.com", 80, ""},
      {"no_proxy case-insensitive", withNo("EXAMPLE.com"), "http", "Api.Example.COM", 80, ""},
      {"no_proxy port must match", withNo("example.com:8080"), "http", "example.com", 80, "http://proxy:3128"},
      {"no_proxy port matches", withNo("example.com:8080"), "http", "example.com", 8080, ""},
      {"no_proxy ip", withNo("10.1.2.3"), "http", "10.1.2.3", 80, ""},
      {"no_proxy other ip", withNo("10.1.2.3"), "http", "10.1.2.4", 80, "http://proxy:3128"},
      {"no_proxy ip with port", withNo("10.1.2.3:81"), "http", "10.1.2.3", 80, "http://proxy:3128"},
      {"no_proxy cidr", withNo("10.0.0.0/8"), "http", "10.200.3.4", 80, ""},
      {"no_proxy cidr outside", withNo("10.0.0.0/8"), "http", "11.0.0.1", 80, "http://proxy:3128"},
      {"no_proxy cidr does not match names", withNo("10.0.0.0/8"), "http", "ten.example", 80, "http://proxy:3128"},
      {"no_proxy v6 cidr", withNo("fd00::/8"), "http", "[fd12::1]", 80, ""},
      {"no_proxy v6 address in brackets", withNo("[fd12::1]"), "http", "[fd12::1]", 80, ""},
      {"no_proxy empty entries ignored", withNo(",,"), "http", "a.example", 80, "http://proxy:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // chooseProxy returns the proxy URL as text, and an empty text means the request goes direct.
    EXPECT_EQ(chooseProxy(c.env, c.scheme, c.host, c.port), c.want);
  }
}

// 301, 302 and 303 make the follow-up a GET, and 307 and 308 keep the method. Every other status
// is not followed, including 300, 304 and 305.
TEST(RedirectRule, MethodRulesByStatus) {
  const std::pair<int, RedirectRule> cases[] = {
      {301, RedirectRule::ToGet},      {302, RedirectRule::ToGet},      {303, RedirectRule::ToGet},
      {307, RedirectRule::SameMethod}, {308, RedirectRule::SameMethod}, {300, RedirectRule::None},
      {304, RedirectRule::None},       {305, RedirectRule::None},       {200, RedirectRule::None},
      {404, RedirectRule::None},
  };
  // The status is printed after a failure, so a mismatch names its code.
  for (const auto& [status, rule] : cases) EXPECT_EQ(redirectRule(status), rule) << status;
}

// Origins are compared with ==, so the scheme and host must come out lower-cased and a missing
// port filled with the scheme default (80 for http, 443 for https). Bracketed IPv6 hosts keep
// their brackets.
TEST(OriginOf, NormalisesSchemeHostAndDefaultPort) {
  struct Case {
    const char* url;
    Origin want;
  } cases[] = {
      {"http://127.0.0.1:3000/v1/x", {"http", "127.0.0.1", 3000}},
      {"HTTP://Example.COM/a", {"http", "example.com", 80}},
      {"https://example.com", {"https", "example.com", 443}},
      {"https://example.com:8443/", {"https", "example.com", 8443}},
      {"http://[::1]:9/x", {"http", "[::1]", 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = originOf(c.url);
    // ASSERT ends this case before *o is read on a failed result, and it prints the parse error.
    ASSERT_TRUE(o.ok()) << o.error().text;
    EXPECT_EQ(*o, c.want);
  }
}

// An empty string, a relative path, a scheme with no host and a "://" with no scheme all fail.
TEST(OriginOf, RejectsWhatIsNotAnAbsoluteUrl) {
  for (const char* bad : {"", "/v1/sandboxes", "http://", "://x"}) {
    auto o = originOf(bad);
    ASSERT_FALSE(o.ok()) << bad;
    EXPECT_EQ(o.error().kind, Error::Kind::Plain);
    // rfind from position 0 returns 0 only when the text begins with the prefix, so the error text
    // must start with parse "<input>": and the bad input quoted.
    EXPECT_EQ(o.error().text.rfind("parse \"" + std::string(bad) + "\": ", 0), 0u) << o.error().text;
  }
}

// Only a downgrade from https to http is refused. Upgrading from http and moving to another host
// over https are both allowed.
TEST(RedirectAllowed, NeverFromHttpsToHttp) {
  Origin https{"https", "a.example", 443}, http{"http", "a.example", 80}, other{"https", "b.example", 443};
  EXPECT_FALSE(redirectAllowed(https, http));
  EXPECT_TRUE(redirectAllowed(http, https));
  EXPECT_TRUE(redirectAllowed(http, http));
  EXPECT_TRUE(redirectAllowed(https, other));
}

}  // namespace
}  // namespace zz::client
