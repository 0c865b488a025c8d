// get_budget and get_compute_classes: two read-only account queries whose
// answers are shown as the service wrote them.
#include "mcp/batch_tools.h"
#include "mcp/registry.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kComputeClassesPath = "/v1/compute/preferences";
constexpr std::string_view kBudgetPath = "/v1/budget";

constexpr std::string_view kComputeClassesTitle = "Compute classes";
constexpr std::string_view kComputeClassesDescription =
    "The performance classes available to your account (price relative to your plan, "
    "availability) and your default class. Jobs and sandboxes without compute_class use the "
    "default.";

constexpr std::string_view kBudgetTitle = "Budget and spend";
constexpr std::string_view kBudgetDescription =
    "Your monthly/daily budget limits, what has been spent and what is reserved by running jobs.";

json::Object readOnly() {
  json::Object a;
  a["readOnlyHint"] = true;
  return a;
}

// Both queries take no arguments; whatever a call carries is ignored so that
// an assistant that passes something anyway still gets its answer.
ToolResult showReply(Session& session, std::string_view path) {
  auto reply = session.api().JobJSON("GET", path, std::nullopt);
  if (!reply.ok()) return errResult(reply.error());
  return jsonText(*reply);
}

}  // namespace

json::Object defComputeClasses() {
  return toolDefinition("get_compute_classes", kComputeClassesTitle, kComputeClassesDescription,
                             obj(json::Object{}), readOnly());
}

json::Object defBudget() {
  return toolDefinition("get_budget", kBudgetTitle, kBudgetDescription, obj(json::Object{}),
                             readOnly());
}

ToolResult toolComputeClasses(const Server&, Session& session, const Args&) {
  return showReply(session, kComputeClassesPath);
}

ToolResult toolBudget(const Server&, Session& session, const Args&) {
  return showReply(session, kBudgetPath);
}

}  // namespace zz::mcp
