/*
 * Runs one blocking HTTP exchange per call, with a curl handle and header list of its own that are
 * freed on every return path. The URL is checked before curl is touched, then the options are set,
 * the transfer runs, and its outcome becomes a status with a body. Local failures carry a fixed
 * status and a short text instead of a server's answer.
 */
#include "common/pusher_support/http_request.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "common/rtcore/rtc_base/json_value.h"

namespace avcore {
namespace {

constexpr char kBadUrl[] = "bad request, invalid url";
constexpr char kCallFailed[] = "callfailed, error != nil";
constexpr char kNoResponse[] = "callfailed, response == nil";

bool HasHttpScheme(const std::string& url) {
  // Checked at the start: a scheme anywhere else ("ftp://x/?http://") would let curl speak
  // another protocol.
  return strncasecmp(url.c_str(), "http://", 7) == 0 ||
         strncasecmp(url.c_str(), "https://", 8) == 0;
}

// curl may call this many times for one response. Returning fewer bytes than were offered makes
// curl_easy_perform fail, so an oversized response ends as kCallFailed rather than as a cut body.
// A body of exactly kHttpMaxResponseBytes still passes.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (body->size() + bytes > kHttpMaxResponseBytes) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

HttpResult Failure(const char* text) { return HttpResult{kHttpStatusLocalFailure, text}; }

}  // namespace

HttpResult HttpRequestSync(const std::string& url, int32_t method,
                           const std::map<std::string, std::string>& headers,
                           const std::string& body) {
  if (!HasHttpScheme(url)) return Failure(kBadUrl);

  static std::once_flag global_init;
  // Threads that arrive during the first call wait here until it ends, so none creates a handle
  // before the global setup is done.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failure(kCallFailed);
  CURL* handle = curl.get();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before the body.
  list = curl_slist_append(list, "Expect:");
  // Curl keeps only the pointer to this list, so it must stay alive until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

  std::string response;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kHttpConnectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kHttpTotalTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
  if (method == kHttpMethodPost) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // With an explicit size, curl doesn't look for a terminator, so bodies with zero bytes go out
    // whole. The data isn't copied: `body` must outlive the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    if (!body.empty()) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
      // Setting POSTFIELDS turns the request into a POST. This puts the method word back to GET
      // while the body is still sent.
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "GET");
    }
  }

  // Covers timeouts and the abort from CollectBody. An HTTP error such as 404 isn't a failure
  // here, because curl reports it as a completed transfer.
  if (curl_easy_perform(handle) != CURLE_OK) return Failure(kCallFailed);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return Failure(kNoResponse);

  HttpResult result;
  result.status = static_cast<int32_t>(status);
  // The body is passed on only for status 200 with valid UTF-8. A 404 keeps its status but its
  // text is dropped, and a 200 with malformed text still reports 200.
  if (status == 200 && JsonIsValidUtf8(response.data(), response.size())) {
    result.body = std::move(response);
  }
  return result;
}

HttpResult HttpPost(const std::string& url, const std::map<std::string, std::string>& headers,
                    const std::string& body) {
  return HttpRequestSync(url, kHttpMethodPost, headers, body);
}

}  // namespace avcore
