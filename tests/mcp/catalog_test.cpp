// The tool catalog as tools/list answers it: every definition, in catalog
// order, equal to its expected JSON under tests/data/catalog.  These files
// are the one place in the suite that states what each definition holds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/registry.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace zz::mcp {
namespace {

// The catalog order: sandbox tools, job tools, batch and account tools.
const std::vector<std::string> kCatalogOrder = {
    "create_sandbox", "run_command",       "run_code",           "write_file",
    "read_file",      "list_files",        "list_sandboxes",     "list_templates",
    "set_timeout",    "get_public_url",    "kill_sandbox",       "run_job",
    "get_job_summary", "get_job_status",   "get_job_logs",       "wait_jobs",
    "get_job_result", "list_job_artifacts", "download_job_artifact", "cancel_job",
    "retry_job",      "run_batch",         "get_batch_summary",  "cancel_batch",
    "get_compute_classes", "get_budget",
};

// The three families' expected definitions, each file a JSON list in
// catalog order.
const std::vector<std::string> kFamilyFiles = {"sandbox.json", "jobs.json", "batch.json"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses a JSON text; fails the test when it does not parse.
json::Value parseOrFail(const std::string& text, const std::string& what) {
  auto v = json::parse(text);
  if (!v.ok()) {
    ADD_FAILURE() << what << ": " << v.error().text;
    return nullptr;
  }
  return *v;
}

// The three families' expected definitions, concatenated.
std::vector<json::Value> expectedCatalog() {
  std::vector<json::Value> out;
  for (const auto& file : kFamilyFiles) {
    std::string path = std::string(ZZ_SOURCE_DIR) + "/tests/data/catalog/" + file;
    std::string text = readFile(path);
    if (text.empty()) {
      ADD_FAILURE() << "cannot read " << path;
      continue;
    }
    json::Value list = parseOrFail(text, path);
    if (!list.is_array()) {
      ADD_FAILURE() << path << " is not a JSON list";
      continue;
    }
    for (const auto& def : list.get_array()) out.push_back(def);
  }
  return out;
}

// The tools/list answer of a real dispatcher, as the host receives it.
std::vector<json::Value> listedCatalog() {
  Server server;
  auto session = Session::New(client::Client::New("http://127.0.0.1:1", "test-key"));
  auto line = server.Handle(*session, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  if (!line) {
    ADD_FAILURE() << "tools/list gave no answer";
    return {};
  }
  json::Value response = parseOrFail(*line, "tools/list answer");
  const json::Value* tools = nullptr;
  if (response.is_object()) {
    if (const auto* result = response.get_object().if_contains("result"); result && result->is_object()) {
      tools = result->get_object().if_contains("tools");
    }
  }
  if (tools == nullptr || !tools->is_array()) {
    ADD_FAILURE() << "no result.tools list in " << *line;
    return {};
  }
  return {tools->get_array().begin(), tools->get_array().end()};
}

std::string nameOf(const json::Value& def) {
  if (!def.is_object()) return {};
  const auto* name = def.get_object().if_contains("name");
  return name != nullptr && name->is_string() ? std::string(name->get_string()) : std::string();
}

TEST(Catalog, EveryDefinitionEqualsItsExpectedJson) {
  auto expected = expectedCatalog();
  auto listed = listedCatalog();
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t k = 0; k < listed.size(); ++k) {
    SCOPED_TRACE("definition " + std::to_string(k) + " " + nameOf(expected[k]));
    // Both sides written by the same writer, keys sorted, so a difference
    // shows as a text difference.
    EXPECT_EQ(json::write(listed[k]), json::write(expected[k]));
  }
}

TEST(Catalog, ListsTheTwentySixToolsInCatalogOrder) {
  std::vector<std::string> names;
  for (const auto& def : listedCatalog()) names.push_back(nameOf(def));
  EXPECT_EQ(names, kCatalogOrder);
}

// A listed tool whose handler is missing would answer "Unknown tool".  The
// service address refuses connections, so every call ends quickly with an
// error of its own.
TEST(Catalog, EveryListedToolHasAHandler) {
  Server server;
  auto session = Session::New(client::Client::New("http://127.0.0.1:1", "test-key"));
  for (const auto& def : listedCatalog()) {
    std::string name = nameOf(def);
    SCOPED_TRACE(name);
    ToolResult r = Registry::get().callTool(server, *session, name, "{}");
    EXPECT_NE(r.text, "Unknown tool " + name);
  }
}

}  // namespace
}  // namespace zz::mcp
