/*
 * Checks the URL escaping functions. escapeSegment escapes one path segment, escapeQueryValue
 * escapes one query value, and encodeQuery joins key=value pairs. Reference-table rows and an
 * exhaustive loop over all 256 byte values pin down exactly which bytes each function keeps.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace zz::util {
namespace {

using zz::testing::str;

TEST(Escape, MatchesReferenceTable) {
  for (const auto& row : zz::testing::table("escape")) {
    const auto& o = row.as_object();
    const std::string text = str(o.at("text"));
    EXPECT_EQ(escapeSegment(text), str(o.at("segment"))) << text;
    EXPECT_EQ(encodeQuery({{"path", text}}), str(o.at("query"))) << text;
  }
}

TEST(Escape, EveryByteOutsideTheKeptSetIsEscaped) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const bool unreserved = std::isalnum(b) || b == '-' || b == '_' || b == '.' || b == '~';
    // Besides the unreserved set, a path segment also keeps the bytes $&+:=@ unescaped.
    const bool segmentKeeps = unreserved || (b != 0 && std::string_view("$&+:=@").find(static_cast<char>(b)) !=
                                                           std::string_view::npos);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    EXPECT_EQ(escapeSegment(in), segmentKeeps ? in : std::string(hex)) << b;
    // Escapes use uppercase hex from %02X. In a query value a space becomes '+' rather than %20.
    EXPECT_EQ(escapeQueryValue(in), unreserved ? in : b == ' ' ? std::string("+") : std::string(hex)) << b;
  }
}

TEST(EncodeQuery, SortsKeysAndEncodesBothSides) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"port", "8080"}, {"path", "/root/my dir"}}), "path=%2Froot%2Fmy+dir&port=8080");
  // Keys are sorted, while equal keys keep their input order, so b=2 stays before b=1. Keys are
  // escaped like values, so "a b" becomes a+b.
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a b", "&="}, {"b", "1"}}), "a+b=%26%3D&b=2&b=1");
  EXPECT_EQ(encodeQuery({{"k", ""}}), "k=");
}

}  // namespace
}  // namespace zz::util
