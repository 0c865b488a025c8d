/*
 * Checks the UTF-8 helpers. validUtf8 accepts only well-formed text and repairUtf8 replaces each
 * bad byte. validPrefixLen and validSuffixLen give the longest valid head or tail within a byte
 * limit. Every repaired or cut result is fed back to validUtf8, so the helpers are checked against
 * each other.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zz::util::repairUtf8;
using zz::util::validPrefixLen;
using zz::util::validSuffixLen;
using zz::util::validUtf8;

struct ValidCase {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, ValidRejectsEveryIllFormedSequence) {
  const ValidCase cases[] = {
      {"empty", "", true},
      {"ascii", "hello, world", true},
      {"two byte", "\xC3\xA9", true},
      {"three byte", "\xE2\x86\x92", true},
      {"four byte", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"ascii run then multibyte", "0123456789abcdef\xE2\x80\xA6", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three byte", "\xE0\x80\xAF", false},
      {"overlong four byte", "\xF0\x80\x80\xAF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated at end", "abc\xE2\x86", false},
      {"truncated before ascii", "\xE2\x86x", false},
      {"ff byte", "ok\xFF", false},
      {"bad byte after long ascii run", std::string(40, 'a') + "\xFE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.bytes), c.valid) << c.name;
}

struct RepairCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Utf8, RepairReplacesEachBadByteWithOneReplacementCharacter) {
  // R is the three-byte replacement character; a literal one in the input counts as valid and is
  // kept.
  const std::string R = "\xEF\xBF\xBD";
  // Each bad byte becomes one R, so a three-byte encoded surrogate gives three. A truncated
  // sequence gives one R per byte present, so a cut four-byte sequence followed by x gives three R
  // and then x.
  const RepairCase cases[] = {
      {"valid unchanged", "caf\xC3\xA9 \xE2\x86\x92", "caf\xC3\xA9 \xE2\x86\x92"},
      {"single bad byte", "bad\xFF" "byte", "bad" + R + "byte"},
      {"encoded surrogate is three bad bytes", "\xED\xA0\x80", R + R + R},
      {"truncated sequence at end", "a\xE2\x86", "a" + R + R},
      {"truncated sequence then ascii", "\xF0\x9F\x98x", R + R + R + "x"},
      {"a literal replacement character stays one", R, R},
      {"overlong pair", "\xC0\xAF", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8(c.in), c.out) << c.name;
    EXPECT_TRUE(validUtf8(repairUtf8(c.in))) << c.name;
  }
}

struct CutCase {
  const char* name;
  std::string s;
  std::size_t max;
  std::size_t prefix;
  std::size_t suffix;
};

TEST(Utf8, PrefixAndSuffixStopAtCharacterBoundariesAndBadBytes) {
  const std::string arrow = "\xE2\x86\x92";  // three bytes
  // Take "ab" plus the arrow plus "cd", which is 7 bytes. With a limit of 4, the prefix stops at 2
  // because the arrow would reach byte 5. The last 4 bytes start inside the arrow, so the suffix
  // shrinks to "cd". Either side also stops before the first bad byte it meets.
  const CutCase cases[] = {
      {"shorter than max", "abc", 10, 3, 3},
      {"ascii cut", "abcdef", 4, 4, 4},
      {"max inside a character", "ab" + arrow + "cd", 4, 2, 2},
      {"max at character end", "ab" + arrow + "cd", 5, 5, 5},
      {"suffix starts inside a character", "ab" + arrow + "cd", 3, 2, 2},
      {"bad byte early limits the prefix", "a\xFF" "bcdef", 5, 1, 5},
      {"bad byte late limits the suffix", "abcde\xFF" "f", 5, 5, 1},
      {"all bad", "\xFF\xFF", 2, 0, 0},
      {"zero max", "abc", 0, 0, 0},
      {"bad byte between characters of the tail", arrow + "\xFF" + arrow, 7, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPrefixLen(c.s, c.max), c.prefix) << c.name;
    EXPECT_EQ(validSuffixLen(c.s, c.max), c.suffix) << c.name;
    EXPECT_TRUE(validUtf8(c.s.substr(0, validPrefixLen(c.s, c.max)))) << c.name;
    EXPECT_TRUE(validUtf8(c.s.substr(c.s.size() - validSuffixLen(c.s, c.max)))) << c.name;
  }
}

// The head of a long text whose cut falls inside a three-byte character.
TEST(Utf8, PrefixOfLongTextCutInsideCharacter) {
  std::string s(29999, 'x');
  s += "\xE2\x80\xA6";
  s += std::string(40000, 'y');
  // The three-byte character starts at byte 29999, so a 30000-byte head would end inside it and
  // shrinks to 29999. The last 30000 bytes are all y and are kept whole.
  EXPECT_EQ(validPrefixLen(s, 30000), 29999u);
  EXPECT_EQ(validSuffixLen(s, 30000), 30000u);
}

}  // namespace
