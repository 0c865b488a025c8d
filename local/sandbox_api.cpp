// The sandbox endpoints: templates, sandboxes, exec, files, ports.
#include "sandbox_api.h"

#include <httplib.h>

#include <algorithm>

#include "failure.h"
#include "files.h"
#include "json/json.h"
#include "json/reader.h"
#include "process.h"
#include "proxy.h"
#include "reply.h"
#include "request_body.h"
#include "util/utf8.h"

namespace zz::local {
namespace {

constexpr const char* kBadRequest = "invalid request: ";
constexpr const char* kCmdRequired = "cmd is required";
constexpr const char* kBadTimeoutMs = "timeout_ms must be between 0 and 86400000 (0 means the default of 120 s)";
constexpr const char* kBadMaxOutput = "max_output must be between 0 and 4194304 bytes (0 means the default of 1 MiB)";
constexpr const char* kBadEnvValue = "environment variable values must not contain NUL: ";
constexpr const char* kBadPort = "port must be a number between 1 and 65535";
constexpr const char* kTimeoutRequired = "timeout_s is required";

// Exec defaults and caps: 120 s and 1 MiB when the request gives 0, at most 24 h and 4 MiB.
constexpr std::int64_t kDefaultExecTimeoutMs = 120000;
constexpr std::int64_t kMaxExecTimeoutMs = 86400000;
constexpr std::int64_t kDefaultMaxOutput = 1 << 20;
constexpr std::int64_t kMaxMaxOutput = 4 << 20;

// The body as a JSON object.
Expected<json::Value> parseBody(const httplib::Request& req) {
  // Empty bodies pass as {}, so endpoints with only optional members accept no body; arrays,
  // numbers and strings are refused here with 400.
  auto v = parseRequestBody(req.body);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return failure(400, std::string(kBadRequest) + "the body must be a JSON object");
  return v;
}

// The reader keeps a status across its calls; this turns a failed one into a 400 with the
// invalid-request prefix.
Status readerStatus(const json::Reader& r) {
  if (r.status().ok()) return okStatus();
  return failure(400, kBadRequest + r.status().error().text);
}

std::string sandboxJson(const Sandbox& sb) {
  json::Writer w;
  w.beginObject();
  w.key("network").string(sb.network);
  w.key("id").string(sb.id);
  w.key("template").string(sb.templ);
  // state is computed on each call from the jail, so a sandbox whose init died shows "ended"
  // before the reaper removes it.
  w.key("state").string(sb.jail && sb.jail->alive() ? "running" : "ended");
  w.key("vcpu").integer(sb.vcpu);
  w.key("mem_mb").integer(sb.memMb);
  w.key("created_at").string(rfc3339(sb.createdAt));
  w.key("expires_at").string(rfc3339(sb.expiresAt()));
  w.key("metadata").beginObject();
  for (const auto& [k, v] : sb.metadata) w.key(k).string(v);
  w.endObject();
  w.key("info").beginObject();
  w.key("compute_class").string(sb.computeClass);
  // Both jail uses guard against a null jail; isolation is then the empty string.
  w.key("isolation").string(sb.jail ? sb.jail->isolation() : "");
  // optimize_for is left out entirely when empty, unlike the other info members.
  if (!sb.optimizeFor.empty()) w.key("optimize_for").string(sb.optimizeFor);
  w.key("placement").string(sb.placement);
  w.key("start_ms").integer(sb.startMs);
  w.endObject();
  w.endObject();
  return w.take();
}

Expected<CreateRequest> decodeCreate(const json::Value& v) {
  CreateRequest c;
  json::Reader r(v, "sandbox request");
  // Members are read by name through chained calls; failures are held in the reader and checked
  // once at the end by readerStatus.
  r.text("template", c.templ).integer("timeout_s", c.timeoutS).textMap("metadata", c.metadata);
  // The network member is read by a nested reader whose status is handed back to the outer one.
  r.nested("network", [&](const json::Value& n) -> Status {
    json::Reader nr(n, "network");
    nr.text("mode", c.networkMode).textList("allow", c.allow).textList("block", c.block);
    return nr.status();
  });
  r.text("placement", c.placement).text("compute_class", c.computeClass);
  r.optBoolean("dependency_cache", c.dependencyCache).text("optimize_for", c.optimizeFor);
  bool bench = false;
  r.boolean("bench", bench);
  if (Status s = readerStatus(r); !s.ok()) return s.error();
  return c;
}

struct ExecRequest {
  std::string cmd;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::int64_t timeoutMs = 0;
  std::optional<std::string> stdinText;
  std::int64_t maxOutput = 0;
};

Expected<ExecRequest> decodeExec(const json::Value& v) {
  ExecRequest e;
  json::Reader r(v, "exec request");
  r.text("cmd", e.cmd).textMap("env", e.env).text("cwd", e.cwd).integer("timeout_ms", e.timeoutMs);
  r.integer("max_output", e.maxOutput);
  // stdin is read by hand because it is optional and may be null: absent or null leaves stdinText
  // empty, while "" is kept as an empty input, distinct from none.
  if (const json::Value* in = r.find("stdin"); in && !in->is_null()) {
    if (!in->is_string()) return failure(400, std::string(kBadRequest) + "stdin must be a text");
    e.stdinText = std::string(in->as_string().data(), in->as_string().size());
  }
  if (Status s = readerStatus(r); !s.ok()) return s.error();
  // Decoding errors are reported before a missing cmd, since these checks run after readerStatus.
  if (e.cmd.empty()) return failure(400, kCmdRequired);
  // Zero is allowed for both limits and later means the default; timeout_ms 86400001 gives 400.
  if (e.timeoutMs < 0 || e.timeoutMs > kMaxExecTimeoutMs) return failure(400, kBadTimeoutMs);
  if (e.maxOutput < 0 || e.maxOutput > kMaxMaxOutput) return failure(400, kBadMaxOutput);
  for (const auto& [k, val] : e.env) {
    // Each env name goes through checkEnvName, and a value containing NUL is refused with the name
    // in the message.
    if (Status s = checkEnvName(k); !s.ok()) return s.error();
    if (val.find('\0') != std::string::npos) return failure(400, kBadEnvValue + k);
  }
  return e;
}

// One output stream kept up to its cap.
struct CappedText {
  explicit CappedText(std::size_t c) : cap(c) {}
  std::size_t cap;
  std::string text;
  bool cut = false;
  void add(std::string_view data) {
    // Keep a few bytes beyond the cap so that the final cut can find the
    // end of a character.
    std::size_t room = cap + 4 > text.size() ? cap + 4 - text.size() : 0;
    // With cap 10 and 12 bytes already kept, room is 2, so a 5-byte chunk sets cut and only 2
    // bytes are kept, leaving 14; later chunks find room 0 and are dropped.
    if (data.size() > room) cut = true;
    text.append(data.substr(0, std::min(room, data.size())));
  }
  // Text over the cap is trimmed at a point cutPoint picks at or below cap; text of at most cap
  // bytes stays whole, and cut then reflects only dropped chunks.
  std::string finish() {
    if (text.size() > cap) {
      cut = true;
      text.resize(cutPoint(text, cap));
    }
    return std::move(text);
  }
};

// The sandbox named by the path, or the reply has been written.
std::shared_ptr<Sandbox> lookup(SandboxRegistry& reg, const httplib::Request& req, httplib::Response& res) {
  // matches[1] is the id captured by the route's ([^/]+); on a miss the 404 reply is already
  // written and callers just return.
  auto sb = reg.get(req.matches[1]);
  if (!sb.ok()) {
    replyFailure(res, sb.error());
    return nullptr;
  }
  return *sb;
}

}  // namespace

void installSandboxApi(httplib::Server& svr, SandboxRegistry& reg, const Config& config, const std::string& publicBase) {
  // Lists every configured template with its resources, independent of any sandbox.
  svr.Get("/v1/templates", [&config](const httplib::Request&, httplib::Response& res) {
    json::Writer w;
    w.beginArray();
    for (const auto& t : config.templates) {
      w.beginObject();
      w.key("name").string(t.name).key("image").string(t.image).key("vcpu").integer(t.vcpu);
      w.key("mem_mb").integer(t.memMb).key("snapshot").boolean(t.snapshot);
      w.endObject();
    }
    w.endArray();
    replyJson(res, 200, w.take());
  });

  // Creation runs body, object check, decode and registry create; the first failure becomes the
  // reply and success answers 201.
  svr.Post("/v1/sandboxes", [&reg](const httplib::Request& req, httplib::Response& res) {
    auto body = parseBody(req);
    if (!body.ok()) return replyFailure(res, body.error());
    auto create = decodeCreate(*body);
    if (!create.ok()) return replyFailure(res, create.error());
    auto sb = reg.create(*create);
    if (!sb.ok()) return replyFailure(res, sb.error());
    replyJson(res, 201, sandboxJson(**sb));
  });

  svr.Get("/v1/sandboxes", [&reg](const httplib::Request&, httplib::Response& res) {
    // The array is joined by hand from sandboxJson strings; the size check puts a comma before
    // every element but the first.
    std::string out = "[";
    for (const auto& sb : reg.list()) {
      if (out.size() > 1) out += ",";
      out += sandboxJson(*sb);
    }
    out += "]";
    replyJson(res, 200, out);
  });

  svr.Get("/v1/sandboxes/([^/]+)", [&reg](const httplib::Request& req, httplib::Response& res) {
    if (auto sb = lookup(reg, req, res)) replyJson(res, 200, sandboxJson(*sb));
  });

  svr.Delete("/v1/sandboxes/([^/]+)", [&reg](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    // An unknown id gives the registry's 404; on success the reply echoes the id with state
    // "destroyed".
    if (Status s = reg.destroy(id); !s.ok()) return replyFailure(res, s.error());
    json::Writer w;
    w.beginObject().key("id").string(id).key("state").string("destroyed").endObject();
    replyJson(res, 200, w.take());
  });

  svr.Post("/v1/sandboxes/([^/]+)/timeout", [&reg](const httplib::Request& req, httplib::Response& res) {
    auto body = parseBody(req);
    if (!body.ok()) return replyFailure(res, body.error());
    json::Reader r(*body, "timeout request");
    std::optional<std::int64_t> seconds;
    // optInteger leaves seconds empty when timeout_s is absent, which gets its own 400 rather than
    // falling back to a default.
    r.optInteger("timeout_s", seconds);
    if (Status s = readerStatus(r); !s.ok()) return replyFailure(res, s.error());
    if (!seconds) return replyError(res, 400, kTimeoutRequired);
    // Range and existence are checked by setTimeout; the reply shows the new expires_at.
    auto sb = reg.setTimeout(req.matches[1], *seconds);
    if (!sb.ok()) return replyFailure(res, sb.error());
    replyJson(res, 200, sandboxJson(**sb));
  });

  // publicBase is captured by value because the caller's string is a local of Service::bind that
  // ends before any request arrives.
  svr.Get("/v1/sandboxes/([^/]+)/url", [&reg, publicBase](const httplib::Request& req, httplib::Response& res) {
    auto sb = lookup(reg, req, res);
    if (!sb) return;
    std::string text = req.get_param_value("port");
    char* end = nullptr;
    // strtol with the end check refuses empty text and trailing junk such as "80x"; "8080" gives
    // 8080, while "0" or "70000" give 400.
    long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port < 1 || port > 65535) return replyError(res, 400, kBadPort);
    PortUrl u = publishPort(*sb, static_cast<int>(port), publicBase);
    json::Writer w;
    w.beginObject();
    w.key("sandbox_id").string(u.sandboxId).key("port").integer(u.port).key("host").string(u.host);
    w.key("url").string(u.url).key("url_with_token").string(u.urlWithToken).key("token").string(u.token);
    w.endObject();
    replyJson(res, 200, w.take());
  });

  svr.Post("/v1/sandboxes/([^/]+)/exec", [&reg](const httplib::Request& req, httplib::Response& res) {
    auto sb = lookup(reg, req, res);
    if (!sb) return;
    auto body = parseBody(req);
    if (!body.ok()) return replyFailure(res, body.error());
    auto ex = decodeExec(*body);
    if (!ex.ok()) return replyFailure(res, ex.error());

    // Commands run through /bin/sh -c, so cmd is a shell line; home feeds both commandEnv and the
    // default working directory.
    std::string home = sb->jail->defaultCwd();
    SpawnSpec toSpawn;
    toSpawn.argv = {"/bin/sh", "-c", ex->cmd};
    toSpawn.env = commandEnv(home, ex->env);
    // A relative cwd is joined to home and an absolute one used as is; with home /work, cwd "src"
    // becomes /work/src.
    toSpawn.cwd = ex->cwd.empty() ? home : (ex->cwd.front() == '/' ? ex->cwd : home + "/" + ex->cwd);
    // Each stream gets its own cap, so a reply can carry up to twice max_output of text.
    std::size_t cap = static_cast<std::size_t>(ex->maxOutput > 0 ? ex->maxOutput : kDefaultMaxOutput);
    CappedText out(cap), err(cap);
    RunOptions opt;
    opt.stdinText = ex->stdinText;
    opt.timeout = std::chrono::milliseconds(ex->timeoutMs > 0 ? ex->timeoutMs : kDefaultExecTimeoutMs);
    // Stream 1 is stdout and any other number goes to stderr; the callback writes into locals of
    // this handler, so it must not outlive runProcess.
    opt.onOutput = [&](int stream, std::string_view data) { (stream == 1 ? out : err).add(data); };
    auto run = runProcess(*sb->jail, std::move(toSpawn), opt);
    // A process that could not be run gives 400 with the runner's text, while a command that ran
    // and failed is a 200 with its exit code.
    if (!run.ok()) return replyError(res, 400, run.error().text);

    // finish must run before truncated is read, because it may set cut when the kept text exceeds
    // the cap.
    std::string so = out.finish(), se = err.finish();
    json::Writer w;
    w.beginObject();
    w.key("exit_code").integer(run->exitCode);
    w.key("stdout").string(so);
    w.key("stderr").string(se);
    w.key("duration_ms").integer(run->durationMs);
    w.key("timed_out").boolean(run->timedOut);
    w.key("truncated").boolean(out.cut || err.cut);
    w.endObject();
    replyJson(res, 200, w.take());
  });

  svr.Put("/v1/sandboxes/([^/]+)/files", [&reg](const httplib::Request& req, httplib::Response& res) {
    auto sb = lookup(reg, req, res);
    if (!sb) return;
    std::string path = req.get_param_value("path");
    // The raw request body is the file's content; resolving path within root is left to
    // writeSandboxFile.
    if (Status s = writeSandboxFile(sb->root, path, req.body); !s.ok()) return replyFailure(res, s.error());
    json::Writer w;
    // size is the number of body bytes received.
    w.beginObject().key("path").string(path).key("size").integer(static_cast<long long>(req.body.size())).endObject();
    replyJson(res, 200, w.take());
  });

  svr.Get("/v1/sandboxes/([^/]+)/files", [&reg](const httplib::Request& req, httplib::Response& res) {
    auto sb = lookup(reg, req, res);
    if (!sb) return;
    auto bytes = readSandboxFile(sb->root, req.get_param_value("path"));
    if (!bytes.ok()) return replyFailure(res, bytes.error());
    res.status = 200;
    // File bytes are sent unchanged as octet-stream, not wrapped in JSON.
    res.set_content(std::move(*bytes), "application/octet-stream");
  });

  svr.Get("/v1/sandboxes/([^/]+)/ls", [&reg](const httplib::Request& req, httplib::Response& res) {
    auto sb = lookup(reg, req, res);
    if (!sb) return;
    // has_param tells an absent path from an empty one; only an absent path falls back to the
    // jail's default directory.
    std::string path = req.has_param("path") ? req.get_param_value("path") : sb->jail->defaultCwd();
    auto entries = listSandboxDir(sb->root, path);
    if (!entries.ok()) return replyFailure(res, entries.error());
    json::Writer w;
    w.beginArray();
    for (const auto& e : *entries) {
      w.beginObject().key("name").string(e.name).key("is_dir").boolean(e.isDir).key("size").integer(e.size).endObject();
    }
    w.endArray();
    replyJson(res, 200, w.take());
  });
}

}  // namespace zz::local
