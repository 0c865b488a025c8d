// download_job_artifact: one saved result file of a job, text as text and
// anything else as base64.  The listing comes first so that a file too large
// for the assistant's context is refused before a byte of it is fetched.
#include <algorithm>

#include "json/reader.h"
#include "mcp/job_tools.h"
#include "mcp/registry.h"
#include "util/base64.h"
#include "util/url.h"
#include "util/utf8.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kDownloadTitle = "Download job result file";
constexpr std::string_view kDownloadDescription =
    "Return the content of a saved result file (text as is, binary as base64; up to 1 MB \u2013 larger "
    "files via the REST API).";
constexpr std::string_view kNameDescription = "File name as listed by list_job_artifacts, e.g. output/result.json";

constexpr std::string_view kMissingName = "Missing parameter: name.";
constexpr std::string_view kNoSuchFile = "No result file named %s \u2013 see list_job_artifacts.";
constexpr std::string_view kTooLarge =
    "%s is %d bytes \u2013 too large for this tool; download it via GET %s/%s with your API key.";
constexpr std::string_view kHeader = "[%s, %d bytes, sha256 %s]\n";
constexpr std::string_view kBase64Marker = "base64:\n";

// Larger files would flood the context (base64 adds a third); exactly 1 MiB
// is still allowed.
constexpr std::int64_t kMaxDownload = 1 << 20;

struct ArtifactEntry {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
};

Status decodeEntry(const json::Value& v, ArtifactEntry& out) {
  json::Reader r(v, "artifact");
  r.text("name", out.name).integer("size", out.size).text("sha256", out.sha256);
  return r.status();
}

// The listing's entries; a reply of another shape counts as no entries.
std::vector<ArtifactEntry> readListing(std::string_view raw) {
  std::vector<ArtifactEntry> entries;
  auto v = json::parse(raw);
  if (!v.ok()) return {};
  json::Reader r(*v, "artifact listing");
  r.nested("artifacts", [&](const json::Value& list) { return json::readList(list, entries, decodeEntry); });
  if (!r.status().ok()) return {};
  return entries;
}

// Each piece between slashes is one path segment, so a name keeps its
// folders while spaces, "?" and the like are escaped.
std::string escapeName(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    out += util::escapeSegment(name.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

bool isText(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && util::validUtf8(bytes);
}

}  // namespace

json::Object defJobDownload() {
  json::Object props{
      {"job_id", jobIdProperty()},
      {"name", str(kNameDescription)},
  };
  return toolDefinition("download_job_artifact", kDownloadTitle, kDownloadDescription,
                    obj(std::move(props), {"job_id", "name"}), json::Object{{"readOnlyHint", true}});
}

ToolResult toolJobDownload(const Server&, Session& session, const Args& args) {
  std::string name = args.s("name");
  if (name.empty()) return textResult(std::string(kMissingName), true);
  auto listPath = jobPath(args, "/artifacts");
  if (!listPath.ok()) return textResult(listPath.error().text, true);
  auto listing = session.api().JobJSON("GET", *listPath, std::nullopt);
  if (!listing.ok()) return errResult(listing.error());

  std::vector<ArtifactEntry> entries = readListing(*listing);
  auto entry = std::find_if(entries.begin(), entries.end(), [&](const ArtifactEntry& e) { return e.name == name; });
  if (entry == entries.end()) return textResult(fill(kNoSuchFile, {name}), true);
  if (entry->size > kMaxDownload) {
    return textResult(fill(kTooLarge, {name, std::to_string(entry->size), *listPath, name}), true);
  }

  auto content = session.api().Raw(*listPath + "/" + escapeName(name));
  if (!content.ok()) return errResult(content.error());
  // The checksum is the listing's: the assistant can compare it with what
  // it received.
  std::string text = fill(kHeader, {name, std::to_string(content->size()), entry->sha256});
  if (isText(*content)) {
    text += truncate(*content);
  } else {
    text += kBase64Marker;
    text += util::base64Encode(*content);
  }
  return textResult(std::move(text), false);
}

}  // namespace zz::mcp
