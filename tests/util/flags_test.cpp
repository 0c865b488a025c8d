/*
 * Checks a command-line flag parser. Config binds its fields to a fresh FlagSet, and each case
 * calls parse with an argument list and an error string. It then compares the returned Outcome,
 * the bound fields, the leftover arguments from rest() and the text placed in the error string. On
 * an error that text is the complaint followed by the usage listing; on help it is the listing
 * alone. envOr is checked separately against the process environment.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zz::util {
namespace {

// The start-up flags, with the defaults they have when nothing is set.
struct Config {
  // These initial values are the defaults that usage() prints; an empty or zero value prints no
  // default.
  std::string url = "http://127.0.0.1:3000";
  std::string key;
  std::string tmpl = "base";
  std::int64_t timeout = 1800;
  bool version = false;

  // parse writes through the field pointers given here, so the Config must stay alive while its
  // FlagSet is in use.
  FlagSet flags() {
    FlagSet f("zuzizuruve-rov");
    f.text("url", &url, "QEL Sandbox API URL, e.g. https://api.example.org");
    // Marked secret, so usage() never prints the current key, even when one is set.
    f.text("key", &key, "API key", /*secret=*/true);
    f.text("template", &tmpl, "default template");
    f.integer("timeout", &timeout, "default sandbox lifetime (seconds)");
    f.boolean("version", &version, "print the version");
    return f;
  }
};

TEST(FlagSet, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string url, key;
    std::int64_t timeout;
    bool version;
    std::vector<std::string> rest;
  };
  // One or two dashes work the same, and a value may follow as the next argument or after '='.
  // Integers accept a 0x prefix and a sign, so 0x10 gives 16. Booleans accept true, T, 1 and
  // False, and the last occurrence wins. A value is split only at its first '=', so -key=a=b gives
  // a=b.
  const Case cases[] = {
      {{}, "http://127.0.0.1:3000", "", 1800, false, {}},
      {{"-url", "http://x", "-key=k"}, "http://x", "k", 1800, false, {}},
      {{"--url=http://y", "--key", "k2"}, "http://y", "k2", 1800, false, {}},
      {{"-timeout", "60"}, "http://127.0.0.1:3000", "", 60, false, {}},
      {{"-timeout=0x10"}, "http://127.0.0.1:3000", "", 16, false, {}},
      {{"-timeout", "-5"}, "http://127.0.0.1:3000", "", -5, false, {}},
      {{"-version"}, "http://127.0.0.1:3000", "", 1800, true, {}},
      {{"--version=true"}, "http://127.0.0.1:3000", "", 1800, true, {}},
      {{"-version=T"}, "http://127.0.0.1:3000", "", 1800, true, {}},
      {{"-version=1", "-version=False"}, "http://127.0.0.1:3000", "", 1800, false, {}},
      // a value may look like a flag; it is still the value
      {{"-key", "-version"}, "http://127.0.0.1:3000", "-version", 1800, false, {}},
      {{"-key=a=b"}, "http://127.0.0.1:3000", "a=b", 1800, false, {}},
      {{"-key="}, "http://127.0.0.1:3000", "", 1800, false, {}},
      // a boolean alone never takes the next argument
      {{"-version", "false"}, "http://127.0.0.1:3000", "", 1800, true, {"false"}},
      // parsing stops at the first non-flag, a lone dash or after "--"
      {{"-key", "k", "mcp", "-url", "u"}, "http://127.0.0.1:3000", "k", 1800, false, {"mcp", "-url", "u"}},
      {{"-", "-key", "k"}, "http://127.0.0.1:3000", "", 1800, false, {"-", "-key", "k"}},
      {{"--", "-key", "k"}, "http://127.0.0.1:3000", "", 1800, false, {"-key", "k"}},
      {{"-key", "k", "--", "--"}, "http://127.0.0.1:3000", "k", 1800, false, {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Config cfg;
    FlagSet f = cfg.flags();
    std::string err;
    // ASSERT stops the whole test at the first case that does not parse, because the field checks
    // after it would then mean nothing.
    ASSERT_EQ(f.parse(c.args, err), FlagSet::Outcome::Ok) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(cfg.url, c.url);
    EXPECT_EQ(cfg.key, c.key);
    EXPECT_EQ(cfg.timeout, c.timeout);
    EXPECT_EQ(cfg.version, c.version);
    // rest() keeps every argument from the stopping point on. A lone dash is kept, while the first
    // "--" is dropped and any later "--" is kept.
    EXPECT_EQ(f.rest(), c.rest);
  }
}

// Flags are listed sorted by name, not in the order they were added. Each name is followed by its
// type word, except for booleans. Defaults appear only for template, timeout and url, because key
// is empty and version is false.
const char kUsage[] =
    "Usage of zuzizuruve-rov:\n"
    "  -key string\n"
    "    \tAPI key\n"
    "  -template string\n"
    "    \tdefault template (default \"base\")\n"
    "  -timeout int\n"
    "    \tdefault sandbox lifetime (seconds) (default 1800)\n"
    "  -url string\n"
    "    \tQEL Sandbox API URL, e.g. https://api.example.org (default \"http://127.0.0.1:3000\")\n"
    "  -version\n"
    "    \tprint the version\n";

TEST(FlagSet, ComplainsThenListsTheFlags) {
  // Overflow and bad syntax give different reasons for an integer. An unknown name is reported
  // without its dashes or value. A third leading dash, or an empty name, counts as bad syntax.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-timeout=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
      {{"-timeout", "7 days"}, "invalid value \"7 days\" for flag -timeout: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-key"}, "flag needs an argument: -key"},
      {{"-url", "u", "-timeout"}, "flag needs an argument: -timeout"},
      {{"---key", "k"}, "bad flag syntax: ---key"},
      {{"-=k"}, "bad flag syntax: -=k"},
  };
  for (const auto& [args, complaint] : cases) {
    SCOPED_TRACE(complaint);
    Config cfg;
    FlagSet f = cfg.flags();
    std::string err;
    EXPECT_EQ(f.parse(args, err), FlagSet::Outcome::Error);
    // The error text is the complaint, a newline, then exactly the usage listing.
    EXPECT_EQ(err, complaint + "\n" + kUsage);
  }
}

TEST(FlagSet, HelpListsFlagsWithoutComplaint) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Config cfg;
    FlagSet f = cfg.flags();
    std::string err;
    // Parsing stops at the help flag, so the unknown -x after it is never reached and nothing is
    // reported about it.
    EXPECT_EQ(f.parse({"-key", "k", arg, "-x"}, err), FlagSet::Outcome::Help) << arg;
    EXPECT_EQ(err, kUsage) << arg;
  }
}

// usage() reads the bound fields when it is called, so it shows the values set here rather than
// the initial ones.
TEST(FlagSet, UsageShowsCurrentDefaultsButNeverTheSecret) {
  Config cfg;
  cfg.key = "sk-live-123";
  cfg.tmpl = "python";
  cfg.version = true;
  cfg.timeout = 0;
  const std::string usage = cfg.flags().usage();
  EXPECT_EQ(usage.find("sk-live-123"), std::string::npos);
  EXPECT_NE(usage.find("default template (default \"python\")\n"), std::string::npos);
  EXPECT_NE(usage.find("print the version (default true)\n"), std::string::npos);
  // A timeout of 0 is treated like an unset default, so its help line ends right after the
  // description.
  EXPECT_NE(usage.find("(seconds)\n"), std::string::npos);  // a zero default is not shown
}

// A one-letter boolean puts its help on the same line after a tab. Each further help line is
// indented with four spaces and a tab. A text default is printed quoted, with its inner quote
// escaped.
TEST(FlagSet, OneLetterBooleanKeepsHelpOnItsLine) {
  bool v = false;
  std::string s = "a\"b";
  FlagSet f("p");
  f.boolean("v", &v, "verbose\nand more");
  f.text("s", &s, "text");
  EXPECT_EQ(f.usage(),
            "Usage of p:\n"
            "  -s string\n"
            "    \ttext (default \"a\\\"b\")\n"
            "  -v\tverbose\n"
            "    \tand more\n");
}

// Only a non-empty value counts; unset and empty both fall back to the default.
TEST(EnvOr, EmptyCountsAsUnset) {
  ::unsetenv("ZZ_FLAGS_TEST_VAR");
  EXPECT_EQ(envOr("ZZ_FLAGS_TEST_VAR", "dflt"), "dflt");
  ::setenv("ZZ_FLAGS_TEST_VAR", "", 1);
  EXPECT_EQ(envOr("ZZ_FLAGS_TEST_VAR", "dflt"), "dflt");
  ::setenv("ZZ_FLAGS_TEST_VAR", "v", 1);
  // The variable is removed again afterwards so it cannot leak into other tests in the same
  // process.
  EXPECT_EQ(envOr("ZZ_FLAGS_TEST_VAR", "dflt"), "v");
  ::unsetenv("ZZ_FLAGS_TEST_VAR");
}

}  // namespace
}  // namespace zz::util
