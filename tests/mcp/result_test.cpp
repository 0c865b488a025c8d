/*
 * Pins down the result helpers by their exact output. truncate leaves text of up to 60000 bytes
 * alone and otherwise keeps a head and a tail of at most 30000 bytes each, joined by the marker.
 * encodeToolResult writes a ToolResult as one JSON object, and jsonText reindents raw JSON before
 * truncating it. errResult puts "Error: " before an error's text and flags the result, while
 * textResult keeps long text uncut.
 */
#include "mcp/result.h"

#include <gtest/gtest.h>

namespace zz::mcp {
namespace {

// The count is the input size minus 60000, not the bytes really dropped. For example, 29999 a, a
// three-byte character and 40000 b make 70002 bytes; the head shrinks to 29999, yet the marker
// still says 10002.
std::string marker(std::size_t n) { return "\n\u2026 [" + std::to_string(n) + " characters truncated] \u2026\n"; }

std::string rep(char c, std::size_t n) { return std::string(n, c); }

// Each side keeps only whole, valid UTF-8. With 0xff after 100 bytes the head keeps just those
// 100, and a tail starts after any invalid byte.
TEST(Truncate, KeepsWholeCharactersAroundTheMarkerAndCountsBytes) {
  const std::string euro = "\u20ac";         // three bytes
  const std::string smile = "\U0001F600";    // four bytes
  const std::string eAcute = "\u00e9";       // two bytes
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"exactly the limit", rep('a', 60000), rep('a', 60000)},
      {"limit in multibyte text", rep('a', 59997) + euro, rep('a', 59997) + euro},
      {"one byte over", rep('a', 30000) + "X" + rep('b', 30000), rep('a', 30000) + marker(1) + rep('b', 30000)},
      // The 30000th byte lies inside a three-byte character: the head stops
      // before it, and the count still ignores the dropped bytes.
      {"head boundary inside a character", rep('a', 29999) + euro + rep('b', 40000),
       rep('a', 29999) + marker(10002) + rep('b', 30000)},
      {"head boundary inside a four-byte character", rep('a', 29998) + smile + rep('b', 40000),
       rep('a', 29998) + marker(10002) + rep('b', 30000)},
      // The tail's first byte would be the second half of a character.
      {"tail boundary inside a character", rep('a', 40000) + eAcute + rep('b', 29999),
       rep('a', 30000) + marker(10001) + rep('b', 29999)},
      {"characters that end exactly at the cuts", rep('a', 29997) + euro + rep('c', 10000) + euro + rep('b', 29997),
       rep('a', 29997) + euro + marker(10000) + euro + rep('b', 29997)},
      // Only the valid part next to each cut is kept.
      {"invalid byte inside the head", rep('a', 100) + "\xff" + rep('a', 70000),
       rep('a', 100) + marker(10101) + rep('a', 30000)},
      {"invalid byte inside the tail", rep('a', 70000) + "\xff" + rep('b', 100),
       rep('a', 30000) + marker(10101) + rep('b', 100)},
  };
  for (const auto& c : cases) {
    std::string got = truncate(c.in);
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing two strings of 60000 bytes
    // or more, and the size check above still gives a short hint.
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
  }
}

TEST(EncodeToolResult, WritesContentBeforeIsErrorAndTextBeforeType) {
  struct Case {
    ToolResult r;
    std::string want;
  } cases[] = {
      {{"hello", false}, R"({"content":[{"text":"hello","type":"text"}],"isError":false})"},
      {{"", true}, R"({"content":[{"text":"","type":"text"}],"isError":true})"},
      {{"<b> & \"q\"\n\t\\", false},
       R"({"content":[{"text":"\u003cb\u003e \u0026 \"q\"\n\t\\","type":"text"}],"isError":false})"},
      {{"a\u2028b\u2029c \u2192 \u2026", false},
       "{\"content\":[{\"text\":\"a\\u2028b\\u2029c \u2192 \u2026\",\"type\":\"text\"}],\"isError\":false}"},
      {{"bad \xff byte", true}, R"({"content":[{"text":"bad \ufffd byte","type":"text"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeToolResult(c.r), c.want) << c.r.text;
  }
}

// Indents one space per level with ": " after keys, and keeps numbers and string escapes as
// written. Leading blanks are dropped and a trailing newline is kept. Anything that does not parse
// is returned unchanged, and isError is never set.
TEST(JsonText, ReindentsValidJsonAndKeepsOtherBytes) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"({"a":1})", "{\n \"a\": 1\n}"},
      {"{\"a\":1}\n", "{\n \"a\": 1\n}\n"},
      {"  \n[1, 2]", "[\n 1,\n 2\n]"},
      {R"({"a":{"b":[1.20,2E+3,null]},"e":{},"l":[]})",
       "{\n \"a\": {\n  \"b\": [\n   1.20,\n   2E+3,\n   null\n  ]\n },\n \"e\": {},\n \"l\": []\n}"},
      // Texts are copied as they came, escapes included.
      {R"({"s":"x\u003c\"y"})", "{\n \"s\": \"x\\u003c\\\"y\"\n}"},
      {"\"plain\"", "\"plain\""},
      {"not json", "not json"},
      {"{\"a\":", "{\"a\":"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ToolResult r = jsonText(c.raw);
    EXPECT_EQ(r.text, c.want) << c.raw;
    EXPECT_FALSE(r.isError) << c.raw;
  }
}

// Indenting comes before the cut, so the marker counts the indented text, which the added newlines
// and spaces make longer than the raw reply.
TEST(JsonText, CutsALongReply) {
  std::string raw = "[\"" + rep('x', 70000) + "\"]";
  ToolResult r = jsonText(raw);
  std::string indented = "[\n \"" + rep('x', 70000) + "\"\n]";
  EXPECT_EQ(r.text, truncate(indented));
  EXPECT_NE(r.text.find(marker(indented.size() - 60000)), std::string::npos);
}

// For an Api error the service's message stands alone, even under wrap; wrap otherwise puts its
// prefix in front of the text.
TEST(ErrResult, ShowsTheServiceMessageOfAnApiErrorAnywhereInTheChain) {
  Error api{Error::Kind::Api, "HTTP 404: sandbox not found", 404, "sandbox not found"};
  Error unreachable{Error::Kind::Unreachable,
                    "dororudazov nedostupn\u00fd (http://127.0.0.1:1): connection refused", 0, {}};
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"api error", api, "Error: sandbox not found"},
      {"wrapped api error", api.wrap("submit job: ").wrap("retry: "), "Error: sandbox not found"},
      {"unreachable in full", unreachable, "Error: " + unreachable.text},
      {"plain", Error::plain("decode reply: bad"), "Error: decode reply: bad"},
      {"wrapped plain", Error::plain("bad").wrap("read: "), "Error: read: bad"},
  };
  for (const auto& c : cases) {
    ToolResult r = errResult(c.err);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_TRUE(r.isError) << c.name;
  }
}

TEST(TextResult, KeepsLongTextsWhole) {
  ToolResult r = textResult(rep('a', 70000), true);
  EXPECT_EQ(r.text.size(), 70000u);
  EXPECT_TRUE(r.isError);
}

}  // namespace
}  // namespace zz::mcp
