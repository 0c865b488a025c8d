#include "client/curl_lib.h"

#include <dlfcn.h>

#include <string>

namespace zz::client {
namespace {

#ifndef ZZ_LIBCURL_SONAME
#define ZZ_LIBCURL_SONAME "libcurl.so.4"
#endif

template <class Fn>
bool bind(void* lib, const char* name, Fn& slot, std::string& missing) {
  slot = reinterpret_cast<Fn>(dlsym(lib, name));
  if (!slot) missing += missing.empty() ? name : std::string(", ") + name;
  return slot != nullptr;
}

Expected<CurlLib> load() {
  void* lib = dlopen(ZZ_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return Error::plain("cannot load libcurl: " + std::string(why ? why : ZZ_LIBCURL_SONAME));
  }
  CurlLib c{};
  std::string missing;
  decltype(&::curl_global_init) globalInit = nullptr;
  bind(lib, "curl_global_init", globalInit, missing);
  bind(lib, "curl_easy_init", c.easy_init, missing);
  bind(lib, "curl_easy_cleanup", c.easy_cleanup, missing);
  bind(lib, "curl_easy_reset", c.easy_reset, missing);
  bind(lib, "curl_easy_setopt", c.easy_setopt, missing);
  bind(lib, "curl_easy_perform", c.easy_perform, missing);
  bind(lib, "curl_easy_getinfo", c.easy_getinfo, missing);
  bind(lib, "curl_easy_strerror", c.easy_strerror, missing);
  bind(lib, "curl_slist_append", c.slist_append, missing);
  bind(lib, "curl_slist_free_all", c.slist_free_all, missing);
  bind(lib, "curl_url", c.url, missing);
  bind(lib, "curl_url_cleanup", c.url_cleanup, missing);
  bind(lib, "curl_url_set", c.url_set, missing);
  bind(lib, "curl_url_get", c.url_get, missing);
  bind(lib, "curl_url_strerror", c.url_strerror, missing);
  bind(lib, "curl_free", c.free, missing);
  // The library stays loaded for the life of the process: handles and the
  // global state point into it.
  if (!missing.empty()) return Error::plain("cannot load libcurl: " ZZ_LIBCURL_SONAME " lacks " + missing);
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Error::plain("cannot initialise libcurl: " + std::string(c.easy_strerror(rc)));
  return c;
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZZ_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZZ_LEAK_CHECKED 1
#endif
#ifdef ZZ_LEAK_CHECKED
// OpenSSL, loaded with libcurl, keeps per-thread state that it frees only
// when those threads end. The process exits with worker threads still
// parked, and the leak checker reports that state: it is OpenSSL's, reached
// through pointers the checker cannot follow, and not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }
// Tests compare what the program writes to stderr; a list of the
// suppressions used would add to it.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

const Expected<CurlLib>& curlLib() {
  // A function-local static: the first caller loads, concurrent callers
  // wait for it, and global initialisation happens exactly once. Never
  // destroyed: handles freed by other static objects at exit still need it.
  static const Expected<CurlLib>* const lib = new Expected<CurlLib>(load());
  return *lib;
}

}  // namespace zz::client
