// libcurl, loaded on its first use. libcurl brings its TLS, Kerberos, LDAP and SSH stacks,
// whose load-time set-up alone keeps about 4 MB resident; most runs of the server never make
// a request. These definitions stand in for libcurl's own: the first call opens it, by its
// name as the dynamic linker would, and forwards. A libcurl that cannot be opened makes
// curl_easy_init return nullptr, which every caller already handles.
#include <curl/curl.h>

#include <cstdarg>

#include "base/lazy_lib.hpp"

// The variadic functions' last named parameter is libcurl's enum, as in libcurl's own
// definitions; its values fit an int, so it is passed unpromoted.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

struct api {
  bool ok = false;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free_)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

const api& lib() {
  return zvt::base::lazy::once<api>("libcurl.so.4", [](void* h, api& a) {
    using zvt::base::lazy::bind;
    bool ok = bind(h, a.global_init, "curl_global_init") && bind(h, a.easy_init, "curl_easy_init") &&
              bind(h, a.easy_setopt, "curl_easy_setopt") && bind(h, a.easy_perform, "curl_easy_perform") &&
              bind(h, a.easy_getinfo, "curl_easy_getinfo") && bind(h, a.easy_cleanup, "curl_easy_cleanup") &&
              bind(h, a.easy_strerror, "curl_easy_strerror") && bind(h, a.easy_escape, "curl_easy_escape") &&
              bind(h, a.free_, "curl_free") && bind(h, a.slist_append, "curl_slist_append") &&
              bind(h, a.slist_free_all, "curl_slist_free_all") && bind(h, a.easy_reset, "curl_easy_reset");
    // The global set-up, once, before any handle: under the once, so never two at a time.
    return ok && a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const api& a = lib();
  return a.ok ? a.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const api& a = lib();
  return a.ok ? a.easy_init() : nullptr;
}

// libcurl takes one argument after the option, of the type the option's number range names.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  const api& a = lib();
  if (!a.ok || h == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    rc = a.easy_setopt(h, opt, va_arg(ap, long));
  } else if (opt < CURLOPTTYPE_OFF_T) {
    rc = a.easy_setopt(h, opt, va_arg(ap, void*));  // data, strings, lists and callbacks
  } else if (opt < CURLOPTTYPE_BLOB) {
    rc = a.easy_setopt(h, opt, va_arg(ap, curl_off_t));
  } else {
    rc = a.easy_setopt(h, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const api& a = lib();
  return a.ok && h != nullptr ? a.easy_perform(h) : CURLE_FAILED_INIT;
}

// Every kind of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const api& a = lib();
  if (!a.ok || h == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = a.easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* h) {
  const api& a = lib();
  if (a.ok && h != nullptr) a.easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  const api& a = lib();
  if (a.ok && h != nullptr) a.easy_reset(h);
}

const char* curl_easy_strerror(CURLcode rc) {
  const api& a = lib();
  return a.ok ? a.easy_strerror(rc) : "libcurl could not be loaded";
}

char* curl_easy_escape(CURL* h, const char* s, int n) {
  const api& a = lib();
  return a.ok ? a.easy_escape(h, s, n) : nullptr;
}

void curl_free(void* p) {
  const api& a = lib();
  if (a.ok && p != nullptr) a.free_(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const api& a = lib();
  return a.ok ? a.slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const api& a = lib();
  if (a.ok && list != nullptr) a.slist_free_all(list);
}

}  // extern "C"
