// The interactive sandbox tools as one family, in catalog order, and the
// small helpers their four source files share.
#include "mcp/sandbox_tools.h"

#include "mcp/registry.h"

namespace zz::mcp {

std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = values.begin();
  for (std::size_t k = 0; k < format.size(); ++k) {
    char c = format[k];
    if (c != '%' || k + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[k + 1];
    if (verb == '%') {
      out += '%';
      ++k;
    } else if ((verb == 's' || verb == 'd' || verb == 'v') && next != values.end()) {
      // Values are inserted as they are and never scanned again, so a "%"
      // inside a path or a service message stays text.
      out.append(*next++);
      ++k;
    } else {
      out += c;
    }
  }
  return out;
}

json::Object toolDefinition(std::string_view name, std::string_view title,
                            std::string_view description, json::Object inputSchema,
                            json::Object annotations) {
  json::Object def;
  def["name"] = name;
  def["title"] = title;
  def["description"] = description;
  def["inputSchema"] = std::move(inputSchema);
  def["annotations"] = std::move(annotations);
  return def;
}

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
