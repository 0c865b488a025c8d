/*
 * Reads, writes, lists and creates files of a sandbox from the host. Each entry point first turns
 * the caller's path into one relative to the sandbox root and opens that root as an O_PATH
 * descriptor. It then opens the target with openat2 from that descriptor, so that resolution stays
 * inside the root. Paths whose first cleaned component is a host system directory are refused
 * before any file is touched. Kernel errors become failures carrying an HTTP status and a message.
 */
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "failure.h"
#include "fd.h"
#include "fill.h"
#include "jail.h"

namespace zz::local {
namespace {

constexpr const char* kPathRequired = "path is required";
constexpr const char* kPathNul = "path must not contain a NUL byte";
constexpr const char* kSystemPath =
    "%s belongs to the host system, mounted read-only in the sandbox – the file endpoints reach only the sandbox's "
    "own files (/root, /home/user, /tmp, …); read system files with a command such as cat";
constexpr const char* kNotFound = "no such file or directory: %s";
constexpr const char* kNotDir = "not a directory: %s";
constexpr const char* kIsDir = "%s is a directory";
constexpr const char* kNotRegular = "%s is not a regular file";
constexpr const char* kTooLarge =
    "%s is %s bytes – larger than the 64 MiB this endpoint returns; split or compress it with a command first";
constexpr const char* kTooManyLinks = "too many levels of symbolic links in %s";

// The path below the sandbox's root that openat2 resolves ("" is the root).
Expected<std::string> relativePath(std::string_view path) {
  if (path.empty()) return failure(400, kPathRequired);
  if (path.find('\0') != std::string_view::npos) return failure(400, kPathNul);
  // Relative paths are anchored at /root: "notes.txt" becomes "/root/notes.txt".
  std::string full = path.front() == '/' ? std::string(path) : "/root/" + std::string(path);
  // The first component after lexical clean-up decides whether the path
  // lies in a system directory.
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." at the top is dropped rather than rejected, so "/../usr/x" still cleans to usr first
    // and is refused.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // The cleaned parts serve only this check. The path passed on is full with its leading slashes
  // removed, and openat2 resolves its dots itself.
  if (!parts.empty() && isSystemTop(parts.front())) return failure(400, fill(kSystemPath, {"/" + std::string(parts.front())}));
  std::size_t start = full.find_first_not_of('/');
  // An all-slash path such as "/" gives "", which openIn maps to the root itself.
  return start == std::string::npos ? std::string() : full.substr(start);
}

int openIn(int rootFd, const std::string& rel, std::uint64_t flags, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 rejects a nonzero mode without O_CREAT, so mode is passed only with that flag.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // RESOLVE_IN_ROOT treats rootFd as "/" for ".." and absolute links. NO_MAGICLINKS refuses
  // /proc-style links, and NO_XDEV refuses crossing a mount point.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const char* p = rel.empty() ? "." : rel.c_str();
  for (;;) {
    long fd = syscall(SYS_openat2, rootFd, p, &how, sizeof how);
    if (fd < 0 && errno == EAGAIN) continue;  // a rename raced the lookup
    return static_cast<int>(fd);
  }
}

// Maps an errno to a failure: a missing path gives 404, a wrong kind of file 400, denied access
// 403, a full disk 507, and anything else 500 with strerror.
Error errnoFailure(int err, std::string_view path) {
  switch (err) {
    case ENOENT: return failure(404, fill(kNotFound, {path}));
    case ENOTDIR: return failure(400, fill(kNotDir, {path}));
    case EISDIR: return failure(400, fill(kIsDir, {path}));
    case ELOOP: return failure(400, fill(kTooManyLinks, {path}));
    // ENXIO comes from opening a socket, or from opening a FIFO for writing with O_NONBLOCK while
    // it has no reader.
    case ENXIO: return failure(400, fill(kNotRegular, {path}));
    case EACCES:
    case EPERM: return failure(403, std::string(path) + ": permission denied");
    case ENOSPC: return failure(507, "no space left on the device holding the sandbox");
    default: return failure(500, std::string(path) + ": " + std::strerror(err));
  }
}

Expected<Fd> openRoot(const std::string& root) {
  // O_PATH is enough, since the descriptor only anchors openat2 lookups; any failure to open the
  // root is answered 404.
  Fd fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return failure(404, "the sandbox's files are gone (it may have ended)");
  return fd;
}

// mkdir -p of every directory above rel, each step resolved from the root
// so that a link on the way is followed inside the sandbox only.
Status makeParents(int rootFd, const std::string& rel, std::string_view shown) {
  std::size_t pos = 0;
  // Stops at each slash in rel: for "a/b/c.txt" the prefixes tried are "a" and "a/b", and the last
  // component is never created.
  while ((pos = rel.find('/', pos)) != std::string::npos) {
    std::string prefix = rel.substr(0, pos);
    ++pos;
    // A doubled slash, as in "a//b", yields the prefix "a/", which was already handled as "a", so
    // it is skipped.
    if (prefix.empty() || prefix.back() == '/') continue;
    Fd dir(openIn(rootFd, prefix, O_PATH | O_DIRECTORY));
    if (dir.valid()) continue;
    // Only a missing directory is created; any other failure, such as a prefix naming a file
    // (ENOTDIR), stops here.
    if (errno != ENOENT) return errnoFailure(errno, shown);
    auto cut = prefix.rfind('/');
    std::string parent = cut == std::string::npos ? std::string() : prefix.substr(0, cut);
    std::string name = cut == std::string::npos ? prefix : prefix.substr(cut + 1);
    // The parent is reopened through openat2 so that mkdirat acts in a directory resolved inside
    // the root. EEXIST also covers a directory created concurrently.
    Fd parentFd(openIn(rootFd, parent, O_PATH | O_DIRECTORY));
    if (!parentFd.valid()) return errnoFailure(errno, shown);
    if (mkdirat(parentFd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return errnoFailure(errno, shown);
  }
  return okStatus();
}

// A path of a sandbox ready for openIn: the sandbox's root and the path
// below it.
struct InRoot {
  Fd root;
  std::string rel;
};

Expected<InRoot> resolve(const std::string& root, std::string_view path) {
  // The path is validated before the filesystem is touched; the returned InRoot owns the root
  // descriptor.
  auto rel = relativePath(path);
  if (!rel.ok()) return rel.error();
  auto rootFd = openRoot(root);
  if (!rootFd.ok()) return rootFd.error();
  return InRoot{std::move(*rootFd), std::move(*rel)};
}

}  // namespace

Status writeSandboxFile(const std::string& root, std::string_view path, std::string_view bytes) {
  auto in = resolve(root, path);
  if (!in.ok()) return in.error();
  // An empty rel is the sandbox root itself, which cannot be written as a file.
  if (in->rel.empty()) return failure(400, fill(kIsDir, {path}));
  if (Status s = makeParents(in->root.get(), in->rel, path); !s.ok()) return s;
  // O_NONBLOCK: opening a FIFO that nobody reads fails instead of hanging.
  Fd fd(openIn(in->root.get(), in->rel, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644));
  if (!fd.valid()) return errnoFailure(errno, path);
  struct stat st;
  // fstat checks what was actually opened, such as a FIFO that had a reader, before anything is
  // truncated.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return failure(400, fill(kNotRegular, {path}));
  // Truncating only after the check, instead of using O_TRUNC, leaves a target that is not a
  // regular file untouched.
  if (ftruncate(fd.get(), 0) != 0) return errnoFailure(errno, path);
  // write may be partial; the loop skips past what was written and retries on EINTR.
  while (!bytes.empty()) {
    ssize_t n = write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoFailure(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

Expected<std::string> readSandboxFile(const std::string& root, std::string_view path) {
  auto in = resolve(root, path);
  if (!in.ok()) return in.error();
  // O_NONBLOCK keeps a FIFO with no writer from blocking the open; the fstat below then rejects it
  // as not a regular file.
  Fd fd(openIn(in->root.get(), in->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errnoFailure(errno, path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errnoFailure(errno, path);
  if (S_ISDIR(st.st_mode)) return failure(400, fill(kIsDir, {path}));
  if (!S_ISREG(st.st_mode)) return failure(400, fill(kNotRegular, {path}));
  // The size is checked before reading and again while reading, since the file may grow in
  // between.
  if (st.st_size > kMaxReadBytes) return failure(413, fill(kTooLarge, {path, std::to_string(st.st_size)}));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoFailure(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::int64_t>(out.size()) > kMaxReadBytes) {
      return failure(413, fill(kTooLarge, {path, std::to_string(out.size())}));
    }
  }
  return out;
}

Expected<std::vector<DirEntry>> listSandboxDir(const std::string& root, std::string_view path) {
  auto fd = openSandboxDir(root, path);
  if (!fd.ok()) return fd.error();
  // On success fdopendir takes over the descriptor and closedir releases it; on failure it must be
  // closed here.
  DIR* d = fdopendir(*fd);
  if (!d) {
    int e = errno;
    close(*fd);
    return errnoFailure(e, path);
  }
  std::vector<DirEntry> out;
  while (dirent* de = readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    struct stat st;
    // The entry is stat-ed relative to the listed directory without following links. If that
    // fails, it keeps isDir false and size 0.
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.isDir = S_ISDIR(st.st_mode);
      e.size = st.st_size;
    }
    out.push_back(std::move(e));
  }
  closedir(d);
  // Names are compared byte by byte, so "Z" sorts before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status makeSandboxDir(const std::string& root, std::string_view path) {
  auto in = resolve(root, path);
  if (!in.ok()) return in.error();
  // The root always exists, so "/" succeeds at once.
  if (in->rel.empty()) return okStatus();
  // makeParents creates everything above the last component, so name one
  // more level.
  if (Status s = makeParents(in->root.get(), in->rel + "/.", path); !s.ok()) return s;
  // Confirms that the final path now resolves, inside the root, to a directory.
  Fd dir(openIn(in->root.get(), in->rel, O_PATH | O_DIRECTORY));
  if (!dir.valid()) return errnoFailure(errno, path);
  return okStatus();
}

// Returns a raw descriptor rather than an Fd, so ownership passes to the caller.
Expected<int> openSandboxDir(const std::string& root, std::string_view path) {
  auto in = resolve(root, path);
  if (!in.ok()) return in.error();
  // "/" cleans to an empty rel, which opens the sandbox root itself.
  int fd = openIn(in->root.get(), in->rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errnoFailure(errno, path);
  return fd;
}

}  // namespace zz::local
