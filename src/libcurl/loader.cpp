// The libcurl functions the program calls, each standing in for its real
// counterpart in libcurl.so.4, which is loaded on the first call that needs
// it. Linked in, libcurl maps itself and some thirty libraries it needs
// (TLS, Kerberos, LDAP, IDN, compression) into every run, and their loading
// and relocations were most of the start-up of every command, `--version`
// included. Now only a command that speaks HTTP or parses a URL pays for it.
//
// A library that cannot be loaded fails the call that needed it with a
// kl::Error. The calls that release something (a null argument, or one only
// the loaded library can have made) never load and never throw.

// The checking macros would stand in the way of the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/core.h>

#include <cstdarg>

#include "core/error.hpp"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

void* library() {
    // A failed load throws out of the initialiser, so the next call tries
    // again rather than remembering a null handle.
    static void* const handle = [] {
        void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!h) throw kl::Error(fmt::format("cannot load the HTTP library {}: {}", kLibrary, dlerror()));
        return h;
    }();
    return handle;
}

template <class F>
F real(const char* name) {
    void* address = dlsym(library(), name);
    if (!address) throw kl::Error(fmt::format("the HTTP library {} lacks {}", kLibrary, name));
    return reinterpret_cast<F>(address);
}

}  // namespace

// Each stand-in resolves its counterpart once.
#define KL_REAL(name) static const auto real_fn = real<decltype(&::name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
    KL_REAL(curl_global_init);
    return real_fn(flags);
}

CURL* curl_easy_init(void) {
    KL_REAL(curl_easy_init);
    return real_fn();
}

void curl_easy_reset(CURL* handle) {
    KL_REAL(curl_easy_reset);
    real_fn(handle);
}

void curl_easy_cleanup(CURL* handle) {
    if (!handle) return;
    KL_REAL(curl_easy_cleanup);
    real_fn(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
    KL_REAL(curl_easy_perform);
    return real_fn(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    KL_REAL(curl_easy_strerror);
    return real_fn(code);
}

// libcurl reads an option's argument by the option's type range: a long, a
// curl_off_t, or a pointer (objects, functions and blobs alike).
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    static const auto real_fn = real<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = real_fn(handle, option, va_arg(args, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        rc = real_fn(handle, option, va_arg(args, curl_off_t));
    else
        rc = real_fn(handle, option, va_arg(args, void*));
    va_end(args);
    return rc;
}

// Every reading is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    static const auto real_fn = real<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real_fn(handle, info, out);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    KL_REAL(curl_slist_append);
    return real_fn(list, text);
}

void curl_slist_free_all(curl_slist* list) {
    if (!list) return;
    KL_REAL(curl_slist_free_all);
    real_fn(list);
}

void curl_free(void* p) {
    if (!p) return;
    KL_REAL(curl_free);
    real_fn(p);
}

CURLU* curl_url(void) {
    KL_REAL(curl_url);
    return real_fn();
}

void curl_url_cleanup(CURLU* url) {
    if (!url) return;
    KL_REAL(curl_url_cleanup);
    real_fn(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    KL_REAL(curl_url_get);
    return real_fn(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    KL_REAL(curl_url_set);
    return real_fn(url, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
    KL_REAL(curl_url_strerror);
    return real_fn(code);
}

}  // extern "C"
