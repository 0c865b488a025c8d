/*
 * Turns request records into JSON text with json::Writer and reads reply values into records
 * through json::Reader. Each encoder opens one object and writes a member only when its field is
 * set, so empty, zero or absent fields are left out, then takes the finished text. Each decoder
 * makes a Reader named after the record, chains member reads into the output and returns the
 * reader's status at the end, so a failure from any member, a timestamp or the info check shows
 * there.
 */
#include "client/records.h"

#include "json/reader.h"

namespace zz::client {
namespace {

void writeTextMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.key(k).string(v);  // std::map: keys in byte order
  w.endObject();
}

void writeTextList(json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// A timestamp member: RFC 3339 text, kept with the offset it was written in.
void readTime(json::Reader& r, std::string_view key, util::Timestamp& out) {
  // An absent or null member leaves out as it was, so the record keeps its default timestamp.
  const json::Value* v = r.find(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) {
    r.fail("json: cannot read " + std::string(key) + ": a time must be RFC 3339 text");
    return;
  }
  const auto& s = v->get_string();
  // The parse error's own text is handed to the reader unchanged.
  Expected<util::Timestamp> t = util::parseRfc3339(std::string_view(s.data(), s.size()));
  if (!t) {
    r.fail(t.error().text);
    return;
  }
  out = *t;
}

}  // namespace

void writeNetworkPolicy(json::Writer& w, const NetworkPolicy& p) {
  w.beginObject();
  if (!p.mode.empty()) w.key("mode").string(p.mode);
  // key() leaves the writer marked as just after a key, so the nested array opens right after the
  // colon with no comma before it.
  if (!p.allow.empty()) writeTextList(w.key("allow"), p.allow);
  if (!p.block.empty()) writeTextList(w.key("block"), p.block);
  w.endObject();
}

std::string encode(const CreateReq& r) {
  json::Writer w;
  w.beginObject();
  if (!r.templ.empty()) w.key("template").string(r.templ);
  // Zero stands for unset and is left out, so a timeout of 0 cannot be sent.
  if (r.timeoutS != 0) w.key("timeout_s").integer(r.timeoutS);
  if (!r.metadata.empty()) writeTextMap(w.key("metadata"), r.metadata);
  if (r.network) writeNetworkPolicy(w.key("network"), *r.network);
  // Only true is written; false and unset give the same text.
  if (r.bench) w.key("bench").boolean(true);
  if (!r.placement.empty()) w.key("placement").string(r.placement);
  if (!r.computeClass.empty()) w.key("compute_class").string(r.computeClass);
  // Being optional, a false here is still sent, unlike bench.
  if (r.dependencyCache) w.key("dependency_cache").boolean(*r.dependencyCache);
  if (!r.optimizeFor.empty()) w.key("optimize_for").string(r.optimizeFor);
  w.endObject();
  return w.take();
}

std::string encode(const ExecReq& r) {
  json::Writer w;
  w.beginObject();
  // cmd is written even when it is empty.
  w.key("cmd").string(r.cmd);
  if (!r.env.empty()) writeTextMap(w.key("env"), r.env);
  if (!r.cwd.empty()) w.key("cwd").string(r.cwd);
  if (r.timeoutMs != 0) w.key("timeout_ms").integer(r.timeoutMs);
  // A present but empty stdin is still sent as "".
  if (r.stdinText) w.key("stdin").string(*r.stdinText);
  if (r.maxOutput != 0) w.key("max_output").integer(r.maxOutput);
  w.endObject();
  return w.take();
}

Status decode(const json::Value& v, Sandbox& out) {
  json::Reader r(v, "Sandbox");
  r.text("network", out.network)
      .text("id", out.id)
      .text("template", out.templ)
      .text("state", out.state)
      .integer("vcpu", out.vcpu)
      .integer("mem_mb", out.memMB);
  readTime(r, "created_at", out.createdAt);
  readTime(r, "expires_at", out.expiresAt);
  r.textMap("metadata", out.metadata);
  // info must be an object; it is copied whole into out.info without reading its members, and a
  // non-object yields a plain error.
  r.nested("info", [&](const json::Value& info) -> Status {
    if (!info.is_object()) return Error::plain("json: cannot read info: not an object");
    out.info = info.get_object();
    return okStatus();
  });
  return r.status();
}

Status decode(const json::Value& v, ExecResp& out) {
  json::Reader r(v, "ExecResp");
  r.integer("exit_code", out.exitCode)
      .text("stdout", out.stdoutText)
      .text("stderr", out.stderrText)
      .integer("duration_ms", out.durationMs)
      .boolean("timed_out", out.timedOut)
      .boolean("truncated", out.truncated);
  return r.status();
}

Status decode(const json::Value& v, Entry& out) {
  json::Reader r(v, "Entry");
  r.text("name", out.name).boolean("is_dir", out.isDir).integer("size", out.size);
  return r.status();
}

Status decode(const json::Value& v, Template& out) {
  json::Reader r(v, "Template");
  r.text("name", out.name)
      .text("image", out.image)
      .integer("vcpu", out.vcpu)
      .integer("mem_mb", out.memMB)
      .boolean("snapshot", out.snapshot);
  return r.status();
}

Status decode(const json::Value& v, PortURL& out) {
  json::Reader r(v, "PortURL");
  r.text("sandbox_id", out.sandboxId)
      .integer("port", out.port)
      .text("host", out.host)
      .text("url", out.url)
      .text("url_with_token", out.urlWithToken)
      .text("token", out.token);
  return r.status();
}

}  // namespace zz::client
