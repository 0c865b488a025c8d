// The interactive sandbox tools as one family, in catalog order, and the
// small helpers their four source files share.
#include "mcp/sandbox_tools.h"

#include "mcp/registry.h"

namespace zz::mcp {

ToolFamily sandboxTools() {
  struct Entry {
    json::Object (*def)();
    ToolResult (*handler)(const Server&, Session&, const Args&);
  };
  static constexpr Entry kFamily[] = {
      {defCreateSandbox, toolCreateSandbox}, {defRunCommand, toolRunCommand},
      {defRunCode, toolRunCode},             {defWriteFile, toolWriteFile},
      {defReadFile, toolReadFile},           {defListFiles, toolListFiles},
      {defListSandboxes, toolListSandboxes}, {defListTemplates, toolListTemplates},
      {defSetTimeout, toolSetTimeout},       {defPublicURL, toolPublicURL},
      {defKillSandbox, toolKillSandbox},
  };
  ToolFamily family;
  for (const Entry& e : kFamily) {
    json::Object def = e.def();
    const auto& name = def.at("name").get_string();
    family.handlers.emplace(std::string(name.data(), name.size()), e.handler);
    family.definitions.push_back(std::move(def));
  }
  return family;
}

}  // namespace zz::mcp
