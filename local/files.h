// Files of a sandbox, reached from the host.
//
// Every path is resolved inside the sandbox's own root with openat2 and
// RESOLVE_IN_ROOT: "..", absolute symbolic links and links that climb out
// all stay inside the root, as they would for a process chrooted there, so
// no path names a host file.  Relative paths are taken from /root.  The
// host's system directories (/usr, /etc, …) are mounted read-only into the
// sandbox and are not the sandbox's own files: these endpoints refuse them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace zz::local {

struct DirEntry {
  std::string name;
  bool isDir = false;
  std::int64_t size = 0;
};

// The largest file the read endpoint returns.
inline constexpr std::int64_t kMaxReadBytes = 64ll << 20;

// Creates missing parent directories and replaces an existing file.
Status writeSandboxFile(const std::string& root, std::string_view path, std::string_view bytes);
Expected<std::string> readSandboxFile(const std::string& root, std::string_view path);
// Entries sorted by name; links are listed as themselves, not followed.
Expected<std::vector<DirEntry>> listSandboxDir(const std::string& root, std::string_view path);

// mkdir -p inside the sandbox.
Status makeSandboxDir(const std::string& root, std::string_view path);
// An O_RDONLY descriptor of a directory of the sandbox (the caller closes
// it).  Walk from it with *at() calls, or through /proc/self/fd/<fd> with
// no link followed, to stay inside the sandbox.
Expected<int> openSandboxDir(const std::string& root, std::string_view path);

}  // namespace zz::local
