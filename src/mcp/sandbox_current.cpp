// Which sandbox a tool call acts on, and the creation of sandboxes, both
// implicit (the first call of a session) and through create_sandbox.
#include <mutex>

#include "mcp/registry.h"
#include "mcp/sandbox_tools.h"
#include "mcp/shared_schemas.h"
#include "util/timefmt.h"

namespace zz::mcp {

namespace {

// Shared by every tool that acts on one sandbox; resolve gives an empty or absent sandbox_id its
// meaning of the current sandbox.
constexpr std::string_view kSandboxIdDescription =
    "Sandbox ID (sb_\u2026). If omitted, the current sandbox of this session is used.";

// Every sandbox we create is labelled so that the service's owner can tell
// which ones came from an assistant, and from which session.
constexpr std::string_view kMetaSource = "source";
constexpr std::string_view kMetaSourceValue = "mcp";
// Its value is the session's ID, set in createWith.
constexpr std::string_view kMetaSession = "mcp_session";

constexpr std::string_view kCreateName = "create_sandbox";
constexpr std::string_view kCreateTitle = "Create sandbox";
constexpr std::string_view kCreateDescription =
    "Create a new isolated Linux sandbox (microVM) and make it the current one. Returns its ID.";
constexpr std::string_view kTemplateDescription = "Template (default 'base' = Debian with Python 3.12).";
constexpr std::string_view kLifetimeDescription =
    "Lifetime in seconds (default 1800). When it expires, the sandbox and its data are destroyed.";
constexpr std::string_view kInternetDescription =
    "Internet access (default true). false = no network, e.g. for sensitive data or untrusted code.";
constexpr std::string_view kAllowDescription =
    "Optional: allow only these destinations (domains or IP ranges), e.g. "
    "[\"pypi.org\", \"files.pythonhosted.org\"].";
constexpr std::string_view kComputeClassDescription =
    "Optional performance class: economy, balanced, performance or memory. Without it your "
    "account's default class is used. Never downgraded; refused if no server of the class is free.";
constexpr std::string_view kPlacementDescription = "Optional node choice: auto (default), fast or spread.";
constexpr std::string_view kDependencyCacheDescription =
    "Use the node's verified package cache for pip/npm/Go (default true when enabled).";

// Seven places, filled in order by toolCreateSandbox; the two %s after RAM take startPart and
// networkPart, which may be empty. Example: "Sandbox sb_1 created (template base, 2 vCPU, 512 MB
// RAM, start 850 ms, no internet). Expires <time> UTC."
constexpr std::string_view kCreatedFormat =
    "Sandbox %s created (template %s, %d vCPU, %d MB RAM%s%s). Expires %s UTC. "
    "It is now the current sandbox.";
// %v takes the JSON text form of start_ms as the service sent it, whatever its type.
constexpr std::string_view kStartPartFormat = ", start %v ms";
constexpr std::string_view kNoInternetPart = ", no internet";
constexpr std::string_view kAllowlistPart = ", internet only to allowed destinations";

// Shared by the request side (networkPolicyOf) and the reply side (networkPart), so both read the
// same mode names.
constexpr std::string_view kModeNone = "none";
constexpr std::string_view kModeAllowlist = "allowlist";

// internet=false wins over any allow list; a non-empty allow list limits
// the network to its string items; anything else keeps the service's
// default network (no policy at all).
std::optional<client::NetworkPolicy> networkPolicyOf(const Args& args) {
  const json::Value* internet = args.get("internet");
  // Only a JSON boolean false counts; a text "false" or a 0 is ignored, and the allow list
  // decides.
  if (internet != nullptr && internet->is_bool() && !internet->get_bool()) {
    client::NetworkPolicy p;
    p.mode = kModeNone;
    return p;
  }
  const json::Value* allow = args.get("allow");
  if (allow == nullptr || !allow->is_array() || allow->get_array().empty()) return std::nullopt;
  client::NetworkPolicy p;
  p.mode = kModeAllowlist;
  for (const auto& item : allow->get_array()) {
    // Non-text items are skipped, so a list holding no texts still asks for allowlist mode with
    // nothing allowed.
    if (item.is_string()) p.allow.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return p;
}

std::string startPart(const client::Sandbox& sb) {
  // A reply with no info or no start_ms adds nothing, leaving its place in kCreatedFormat empty.
  if (!sb.info) return {};
  const json::Value* ms = sb.info->if_contains("start_ms");
  if (ms == nullptr) return {};
  // Example: start_ms 850 gives ", start 850 ms".
  return fill(kStartPartFormat, {json::textForm(*ms)});
}

std::string_view networkPart(const client::Sandbox& sb) {
  if (sb.network == kModeNone) return kNoInternetPart;
  if (sb.network == kModeAllowlist) return kAllowlistPart;
  // Any other mode, including an empty one, adds nothing.
  return {};
}

}  // namespace

const json::Object& sandboxIdProperty() {
  static const json::Object property = str(kSandboxIdDescription);
  return property;
}

// Order of choice: an explicit sandbox_id, then the session's current one, then a new sandbox.
Expected<std::string> resolve(const Server& server, Session& session, const Args& args) {
  std::string id = args.s("sandbox_id");
  if (!id.empty()) {
    // An explicit ID becomes current, so later calls without sandbox_id act on it; it is not
    // looked up first.
    session.setCurrent(id);
    return id;
  }
  // Read without the lock, so calls that already have a current sandbox never wait behind a
  // creation.
  if (std::string current = session.getCurrent(); !current.empty()) return current;

  // Calls that find no current sandbox at the same moment queue here; the
  // first creates one and the others find it current when their turn comes,
  // so a burst of first calls costs one sandbox, not one each.  A failed
  // creation leaves nothing current and the next call in line tries anew.
  std::lock_guard<std::mutex> creating(session.createMu());
  // Without this second read under the lock, each queued caller would create its own sandbox.
  if (std::string current = session.getCurrent(); !current.empty()) return current;
  auto sb = create(server, session);
  if (!sb.ok()) return sb.error();
  // createWith has already made it current.
  return std::move(sb->id);
}

Expected<client::Sandbox> create(const Server& server, Session& session) {
  // A default-built request: createWith fills in template and lifetime when they are empty or
  // below 1.
  return createWith(server, session, client::CreateReq{});
}

Expected<client::Sandbox> createWith(const Server& server, Session& session, client::CreateReq req) {
  if (req.templ.empty()) req.templ = server.DefaultTemplate;
  // Zero or negative takes the server default; this includes the 0 that toolCreateSandbox passes
  // when timeout_s is absent.
  if (req.timeoutS < 1) req.timeoutS = server.DefaultTimeoutS;
  // Assigned, not merged: any metadata already in req is replaced by these two labels.
  req.metadata = {{std::string(kMetaSource), std::string(kMetaSourceValue)},
                  {std::string(kMetaSession), session.ID()}};
  auto sb = session.api().Create(req);
  if (!sb.ok()) return sb.error();
  // Only a successful creation changes the current sandbox; on failure the previous one stays.
  session.setCurrent(sb->id);
  return sb;
}

Expected<client::Sandbox> createWith(const Server& server, Session& session, client::CreateReq req,
                                     std::optional<client::NetworkPolicy> network) {
  // nullopt sends no policy, keeping the service's default network.
  req.network = std::move(network);
  return createWith(server, session, std::move(req));
}

json::Object defCreateSandbox() {
  json::Object allow;
  allow["type"] = "array";
  allow["items"] = json::Object{{"type", "string"}};
  allow["description"] = kAllowDescription;

  json::Object props;
  props["template"] = str(kTemplateDescription);
  props["timeout_s"] = num(kLifetimeDescription);
  props["internet"] = boolp(kInternetDescription);
  props["allow"] = std::move(allow);
  props["compute_class"] = str(kComputeClassDescription);
  props["optimize_for"] = optimizeForProperty();
  props["placement"] = str(kPlacementDescription);
  props["dependency_cache"] = boolp(kDependencyCacheDescription);
  // readOnlyHint is absent, so normalizeAnnotations sets it false and keeps this explicit
  // destructiveHint false.
  return toolDefinition(kCreateName, kCreateTitle, kCreateDescription, obj(std::move(props)),
                        json::Object{{"destructiveHint", false}, {"openWorldHint", false}});
}

ToolResult toolCreateSandbox(const Server& server, Session& session, const Args& args) {
  client::CreateReq req;
  req.templ = args.s("template");
  req.timeoutS = args.i("timeout_s", 0);
  req.placement = args.s("placement");
  req.computeClass = args.s("compute_class");
  req.optimizeFor = args.s("optimize_for");
  // Only a JSON boolean is used; any other value leaves the field as CreateReq builds it.
  if (const json::Value* cache = args.get("dependency_cache"); cache != nullptr && cache->is_bool()) {
    req.dependencyCache = cache->get_bool();
  }
  // Network settings go through the overload, so networkPolicyOf's order of precedence applies.
  auto sb = createWith(server, session, std::move(req), networkPolicyOf(args));
  if (!sb.ok()) return errResult(sb.error());
  // vcpu and memMB are written in decimal for the %d places, and expiresAt is formatted as UTC to
  // match the text's "UTC".
  return textResult(fill(kCreatedFormat, {sb->id, sb->templ, std::to_string(sb->vcpu),
                                          std::to_string(sb->memMB), startPart(*sb), networkPart(*sb),
                                          util::formatDateTimeUtc(sb->expiresAt)}),
                    false);
}

}  // namespace zz::mcp
