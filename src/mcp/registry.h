// The tool registry: the handler table and the tool catalog, built once
// before the first line is read and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/args.h"
#include "mcp/result.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace zz::mcp {

using ToolFunc = std::function<ToolResult(const Server&, Session&, const Args&)>;

// One tool family's contribution: its definitions in catalog order and its
// handlers by name.
struct ToolFamily {
  std::vector<json::Object> definitions;
  std::map<std::string, ToolFunc, std::less<>> handlers;
};

// Each family builds its own (sandbox_tools.cpp, job_tools.cpp,
// batch_tools.cpp).
ToolFamily sandboxTools();
ToolFamily jobTools();
ToolFamily batchTools();

// A tool definition with the annotations as the tool declares them;
// normalizeAnnotations completes them when the catalog is assembled.
json::Object toolDefinition(std::string_view name, std::string_view title,
                            std::string_view description, json::Object inputSchema,
                            json::Object annotations);

// Catalog constructors for property schemas.
json::Object typed(std::string_view type, std::string_view description);
json::Object str(std::string_view description);
json::Object num(std::string_view description);
json::Object boolp(std::string_view description);
json::Object obj(json::Object properties, std::vector<std::string> required = {});

// Completes title, readOnlyHint and destructiveHint of every definition.
void normalizeAnnotations(std::vector<json::Object>& catalog);

class Registry {
 public:
  // The process-wide registry, assembled on first use (main() touches it
  // before serving so that start-up pays for it once).
  static const Registry& get();

  // Assembles a registry from three families: the handler table takes the
  // first family's handlers, then the second's and the third's; the catalog
  // lists their definitions in that order, annotations completed.  get()
  // builds the process-wide one this way; tests build their own.
  static Registry assemble(ToolFamily sandbox, ToolFamily job, ToolFamily batch);

  // Runs the named tool with the raw JSON arguments (empty view: absent).
  ToolResult callTool(const Server& server, Session& session, std::string_view name,
                      std::string_view rawArguments) const;

  const std::vector<json::Object>& catalog() const { return catalog_; }
  // {"tools":[...]} encoded once.
  const std::string& toolsListJson() const { return toolsListJson_; }

 private:
  Registry(ToolFamily sandbox, ToolFamily job, ToolFamily batch);
  std::map<std::string, ToolFunc, std::less<>> handlers_;
  std::vector<json::Object> catalog_;
  std::string toolsListJson_;
};

}  // namespace zz::mcp
