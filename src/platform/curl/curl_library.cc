#include "platform/curl/curl_library.h"

// The entry points are defined below under their own names: the argument-checking macros would
// take those definitions for calls.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdarg>

namespace platform {
namespace {

// The entry points the kit calls, bound together: all of them or none.
struct Entries {
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_fdset) multi_fdset;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
};

template <typename Pointer>
bool Bind(void* handle, const char* name, Pointer* entry) {
  *entry = reinterpret_cast<Pointer>(dlsym(handle, name));
  return *entry != nullptr;
}

const Entries* Load() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW);
  if (handle == nullptr) return nullptr;
  // Requests run on threads that may still be at work when the process exits; OpenSSL's exit
  // handler would free its state under them and crash the exit. Its state is left to the
  // system instead. Only the first initialisation of OpenSSL in the process chooses this.
  decltype(&OPENSSL_init_crypto) init_crypto = nullptr;
  if (Bind(handle, "OPENSSL_init_crypto", &init_crypto)) {
    init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  static Entries e;
  const bool complete = Bind(handle, "curl_global_init", &e.global_init) &&
                        Bind(handle, "curl_version_info", &e.version_info) &&
                        Bind(handle, "curl_easy_init", &e.easy_init) &&
                        Bind(handle, "curl_easy_cleanup", &e.easy_cleanup) &&
                        Bind(handle, "curl_easy_setopt", &e.easy_setopt) &&
                        Bind(handle, "curl_easy_getinfo", &e.easy_getinfo) &&
                        Bind(handle, "curl_easy_perform", &e.easy_perform) &&
                        Bind(handle, "curl_easy_pause", &e.easy_pause) &&
                        Bind(handle, "curl_easy_strerror", &e.easy_strerror) &&
                        Bind(handle, "curl_slist_append", &e.slist_append) &&
                        Bind(handle, "curl_slist_free_all", &e.slist_free_all) &&
                        Bind(handle, "curl_multi_init", &e.multi_init) &&
                        Bind(handle, "curl_multi_cleanup", &e.multi_cleanup) &&
                        Bind(handle, "curl_multi_add_handle", &e.multi_add_handle) &&
                        Bind(handle, "curl_multi_remove_handle", &e.multi_remove_handle) &&
                        Bind(handle, "curl_multi_perform", &e.multi_perform) &&
                        Bind(handle, "curl_multi_poll", &e.multi_poll) &&
                        Bind(handle, "curl_multi_fdset", &e.multi_fdset) &&
                        Bind(handle, "curl_multi_info_read", &e.multi_info_read) &&
                        Bind(handle, "curl_url", &e.url) &&
                        Bind(handle, "curl_url_cleanup", &e.url_cleanup) &&
                        Bind(handle, "curl_url_set", &e.url_set);
  // Kept open for the life of the process, whether complete or not.
  return complete ? &e : nullptr;
}

const Entries* Curl() {
  static const Entries* const entries = Load();
  return entries;
}

// curl_easy_setopt and curl_easy_getinfo take one argument after the option: a long, a
// curl_off_t, a pointer or a function pointer, all passed in one integer register or stack slot
// of 8 bytes here, so it is forwarded as such.
static_assert(sizeof(void*) == 8 && sizeof(long) == 8 && sizeof(curl_off_t) == 8,
              "the option argument is forwarded as one 8-byte value");

}  // namespace

bool CurlAvailable() { return Curl() != nullptr; }

}  // namespace platform

using platform::Curl;

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl() ? Curl()->global_init(flags) : CURLE_FAILED_INIT;
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  if (Curl()) return Curl()->version_info(stamp);
  static curl_version_info_data none{};
  none.age = stamp;
  none.version = "unavailable";
  return &none;
}

CURL* curl_easy_init() { return Curl() ? Curl()->easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (Curl()) Curl()->easy_cleanup(curl);
}

// The option and information names are enums of int range: the promotion clang warns about
// for va_start does not change them.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!Curl()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  return Curl()->easy_setopt(curl, option, value);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!Curl()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* value = va_arg(args, void*);
  va_end(args);
  return Curl()->easy_getinfo(curl, info, value);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL* curl) {
  return Curl() ? Curl()->easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return Curl() ? Curl()->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl() ? Curl()->easy_strerror(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Curl() ? Curl()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl()) Curl()->slist_free_all(list);
}

CURLM* curl_multi_init() { return Curl() ? Curl()->multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl() ? Curl()->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return Curl() ? Curl()->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return Curl() ? Curl()->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl() ? Curl()->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  return Curl() ? Curl()->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
                : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_fdset(CURLM* multi, fd_set* read_fd_set, fd_set* write_fd_set,
                           fd_set* exc_fd_set, int* max_fd) {
  return Curl() ? Curl()->multi_fdset(multi, read_fd_set, write_fd_set, exc_fd_set, max_fd)
                : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  return Curl() ? Curl()->multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLU* curl_url() { return Curl() ? Curl()->url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (Curl()) Curl()->url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return Curl() ? Curl()->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
