// libcurl, opened on first use instead of linked.
//
// libcurl drags in OpenSSL and some thirty further shared libraries.
// Mapping, relocating and initialising them takes longer than everything
// else the program does before it answers `initialize`, and their pages
// would more than double its resident size. A host starts one of us per
// session and many sessions never call a tool, so the library is loaded by
// the first request that needs it.
//
// Only this file and http.cpp speak to libcurl; they reach it through the
// table below, filled from the library once.
#pragma once

// The type-checking wrappers are macros named like the functions; they
// would capture calls through the table.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "util/expected.h"

namespace zz::client {

struct CurlLib {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The loaded and initialised library, or why it could not be loaded
// (the same error on every call: loading is tried once).
const Expected<CurlLib>& curlLib();

}  // namespace zz::client
