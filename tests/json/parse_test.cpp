#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <random>
#include <string>

#include "json/json.h"

namespace {

using zz::json::isNumber;
using zz::json::kMaxDepth;
using zz::json::parse;
using zz::json::toDouble;
using zz::json::Value;
using zz::json::write;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Builds the std::string from data and size, so every byte of the result takes part in the
// comparison.
std::string str(const Value& v) { return std::string(v.as_string().data(), v.as_string().size()); }

struct TextCase {
  const char* name;
  std::string json;
  std::string text;
};

TEST(JsonParse, BadSurrogatesAndBadBytesBecomeReplacementCharacters) {
  // Expected results count one R per bad unit. In "two highs then low", the first high has no
  // partner and becomes R, while the second pairs with the low to give U+10000. The raw ED A0 80
  // is three bad bytes and gives three R; the truncated E2 86 gives two.
  const TextCase cases[] = {
      {"lone high surrogate", R"("\ud800")", R},
      {"lone low surrogate", R"("\udc00")", R},
      {"pair decodes", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"upper-case hex pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"high then ascii escape", R"("\ud800\u0041")", R + "A"},
      {"two highs then low", R"("\ud800\ud800\udc00")", R + "\xF0\x90\x80\x80"},
      {"low then high", R"("\udc00\ud800x")", R + R + "x"},
      {"escaped backslash before u is not an escape", R"("\\ud800")", "\\ud800"},
      {"high at end of string", R"("a\ud800")", "a" + R},
      {"raw bad byte", "\"bad\xFF" "byte\"", "bad" + R + "byte"},
      {"raw encoded surrogate", "\"\xED\xA0\x80\"", R + R + R},
      {"raw truncated sequence", "\"\xE2\x86\"", R + R},
      {"valid text untouched", "\"caf\xC3\xA9 \xE2\x86\x92\"", "caf\xC3\xA9 \xE2\x86\x92"},
      {"other escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().text;
    ASSERT_TRUE(v->is_string()) << c.name;
    EXPECT_EQ(str(*v), c.text) << c.name;
  }
}

TEST(JsonParse, BadBytesInKeysAreRepairedToo) {
  // One key holds a raw FF byte and the other an escaped lone low surrogate; write shows each
  // repaired as R.
  auto v = parse("{\"k\xFF\":1,\"\\udc00\":2}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), "{\"k" + R + "\":1,\"" + R + "\":2}");
}

TEST(JsonParse, LaterDuplicateWinsInTheLaterPlace) {
  // "id" appears first and third. The expected order "ID" then "id" shows that the earlier entry
  // is dropped and the survivor sits where its last copy stood. Keys are case-sensitive, so "ID"
  // stays separate, and the inner null overrides 1.
  auto v = parse(R"({"id":1,"ID":2,"id":3,"x":{"a":1,"a":null}})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  auto it = o.begin();
  EXPECT_EQ(it->key(), "ID");
  ++it;
  EXPECT_EQ(it->key(), "id");
  EXPECT_EQ(toDouble(it->value()), 3);
  EXPECT_TRUE(o.at("x").as_object().at("a").is_null());
}

// Numbers must be the double nearest to their text; the library's own
// conversion is not always correctly rounded.
TEST(JsonParse, NumbersAreCorrectlyRounded) {
  // The list includes the smallest subnormal, the largest double and an integer too long for 64
  // bits. std::from_chars is correctly rounded, so it supplies the expected value.
  const char* texts[] = {"1.3927926388013963e-143", "5.409760742964738e+124", "-2.128409656321987e-239",
                         "0.1", "2.2250738585072014e-308", "4.9406564584124654e-324",
                         "1.7976931348623157e308", "123456789012345678901234567890"};
  for (const char* t : texts) {
    double want = 0;
    std::from_chars(t, t + std::strlen(t), want);
    auto v = parse(t);
    ASSERT_TRUE(v.ok()) << t;
    EXPECT_TRUE(isNumber(*v));
    EXPECT_EQ(toDouble(*v), want) << t;
  }
  // Seed 7 keeps the run repeatable. Random bit patterns reach every exponent, and NaN and
  // infinity are skipped because JSON cannot spell them. to_chars writes a form that round-trips,
  // so the parse must give back the exact bits.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    auto v = parse(std::string_view(buf, r.ptr - buf));
    ASSERT_TRUE(v.ok()) << buf;
    ASSERT_EQ(toDouble(*v), d) << std::string(buf, r.ptr);
  }
}

TEST(JsonParse, NumberEdgeCases) {
  // "-0" must keep its sign bit. 1e-400 underflows quietly to zero, while 1e400 is an error (see
  // below).
  auto negZero = parse("-0");
  ASSERT_TRUE(negZero.ok());
  EXPECT_TRUE(std::signbit(toDouble(*negZero)));
  auto tiny = parse("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(toDouble(*tiny), 0.0);
  EXPECT_FALSE(isNumber(Value("8080")));
  EXPECT_EQ(toDouble(Value("8080")), 0.0);
}

struct ErrorCase {
  const char* name;
  std::string json;
  const char* error;  // exact text, or nullptr for "any"
};

// Cases whose expected error is nullptr only check that parsing fails with some non-empty message.
TEST(JsonParse, FaultsAreErrorsNotExceptions) {
  const ErrorCase cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", "  \n", "unexpected end of JSON input"},
      {"unterminated array", "[1,2", "unexpected end of JSON input"},
      {"unterminated string", "\"abc", "unexpected end of JSON input"},
      {"number out of range", "[1e400]", "number 1e400 is out of range"},
      {"negative out of range", "-1e309", "number -1e309 is out of range"},
      {"trailing data", "{} x", nullptr},
      {"two values", "1 2", nullptr},
      {"missing colon", R"({"a" 1})", nullptr},
      {"trailing comma", "[1,]", nullptr},
      {"comment", "[1 /* c */]", nullptr},
      {"single quotes", "{'a':1}", nullptr},
      {"bare word", "nul", nullptr},
      {"control character in string", "\"a\nb\"", nullptr},
      {"bad escape", R"("\x")", nullptr},
      {"leading zero", "01", nullptr},
      {"NaN", "NaN", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_FALSE(v.error().text.empty()) << c.name;
    if (c.error) {
      EXPECT_EQ(v.error().text, c.error) << c.name;
    }
  }
}

TEST(JsonParse, NestingLimit) {
  // For objects, each level is {"a":, so depth counts containers. For example, depth 2 gives
  // {"a":{"a":1}}.
  auto nested = [](std::size_t depth, char open, char close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : "[";
    s += "1";
    s += std::string(depth, close);
    return s;
  };
  // Exactly kMaxDepth levels parse and one more fails; the message shows the limit as 10000.
  EXPECT_TRUE(parse(nested(kMaxDepth, '[', ']')).ok());
  EXPECT_TRUE(parse(nested(kMaxDepth, '{', '}')).ok());
  auto deep = parse(nested(kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "nesting deeper than 10000 levels");
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, '{', '}')).ok());
  // A hostile line far deeper than the limit fails at once, unterminated.
  EXPECT_FALSE(parse(std::string(1 << 20, '[')).ok());
}

TEST(JsonParse, BracketsInsideStringsDoNotCountAsNesting) {
  // Twice the limit in brackets would fail if brackets inside strings were counted.
  const std::string many(2 * kMaxDepth, '[');
  const std::string texts[] = {
      "\"" + many + "\"",
      "[\"\\\"" + many + "\"]",         // after an escaped quote
      "{\"" + many + "\":\"" + many + "\"}",  // in a key and a value
  };
  for (const auto& t : texts) EXPECT_TRUE(parse(t).ok()) << t.substr(0, 8);
}

// The parser descends recursively; what is nested beyond the limit must be
// refused without descending, even on a thread with a small stack.
TEST(JsonParse, OverDeepTextIsRefusedWithoutDeepRecursion) {
  // In the third case the escaped backslash leaves the next quote to close the string, so deep is
  // real nesting. In the fourth the [ is part of the key, so only deep exceeds the limit.
  static const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  static const std::string hostile[] = {
      std::string(1 << 20, '[') + std::string(1 << 20, ']'),
      std::string(1 << 20, '{'),
      "[\"a\\\\\"," + deep + "]",         // a string ending in an escaped backslash
      "{\"k\\\"[\":" + deep + "}",         // an escaped quote inside a key
  };
  // These are static so the capture-free lambda, passed as a plain function pointer, can reach
  // them.
  static bool refused = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void*) -> void* {
                  refused = true;
                  for (const auto& h : hostile) {
                    auto v = parse(h);
                    // Every hostile text must fail with the depth message. Even the unterminated
                    // run of { must fail that way, not with an end-of-input error.
                    refused = refused && !v.ok() && v.error().text == "nesting deeper than 10000 levels";
                  }
                  return nullptr;
                },
                nullptr),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(refused);
}

}  // namespace
