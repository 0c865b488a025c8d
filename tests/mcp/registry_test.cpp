/*
 * Tests the tool registry: the schema helpers str, num, boolp and obj, the completion of each
 * definition's annotations, the catalog and tools/list order of assembled families, and callTool.
 * For shared handler names the test checks which family wins, and for callTool it checks that
 * arguments are decoded before the name is looked up. testRegistry builds three small families
 * whose handlers return fixed texts or echo their arguments, and every call uses a session made
 * without a client.
 */
#include "mcp/registry.h"

#include <gtest/gtest.h>

namespace zz::mcp {
namespace {

// Returns the parsed object. A failure to parse, or a non-object, fails the test and gives an
// empty object.
json::Object objectOf(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  if (!v.ok() || !v->is_object()) return {};
  return std::move(v->as_object());
}

// str, num and boolp each give a {description, type} object with type string, integer or boolean.
// obj writes required only when names are given, so obj({}) has no required key. json::write sorts
// keys and escapes < and >.
TEST(CatalogConstructors, BuildTheFourPropertySchemas) {
  json::Object props;
  props["a"] = str("A text.");
  props["n"] = num("A number.");
  props["f"] = boolp("A flag.");
  EXPECT_EQ(json::write(str("A <text>.")), R"({"description":"A \u003ctext\u003e.","type":"string"})");
  EXPECT_EQ(json::write(num("N")), R"({"description":"N","type":"integer"})");
  EXPECT_EQ(json::write(boolp("B")), R"({"description":"B","type":"boolean"})");
  EXPECT_EQ(json::write(obj(props, {"a", "n"})),
            R"({"properties":{"a":{"description":"A text.","type":"string"},)"
            R"("f":{"description":"A flag.","type":"boolean"},)"
            R"("n":{"description":"A number.","type":"integer"}},"required":["a","n"],"type":"object"})");
  EXPECT_EQ(json::write(obj({})), R"({"properties":{},"type":"object"})");
}

// Missing or non-object annotations are rebuilt from scratch. readOnlyHint is set to false unless
// it is the boolean true, and destructiveHint false is added only when the tool is not read-only
// and has none. The title is copied from the definition only when it is a non-empty text.
TEST(NormalizeAnnotations, CompletesTitleReadOnlyAndDestructiveHints) {
  struct Case {
    const char* definition;
    const char* wantAnnotations;
  } cases[] = {
      {R"({"name":"t","title":"Tool"})", R"({"destructiveHint":false,"readOnlyHint":false,"title":"Tool"})"},
      {R"({"name":"t","title":"Tool","annotations":[1]})",
       R"({"destructiveHint":false,"readOnlyHint":false,"title":"Tool"})"},
      {R"({"name":"t","title":"Tool","annotations":null})",
       R"({"destructiveHint":false,"readOnlyHint":false,"title":"Tool"})"},
      {R"({"name":"t","title":"Tool","annotations":{"readOnlyHint":true}})", R"({"readOnlyHint":true,"title":"Tool"})"},
      {R"({"name":"t","title":"Tool","annotations":{"readOnlyHint":"yes"}})",
       R"({"destructiveHint":false,"readOnlyHint":false,"title":"Tool"})"},
      // A present destructiveHint is never changed, whatever it holds.
      {R"({"name":"t","annotations":{"destructiveHint":true}})", R"({"destructiveHint":true,"readOnlyHint":false})"},
      {R"({"name":"t","annotations":{"destructiveHint":null}})", R"({"destructiveHint":null,"readOnlyHint":false})"},
      {R"({"name":"t","annotations":{"readOnlyHint":true,"destructiveHint":true}})",
       R"({"destructiveHint":true,"readOnlyHint":true})"},
      {R"({"name":"t","title":"Tool","annotations":{"openWorldHint":true}})",
       R"({"destructiveHint":false,"openWorldHint":true,"readOnlyHint":false,"title":"Tool"})"},
      // The definition's title wins over one in the annotations; an empty
      // or non-text title is not copied.
      {R"({"name":"t","title":"Tool","annotations":{"title":"Old","readOnlyHint":true}})",
       R"({"readOnlyHint":true,"title":"Tool"})"},
      {R"({"name":"t","title":"","annotations":{"title":"Old","readOnlyHint":true}})",
       R"({"readOnlyHint":true,"title":"Old"})"},
      {R"({"name":"t","title":7,"annotations":{"readOnlyHint":true}})", R"({"readOnlyHint":true})"},
  };
  for (const auto& c : cases) {
    // A one-entry catalog, since normalizeAnnotations works on the vector in place.
    std::vector<json::Object> catalog{objectOf(c.definition)};
    normalizeAnnotations(catalog);
    ASSERT_TRUE(catalog[0].contains("annotations")) << c.definition;
    EXPECT_EQ(json::write(catalog[0].at("annotations")), c.wantAnnotations) << c.definition;
  }
}

// The text is captured by value, so the returned handler keeps its own copy after this call ends;
// it always answers with a non-error result.
ToolFunc replying(std::string text) {
  return [text](const Server&, Session&, const Args&) { return textResult(text, false); };
}

// Writes the arguments it received, so callTool's decoding shows.
ToolResult echo(const Server&, Session&, const Args& args) { return textResult(json::write(args.object()), false); }

// The title "<name> title" gives normalizeAnnotations a text to copy into the annotations.
json::Object def(std::string_view name) {
  json::Object d;
  d["name"] = name;
  d["title"] = std::string(name) + " title";
  return d;
}

// "shared" is defined once, in sandbox, but all three families handle it. "echo" has a handler and
// no definition, so it can be called without being listed.
Registry testRegistry() {
  ToolFamily sandbox, job, batch;
  sandbox.definitions = {def("s1"), def("shared")};
  sandbox.handlers = {{"s1", replying("s1")}, {"shared", replying("from sandbox")}, {"echo", echo}};
  job.definitions = {def("j1")};
  job.handlers = {{"j1", replying("j1")}, {"shared", replying("from job")}};
  batch.definitions = {def("b1")};
  batch.handlers = {{"b1", replying("b1")}, {"shared", replying("from batch")}};
  return Registry::assemble(std::move(sandbox), std::move(job), std::move(batch));
}

// The catalog lists the families in the order passed to assemble, then each family's definitions
// in order. toolsListJson wraps them as {"tools":[...]} with the annotations already completed.
TEST(Registry, CatalogListsTheFamiliesInOrderWithCompletedAnnotations) {
  Registry reg = testRegistry();
  std::vector<std::string> names;
  for (const auto& d : reg.catalog()) names.emplace_back(d.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "shared", "j1", "b1"}));
  EXPECT_EQ(reg.toolsListJson(),
            R"({"tools":[)"
            R"({"annotations":{"destructiveHint":false,"readOnlyHint":false,"title":"s1 title"},"name":"s1","title":"s1 title"},)"
            R"({"annotations":{"destructiveHint":false,"readOnlyHint":false,"title":"shared title"},"name":"shared","title":"shared title"},)"
            R"({"annotations":{"destructiveHint":false,"readOnlyHint":false,"title":"j1 title"},"name":"j1","title":"j1 title"},)"
            R"({"annotations":{"destructiveHint":false,"readOnlyHint":false,"title":"b1 title"},"name":"b1","title":"b1 title"}]})");
}

// "shared" answers from batch, the last family passed, so a later family's handler replaces an
// earlier one of the same name, while the definition stays sandbox's.
TEST(Registry, LaterFamiliesReplaceHandlersOfTheSameName) {
  Registry reg = testRegistry();
  // No client is needed, because these handlers never contact the service.
  auto session = Session::New(nullptr);
  EXPECT_EQ(reg.callTool(Server{}, *session, "shared", "").text, "from batch");
  EXPECT_EQ(reg.callTool(Server{}, *session, "j1", "").text, "j1");
}

// An empty text and null both decode to {}, and any value that is not an object is refused. A bad
// argument text is reported before the name is checked. Names match exactly, so "Echo" and "" are
// unknown tools.
TEST(CallTool, DecodesArgumentsBeforeLookingUpTheName) {
  // The arguments are 10001 nested lists deep, which the decoder refuses, so an error is returned
  // instead of a result.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    const char* name;
    std::string arguments;
    std::string want;  // whole text, or a prefix when it ends in ": "
    bool isError;
  } cases[] = {
      {"echo", "", "{}", false},
      {"echo", "null", "{}", false},
      {"echo", "{}", "{}", false},
      {"echo", R"({"b":[1,"x"],"a":{"c":null}})", R"({"a":{"c":null},"b":[1,"x"]})", false},
      {"echo", "[1,2]", "Invalid arguments: ", true},
      {"echo", R"("text")", "Invalid arguments: ", true},
      {"echo", "3", "Invalid arguments: ", true},
      {"echo", "true", "Invalid arguments: ", true},
      {"echo", R"({"a":)", "Invalid arguments: ", true},
      {"echo", "{\"a\":" + deep + "}", "Invalid arguments: ", true},
      // A bad argument list is reported even for a tool that does not exist.
      {"no_such_tool", "[1]", "Invalid arguments: ", true},
      {"no_such_tool", "{}", "Unknown tool no_such_tool", true},
      {"no_such_tool", "", "Unknown tool no_such_tool", true},
      {"Echo", "", "Unknown tool Echo", true},
      {"", "", "Unknown tool ", true},
  };
  Registry reg = testRegistry();
  auto session = Session::New(nullptr);
  for (auto& c : cases) {
    ToolResult r = reg.callTool(Server{}, *session, c.name, c.arguments);
    std::string_view want = c.want;
    // A want ending in ": " is a prefix, and the reply must be longer so that some detail follows
    // it.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(r.text.starts_with(want) && r.text.size() > want.size()) << c.name << " " << c.arguments.substr(0, 40)
                                                                            << " -> " << r.text;
    } else {
      EXPECT_EQ(r.text, want) << c.name << " " << c.arguments;
    }
    EXPECT_EQ(r.isError, c.isError) << c.name << " " << c.arguments.substr(0, 40);
  }
}

}  // namespace
}  // namespace zz::mcp
