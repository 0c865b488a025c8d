// write_file, read_file and list_files: move files between the assistant
// and a live sandbox.
#include "mcp/registry.h"
#include "mcp/sandbox_tools.h"
#include "util/base64.h"
#include "util/block.h"
#include "util/utf8.h"

namespace zz::mcp {

namespace {

// Binary files travel as base64, a third larger than the file; above this
// the result would crowd out the assistant's context.
constexpr std::size_t kMaxBinaryBytes = 5242880;
// The directory list_files shows when the path argument is empty.
constexpr std::string_view kDefaultDirectory = "/root";

constexpr std::string_view kMissingPath = "Missing parameter: path.";
constexpr std::string_view kInvalidBase64Prefix = "Invalid base64: ";
constexpr std::string_view kWroteFormat = "Wrote %d bytes to %s.";
// Returned only when the service reports that the reply was too large, not when the file size is
// checked here.
constexpr std::string_view kTooLargeToRead =
    "The file is too large to read directly (limit 10 MB). Use run_command, e.g. head -c, grep or split.";
// The 5 MB in this message matches kMaxBinaryBytes: 5242880 is 5 × 1024 × 1024.
constexpr std::string_view kBinaryTooLargeFormat = "Binary file of %d bytes is too large (limit 5 MB).";
constexpr std::string_view kBinaryFormat = "Binary file (%d bytes), base64:\n%s";
constexpr std::string_view kEmptyDirectoryFormat = "%s is empty.";
constexpr std::string_view kDirectoryLineFormat = "%s/\n";
constexpr std::string_view kFileLineFormat = "%s  (%d B)\n";

constexpr std::string_view kWriteName = "write_file";
constexpr std::string_view kWriteTitle = "Write file";
constexpr std::string_view kWriteDescription =
    "Write a file into the sandbox (creates parent directories, overwrites an existing file).";
constexpr std::string_view kWritePathDescription = "Absolute path, e.g. /home/user/app/main.py";
constexpr std::string_view kContentDescription = "File content (text, or base64 when base64=true)";
constexpr std::string_view kBase64Description = "Content is base64 (for binary files)";

constexpr std::string_view kReadName = "read_file";
constexpr std::string_view kReadTitle = "Read file";
constexpr std::string_view kReadDescription =
    "Read a file from the sandbox. Text files are returned as text, binary files as base64.";
constexpr std::string_view kReadPathDescription = "Absolute path to the file";

constexpr std::string_view kListName = "list_files";
constexpr std::string_view kListTitle = "List directory";
constexpr std::string_view kListDescription = "List a directory in the sandbox (name, type, size).";
constexpr std::string_view kListPathDescription = "Directory";

}  // namespace

// Only path and content are required. A missing base64 flag means plain text. destructiveHint is
// set because an existing file is overwritten.
json::Object defWriteFile() {
  json::Object props;
  props["path"] = str(kWritePathDescription);
  props["content"] = str(kContentDescription);
  props["base64"] = boolp(kBase64Description);
  props["sandbox_id"] = sandboxIdProperty();
  return toolDefinition(kWriteName, kWriteTitle, kWriteDescription, obj(std::move(props), {"path", "content"}),
                        json::Object{{"destructiveHint", true}, {"openWorldHint", false}});
}

json::Object defReadFile() {
  json::Object props;
  props["path"] = str(kReadPathDescription);
  props["sandbox_id"] = sandboxIdProperty();
  return toolDefinition(kReadName, kReadTitle, kReadDescription, obj(std::move(props), {"path"}),
                        json::Object{{"readOnlyHint", true}, {"openWorldHint", false}});
}

// No property is required: an empty path falls back to kDefaultDirectory.
json::Object defListFiles() {
  json::Object props;
  props["path"] = str(kListPathDescription);
  props["sandbox_id"] = sandboxIdProperty();
  return toolDefinition(kListName, kListTitle, kListDescription, obj(std::move(props)),
                        json::Object{{"readOnlyHint", true}, {"openWorldHint", false}});
}

// Both argument checks, the missing path and bad base64, come before resolve. Because resolve may
// create a sandbox when none is current, a malformed call fails without creating one.
ToolResult toolWriteFile(const Server& server, Session& session, const Args& args) {
  std::string path = args.s("path");
  if (path.empty()) return textResult(std::string(kMissingPath), true);
  // The content may run to tens of megabytes: it is read where the
  // arguments hold it and decoded once, into memory of its own.
  std::string_view content = args.text("content");
  util::Block decoded;
  if (args.b("base64")) {
    // The buffer is sized by the decoder's upper bound, and the real length comes back in n.
    // content is then pointed into decoded, so decoded must stay in scope until WriteFile returns.
    decoded = util::Block(util::base64DecodedMax(content.size()));
    auto n = util::base64DecodeInto(content, decoded.data());
    if (!n.ok()) return textResult(std::string(kInvalidBase64Prefix) + n.error().text, true);
    content = std::string_view(decoded.data(), *n);
  }
  auto id = resolve(server, session, args);
  if (!id.ok()) return errResult(id.error());
  if (auto st = session.api().WriteFile(*id, path, content); !st.ok()) return errResult(st.error());
  // The size reported is the number of bytes written. For example, content "aGk=" with base64=true
  // writes 2 bytes and reports "Wrote 2 bytes", not 4.
  return textResult(fill(kWroteFormat, {std::to_string(content.size()), path}), false);
}

// The path is checked before resolve, as in toolWriteFile, so a call without a path never creates
// a sandbox.
ToolResult toolReadFile(const Server& server, Session& session, const Args& args) {
  std::string path = args.s("path");
  if (path.empty()) return textResult(std::string(kMissingPath), true);
  auto id = resolve(server, session, args);
  if (!id.ok()) return errResult(id.error());
  auto bytes = session.api().ReadFile(*id, path);
  if (!bytes.ok()) {
    if (bytes.error().isReplyTooLarge()) return textResult(std::string(kTooLargeToRead), true);
    return errResult(bytes.error());
  }
  const std::string& data = *bytes;
  // Valid UTF-8 is returned as text, shortened by truncate. Any other bytes are treated as binary
  // and sent as base64 unless they are over the limit.
  if (util::validUtf8(data)) return textResult(truncate(data), false);
  std::string size = std::to_string(data.size());
  // The limit is inclusive: a binary file of exactly 5242880 bytes still passes and encodes to
  // 6990508 base64 characters.
  if (data.size() > kMaxBinaryBytes) return textResult(fill(kBinaryTooLargeFormat, {size}), true);
  return textResult(fill(kBinaryFormat, {size, util::base64Encode(data)}), false);
}

// Unlike the other two file tools, an empty path is not an error and is replaced by the default
// directory.
ToolResult toolListFiles(const Server& server, Session& session, const Args& args) {
  std::string path = args.s("path");
  if (path.empty()) path = kDefaultDirectory;
  auto id = resolve(server, session, args);
  if (!id.ok()) return errResult(id.error());
  auto entries = session.api().Ls(*id, path);
  if (!entries.ok()) return errResult(entries.error());
  // An empty listing gets a sentence instead of an empty result, which would say nothing about
  // which path was read.
  if (entries->empty()) return textResult(fill(kEmptyDirectoryFormat, {path}), false);
  std::string out;
  for (const client::Entry& e : *entries) {
    // Directories get a trailing slash and files get their size. For example, directory "src"
    // gives "src/" and a 12-byte "a.txt" gives "a.txt  (12 B)".
    out += e.isDir ? fill(kDirectoryLineFormat, {e.name})
                   : fill(kFileLineFormat, {e.name, std::to_string(e.size)});
  }
  return textResult(std::move(out), false);
}

}  // namespace zz::mcp
