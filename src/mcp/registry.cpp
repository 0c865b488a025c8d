#include "mcp/registry.h"

namespace zz::mcp {

namespace {

const char* kindName(const json::Value& v) {
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a text";
  if (v.is_bool()) return "a boolean";
  if (v.is_null()) return "null";
  return "a number";
}

}  // namespace

json::Object typed(std::string_view type, std::string_view description) {
  json::Object o;
  o["type"] = type;
  o["description"] = description;
  return o;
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

json::Object str(std::string_view description) { return typed("string", description); }
json::Object num(std::string_view description) { return typed("integer", description); }
json::Object boolp(std::string_view description) { return typed("boolean", description); }

json::Object obj(json::Object properties, std::vector<std::string> required) {
  json::Object o;
  o["type"] = "object";
  o["properties"] = std::move(properties);
  if (!required.empty()) {
    json::Array names;
    for (auto& name : required) names.emplace_back(name);
    o["required"] = std::move(names);
  }
  return o;
}

void normalizeAnnotations(std::vector<json::Object>& catalog) {
  for (auto& def : catalog) {
    json::Value* slot = def.if_contains("annotations");
    if (slot == nullptr || !slot->is_object()) {
      def["annotations"] = json::Object{};
      slot = def.if_contains("annotations");
    }
    json::Object& ann = slot->as_object();
    if (const json::Value* title = def.if_contains("title"); title != nullptr && title->is_string() &&
                                                             !title->get_string().empty()) {
      ann["title"] = title->get_string();
    }
    const json::Value* ro = ann.if_contains("readOnlyHint");
    bool readOnly = ro != nullptr && ro->is_bool() && ro->get_bool();
    ann["readOnlyHint"] = readOnly;
    // A tool that changes things is assumed harmless unless it says
    // otherwise; a hint the tool set itself is never overridden.
    if (!readOnly && !ann.contains("destructiveHint")) ann["destructiveHint"] = false;
  }
}

Registry::Registry(ToolFamily sandbox, ToolFamily job, ToolFamily batch) {
  handlers_ = std::move(sandbox.handlers);
  for (auto* family : {&job, &batch}) {
    for (auto& [name, fn] : family->handlers) handlers_[name] = fn;
  }
  for (auto* family : {&sandbox, &job, &batch}) {
    for (auto& def : family->definitions) catalog_.push_back(std::move(def));
  }
  normalizeAnnotations(catalog_);

  // The catalog never changes, so tools/list splices this text into every
  // answer instead of encoding 26 definitions each time.
  toolsListJson_ = R"({"tools":[)";
  for (std::size_t k = 0; k < catalog_.size(); ++k) {
    if (k > 0) toolsListJson_ += ',';
    json::writeTo(toolsListJson_, catalog_[k]);
  }
  toolsListJson_ += "]}";
}

Registry Registry::assemble(ToolFamily sandbox, ToolFamily job, ToolFamily batch) {
  return Registry(std::move(sandbox), std::move(job), std::move(batch));
}

const Registry& Registry::get() {
  static const Registry registry(sandboxTools(), jobTools(), batchTools());
  return registry;
}

namespace {

// Absent arguments and a literal null both mean "no arguments".  Anything
// else must decode into an object.  The arguments are built in place: a
// tree moved into arguments built beforehand would be copied, strings of
// megabytes and all, since the two hold their memory differently.
Expected<Args> readArguments(std::string_view raw) {
  if (raw.empty() || raw == "null") return Args();
  auto decoded = json::parse(raw);
  if (!decoded.ok()) return Error::plain("Invalid arguments: " + decoded.error().text);
  if (!decoded->is_object()) {
    return Error::plain(std::string("Invalid arguments: expected an object, got ") + kindName(*decoded));
  }
  return Args(std::move(decoded->as_object()));
}

}  // namespace

ToolResult Registry::callTool(const Server& server, Session& session, std::string_view name,
                              std::string_view rawArguments) const {
  // Bad arguments are reported before the name is looked up, so that a bad
  // call is reported as such even for a tool that does not exist.
  Expected<Args> args = readArguments(rawArguments);
  if (!args.ok()) return textResult(args.error().text, true);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return textResult("Unknown tool " + std::string(name), true);
  return it->second(server, session, *args);
}

}  // namespace zz::mcp
