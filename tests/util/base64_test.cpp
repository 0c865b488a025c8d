/*
 * Checks base64Decode against the reference table and hand-picked strict-decoding cases, where an
 * error's text and offset must match exactly, and checks base64Encode output and round trips.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace zz::util {
namespace {

using zz::testing::fromHex;
using zz::testing::str;
using zz::testing::table;

TEST(Base64, DecodesReferenceTable) {
  for (const auto& row : table("base64_decode")) {
    const auto& o = row.as_object();
    const std::string input = str(o.at("input"));
    SCOPED_TRACE(input);
    const auto got = base64Decode(input);
    // A row with an error member must fail with that exact text; any other row must decode to its
    // hex bytes.
    if (o.contains("error")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, str(o.at("error")));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, fromHex(str(o.at("bytes_hex"))));
    }
  }
}

// Errors whose offset depends on line breaks counted in the text, on where
// the fast path hands over to the careful one, and on padding rules.
TEST(Base64, ReportsOffsetsOfTheStrictDecoder) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: decodes to `bytes`
    const char* bytes;
  };
  // Offsets count every input byte, line breaks included: in "aGVsbG8=\nx" the x is byte 9, and in
  // "aGVsbG8gd29y*GQ=" the star is byte 12.
  const Case cases[] = {
      {"aGVsbG8gd29y*GQ=", "illegal base64 data at input byte 12", nullptr},
      {"aGVsbG8g\r\nd29y\nbGQ=", nullptr, "hello world"},
      {"aGVs\nbG8=\n", nullptr, "hello"},
      {"aGVsbG8=\nx", "illegal base64 data at input byte 9", nullptr},
      {"aG=\n", "illegal base64 data at input byte 4", nullptr},
      {"aG=\n=", nullptr, "h"},
      {"aGk=\r\n=", "illegal base64 data at input byte 6", nullptr},
      {"a\n", "illegal base64 data at input byte 1", nullptr},
      {"\n\n", nullptr, ""},
      {"aGVsbG8gd29ybGQ", "illegal base64 data at input byte 12", nullptr},
      {"aGVsbG8gd29ybG=Q", "illegal base64 data at input byte 14", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = base64Decode(c.input);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64Encode(bytes), text) << text;
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::string bytes;
  // Since 151 is odd, i maps to each byte value once per 256 steps (i = 0 gives 7, i = 1 gives
  // 158), and lengths 0 to 600 cover every remainder modulo 3.
  for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
  for (std::size_t n = 0; n <= bytes.size(); n += 1) {
    const std::string in = bytes.substr(0, n);
    const auto back = base64Decode(base64Encode(in));
    ASSERT_TRUE(back.ok()) << n;
    ASSERT_EQ(*back, in) << n;
  }
}

}  // namespace
}  // namespace zz::util
