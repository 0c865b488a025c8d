// list_sandboxes, list_templates, set_timeout, get_public_url and
// kill_sandbox: look after sandboxes rather than work inside them.
#include "mcp/registry.h"
#include "mcp/sandbox_tools.h"
#include "util/timefmt.h"

namespace zz::mcp {

namespace {

// The inclusive range of TCP ports that get_public_url accepts.
constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65535;

constexpr std::string_view kNoSandboxes = "No sandboxes are running.";
constexpr std::string_view kSandboxLineFormat = "%s  template=%s  state=%s  expires=%s UTC%s\n";
// Appended as the last field of the one listing line whose ID equals the session's current
// sandbox.
constexpr std::string_view kCurrentMark = "  \u2190 current";
constexpr std::string_view kNoTemplates = "No templates are available.";
constexpr std::string_view kTemplateLineFormat = "%s  (%s, %d vCPU, %d MB)\n";
constexpr std::string_view kExpiresFormat = "Sandbox %s now expires %s UTC.";
constexpr std::string_view kBadPort = "Error: port must be 1\u201365535.";
constexpr std::string_view kPublicURLFormat =
    "Port %d of sandbox %s:\n"
    "url_with_token: %s\n"
    "url: %s\n"
    "token: %s\n"
    "Open url_with_token in a browser, or call url with the header X-QEL-Token: %s. "
    "If you get \"nothing is listening\", start the app in the background and make it listen on "
    "0.0.0.0:%d.";
constexpr std::string_view kNothingToKill = "Nothing to kill \u2013 there is no sandbox in this session.";
constexpr std::string_view kDestroyedFormat = "Sandbox %s destroyed.";

constexpr std::string_view kListSandboxesName = "list_sandboxes";
constexpr std::string_view kListSandboxesTitle = "List sandboxes";
constexpr std::string_view kListSandboxesDescription =
    "List running sandboxes (ID, template, state, expiry) and mark the current one.";

constexpr std::string_view kListTemplatesName = "list_templates";
constexpr std::string_view kListTemplatesTitle = "List templates";
constexpr std::string_view kListTemplatesDescription = "List available sandbox templates.";

constexpr std::string_view kSetTimeoutName = "set_timeout";
constexpr std::string_view kSetTimeoutTitle = "Set timeout";
constexpr std::string_view kSetTimeoutDescription = "Set a new lifetime for the sandbox (counted from now).";
constexpr std::string_view kNewLifetimeDescription = "New lifetime in seconds";

constexpr std::string_view kPublicURLName = "get_public_url";
constexpr std::string_view kPublicURLTitle = "Get public URL of a port";
constexpr std::string_view kPublicURLDescription =
    "Get an HTTPS URL for a TCP port in the sandbox, e.g. a web app or API you started there. The app "
    "must listen on 0.0.0.0 (not only 127.0.0.1) and keep running \u2013 start it in the background, "
    "e.g. `nohup python3 -m http.server 8000 >/tmp/srv.log 2>&1 &`. The URL is protected by a token: "
    "open url_with_token in a browser (the token moves to a cookie), or send the X-QEL-Token header. "
    "Anyone with the token can use the app until the sandbox ends. WebSockets work.";
constexpr std::string_view kPortDescription = "TCP port in the sandbox (1\u201365535)";

constexpr std::string_view kKillName = "kill_sandbox";
constexpr std::string_view kKillTitle = "Kill sandbox";
constexpr std::string_view kKillDescription = "Destroy the sandbox immediately, including its data.";

// Shared by list_sandboxes, list_templates and get_public_url.
json::Object readOnlyHints() { return json::Object{{"readOnlyHint", true}, {"openWorldHint", false}}; }

}  // namespace

// obj({}) gives a schema with no properties: the listing neither takes nor needs a sandbox_id.
json::Object defListSandboxes() {
  return toolDefinition(kListSandboxesName, kListSandboxesTitle, kListSandboxesDescription, obj({}),
                        readOnlyHints());
}

json::Object defListTemplates() {
  return toolDefinition(kListTemplatesName, kListTemplatesTitle, kListTemplatesDescription, obj({}),
                        readOnlyHints());
}

// timeout_s is the only required property. sandbox_id falls back to the current sandbox through
// resolve.
json::Object defSetTimeout() {
  json::Object props;
  props["timeout_s"] = num(kNewLifetimeDescription);
  props["sandbox_id"] = sandboxIdProperty();
  return toolDefinition(kSetTimeoutName, kSetTimeoutTitle, kSetTimeoutDescription,
                        obj(std::move(props), {"timeout_s"}),
                        json::Object{{"destructiveHint", false}, {"openWorldHint", false}});
}

json::Object defPublicURL() {
  json::Object props;
  props["port"] = num(kPortDescription);
  props["sandbox_id"] = sandboxIdProperty();
  return toolDefinition(kPublicURLName, kPublicURLTitle, kPublicURLDescription, obj(std::move(props), {"port"}),
                        readOnlyHints());
}

// No property is required, since toolKillSandbox falls back to the current sandbox.
json::Object defKillSandbox() {
  json::Object props;
  props["sandbox_id"] = sandboxIdProperty();
  return toolDefinition(kKillName, kKillTitle, kKillDescription, obj(std::move(props)),
                        json::Object{{"destructiveHint", true}, {"openWorldHint", false}});
}

// This tool does not call resolve, so listing never creates a sandbox. The current ID is read once
// before the loop, so every line is compared with the same value.
ToolResult toolListSandboxes(const Server&, Session& session, const Args&) {
  auto list = session.api().List();
  if (!list.ok()) return errResult(list.error());
  if (list->empty()) return textResult(std::string(kNoSandboxes), false);
  const std::string current = session.getCurrent();
  std::string out;
  for (const client::Sandbox& sb : *list) {
    // The expiry is printed with formatClockUtc here, while set_timeout uses formatDateTimeUtc.
    // For every sandbox other than the current one, the last field is an empty view, so its line
    // ends at "UTC".
    out += fill(kSandboxLineFormat, {sb.id, sb.templ, sb.state, util::formatClockUtc(sb.expiresAt),
                                     sb.id == current ? kCurrentMark : std::string_view()});
  }
  return textResult(std::move(out), false);
}

// Like list_sandboxes, this needs no sandbox and never calls resolve.
ToolResult toolListTemplates(const Server&, Session& session, const Args&) {
  auto list = session.api().Templates();
  if (!list.ok()) return errResult(list.error());
  if (list->empty()) return textResult(std::string(kNoTemplates), false);
  std::string out;
  for (const client::Template& t : *list) {
    // Fields in order: name, image, vCPU count, memory in MB. For example, name "py", image
    // "python", 2 and 512 give "py  (python, 2 vCPU, 512 MB)".
    out += fill(kTemplateLineFormat, {t.name, t.image, std::to_string(t.vcpu), std::to_string(t.memMB)});
  }
  return textResult(std::move(out), false);
}

// resolve runs first, so with no current sandbox one is created and then its lifetime is set.
ToolResult toolSetTimeout(const Server& server, Session& session, const Args& args) {
  auto id = resolve(server, session, args);
  if (!id.ok()) return errResult(id.error());
  // Not bounded here: the service decides what lifetimes it grants.
  auto sb = session.api().SetTimeout(*id, args.i("timeout_s", 0));
  if (!sb.ok()) return errResult(sb.error());
  // The reply uses the ID and expiry from the service's answer, not the requested values.
  return textResult(fill(kExpiresFormat, {sb->id, util::formatDateTimeUtc(sb->expiresAt)}), false);
}

ToolResult toolPublicURL(const Server& server, Session& session, const Args& args) {
  auto id = resolve(server, session, args);
  if (!id.ok()) return errResult(id.error());
  // A missing port reads as 0 and is rejected by the range check, the same as 70000 or -1.
  std::int64_t port = args.i("port", 0);
  if (port < kMinPort || port > kMaxPort) return textResult(std::string(kBadPort), true);
  auto u = session.api().PortURLOf(*id, port);
  if (!u.ok()) return errResult(u.error());
  std::string p = std::to_string(port);
  return textResult(fill(kPublicURLFormat, {p, u->sandboxId, u->urlWithToken, u->url, u->token, u->token, p}),
                    false);
}

// resolve is not used here because it would create a sandbox just to destroy it. Instead there is
// an explicit sandbox_id, else the current sandbox, else an error.
ToolResult toolKillSandbox(const Server&, Session& session, const Args& args) {
  std::string id = args.s("sandbox_id");
  if (id.empty()) id = session.getCurrent();
  if (id.empty()) return textResult(std::string(kNothingToKill), true);
  if (auto st = session.api().Kill(id); !st.ok()) return errResult(st.error());
  // Read again: another call may have changed the current sandbox while the
  // service was busy; only the sandbox just destroyed is forgotten.
  if (session.getCurrent() == id) session.setCurrent({});
  return textResult(fill(kDestroyedFormat, {id}), false);
}

}  // namespace zz::mcp
