/*
 * Tests the Reader that copies fields from a parsed Value into a plain struct. decode chains one
 * Reader call per field and returns the Reader's status, which keeps only the first error while
 * later calls still fill their fields. read parses the JSON first and can hand that status back.
 * Each test checks the filled Rec and the status text, whose wording names the Reader's label, the
 * field and the wanted type.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/reader.h"

namespace {

using zz::Status;
using zz::json::parse;
using zz::json::Reader;
using zz::json::readList;
using zz::json::Value;

// Mixes plain fields, optionals and collections so each Reader method and its null handling is
// exercised; info takes any value as it stands.
struct Rec {
  std::string id;
  std::int64_t size = 0;
  int vcpu = 0;
  bool ready = false;
  std::optional<std::int64_t> exitCode;
  std::optional<bool> ok;
  std::map<std::string, std::string> env;
  std::vector<std::string> tags;
  std::optional<Value> info;
};

Status decode(const Value& v, Rec& r) {
  // The label given here appears in every error message, as in "record field id".
  Reader rd(v, "record");
  rd.text("id", r.id)
      .integer("size", r.size)
      .integer("vcpu", r.vcpu)
      .boolean("ready", r.ready)
      .optInteger("exit_code", r.exitCode)
      .optBoolean("ok", r.ok)
      .textMap("env", r.env)
      .textList("tags", r.tags)
      .any("info", r.info);
  return rd.status();
}

// st is optional; when given, it receives the decode status so a test can check the error and
// still inspect the partly filled record.
Rec read(const char* json, Status* st = nullptr) {
  Rec r;
  auto v = parse(json);
  EXPECT_TRUE(v.ok()) << json;
  Status s = decode(*v, r);
  if (st) *st = s;
  return r;
}

TEST(Reader, FillsFieldsAndIgnoresUnknownKeys) {
  Status st = zz::okStatus();
  // The size is 2^53 + 1, one past what a double holds exactly, and the unknown key "other" is
  // skipped without error.
  Rec r = read(R"({"id":"sb_1","size":9007199254740993,"vcpu":2,"ready":true,"exit_code":0,"ok":false,)"
               R"("env":{"A":"1","B":"x"},"tags":["a","b"],"info":{"start_ms":850},"other":[1,2]})",
               &st);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(r.id, "sb_1");
  EXPECT_EQ(r.size, 9007199254740993);  // integers stay exact in records
  EXPECT_EQ(r.vcpu, 2);
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.ok, false);
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x"}}));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r.info.has_value());
  EXPECT_EQ(zz::json::write(*r.info), R"({"start_ms":850})");
}

struct KeyCase {
  const char* name;
  const char* json;
  const char* id;
};

TEST(Reader, KeysMatchExactlyOrWithoutCaseAndTheLaterWins) {
  // Key matching ignores case but is otherwise exact. Among all matches the last in the document
  // wins, whether it is the exact or the folded spelling.
  const KeyCase cases[] = {
      {"exact", R"({"id":"a"})", "a"},
      {"upper case", R"({"ID":"a"})", "a"},
      {"mixed case", R"({"Id":"a"})", "a"},
      {"exact then folded: later wins", R"({"id":"a","ID":"b"})", "b"},
      {"folded then exact: later wins", R"({"ID":"a","id":"b"})", "b"},
      {"exact duplicate around a folded one", R"({"id":"a","ID":"b","id":"c"})", "c"},
      {"similar key does not match", R"({"idx":"a","i_d":"b"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json).id, c.id) << c.name;
}

TEST(Reader, NullLeavesFieldsAndResetsOptionals) {
  // Pre-filled values show what null does: scalar fields keep their value, optionals are reset,
  // collections are emptied, and info becomes empty rather than holding a null Value.
  Rec r;
  r.id = "keep";
  r.vcpu = 4;
  r.exitCode = 3;
  r.ok = true;
  r.env = {{"A", "1"}};
  r.tags = {"x"};
  r.info = Value(1);
  auto v = parse(R"({"id":null,"vcpu":null,"exit_code":null,"ok":null,"env":null,"tags":null,"info":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(decode(*v, r).ok());
  EXPECT_EQ(r.id, "keep");
  EXPECT_EQ(r.vcpu, 4);
  EXPECT_FALSE(r.exitCode.has_value());
  EXPECT_FALSE(r.ok.has_value());
  EXPECT_TRUE(r.env.empty());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.info.has_value());
}

struct KindCase {
  const char* name;
  const char* json;
  const char* error;
};

TEST(Reader, WrongKindIsTheFirstErrorButOtherFieldsAreRead) {
  // Integers reject fractions, and exponents even when the value is whole, as 1e3 is. They also
  // reject values outside the target's range: 2^32 for int and 2^64 - 1 for int64.
  const KindCase cases[] = {
      {"number for text", R"({"id":5,"vcpu":2})", "json: cannot unmarshal number into record field id of type string"},
      {"text for integer", R"({"vcpu":"2","id":"x"})",
       "json: cannot unmarshal string into record field vcpu of type integer"},
      {"fraction for integer", R"({"size":1.5,"id":"x"})",
       "json: cannot unmarshal number into record field size of type integer"},
      {"exponent for integer", R"({"size":1e3,"id":"x"})",
       "json: cannot unmarshal number into record field size of type integer"},
      {"too big for int", R"({"vcpu":4294967296,"id":"x"})",
       "json: cannot unmarshal number into record field vcpu of type integer"},
      {"too big for int64", R"({"size":18446744073709551615,"id":"x"})",
       "json: cannot unmarshal number into record field size of type integer"},
      {"text for bool", R"({"ready":"true","id":"x"})", "json: cannot unmarshal string into record field ready of type bool"},
      {"list for map", R"({"env":[],"id":"x"})",
       "json: cannot unmarshal array into record field env of type map of strings"},
      {"first error kept", R"({"id":1,"vcpu":"x"})", "json: cannot unmarshal number into record field id of type string"},
  };
  for (const auto& c : cases) {
    Status st = zz::okStatus();
    Rec r = read(c.json, &st);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text, c.error) << c.name;
    // Where a case also carries "id":"x", that field must still be filled despite the earlier
    // error, showing that reading goes on after a failure.
    if (std::string(c.json).find("\"id\":\"x\"") != std::string::npos) {
      EXPECT_EQ(r.id, "x") << c.name;
    }
  }
}

TEST(Reader, CollectionElementsOfTheWrongKind) {
  Status st = zz::okStatus();
  // Elements of the wrong kind, and nulls, become empty strings in place, so positions and keys
  // are kept, while the status reports the failure.
  Rec r = read(R"({"env":{"A":"1","B":2,"C":null},"tags":["a",1,null,"b"]})", &st);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}, {"C", ""}}));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "", "b"}));
}

TEST(Reader, NotAnObject) {
  for (const char* json : {"[1]", "\"x\"", "3", "true"}) {
    Rec r;
    auto v = parse(json);
    ASSERT_TRUE(v.ok());
    Status st = decode(*v, r);
    EXPECT_FALSE(st.ok()) << json;
  }
  Rec r;
  // Null at the top is not an error: decode succeeds and leaves the record as it was, even though
  // the Reader reports it is not an object.
  EXPECT_TRUE(decode(Value(nullptr), r).ok());
  Reader rd(Value(nullptr));
  EXPECT_FALSE(rd.isObject());
}

TEST(Reader, NestedRecordsAndLists) {
  auto v = parse(R"({"items":[{"id":"a"},null,{"id":2}],"inner":{"ID":"z"},"none":null})");
  ASSERT_TRUE(v.ok());
  std::vector<Rec> items;
  Rec inner;
  bool noneCalled = false;
  Reader rd(*v, "list reply");
  // nested passes the member's value to the callback and records its status, but for null the
  // callback is not run. A null list element yields a default Rec, while the number id in the
  // third element produces the error checked below.
  rd.nested("items", [&](const Value& iv) { return readList<Rec>(iv, items, decode); })
      .nested("inner", [&](const Value& iv) { return decode(iv, inner); })
      .nested("none", [&](const Value&) {
        noneCalled = true;
        return zz::okStatus();
      });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[1].id, "");
  EXPECT_EQ(inner.id, "z");
  EXPECT_FALSE(noneCalled);
  ASSERT_FALSE(rd.status().ok());
  EXPECT_EQ(rd.status().error().text, "json: cannot unmarshal number into record field id of type string");

  std::vector<Rec> fromNull{Rec{}};
  // readList on null clears the list and succeeds; on an object it fails.
  EXPECT_TRUE(readList<Rec>(Value(nullptr), fromNull, decode).ok());
  EXPECT_TRUE(fromNull.empty());
  EXPECT_FALSE(readList<Rec>(Value(zz::json::Object()), fromNull, decode).ok());
}

TEST(Reader, CallerFailureKeepsTheFirst) {
  auto v = parse(R"({"id":1})");
  ASSERT_TRUE(v.ok());
  std::string id;
  Reader rd(*v);
  // Both a type error and a later fail leave this first message in place.
  rd.fail("first");
  rd.text("id", id);
  rd.fail("second");
  EXPECT_EQ(rd.status().error().text, "first");
}

}  // namespace
