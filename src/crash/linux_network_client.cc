/*
 * Uploads a crash file as a one-part HTTP form with libcurl. PostFile checks its arguments on the
 * caller's thread and queues the rest as a task; Transfer, run by that task, builds the body,
 * performs the blocking request and reports through the callback. The stopping flag links the
 * threads: the destructor sets it, and curl's progress callback reads it to cut a running transfer
 * short, so it has to be set before the task thread is taken down.
 */
#include "crash/linux_network_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "crash/crash_log.h"
#include "common/pusher_support/http_request.h"

namespace avbase {
namespace crash {
namespace {

constexpr char kUnit[] = "morvo_crash_capture_impl";
constexpr int64_t kCodeParamError = 400;
constexpr int64_t kCodeUrlError = 404;
constexpr size_t kMaxResponseLogBytes = 4096;

// The scheme is compared without regard to case; curl then parses the whole URL, so a malformed
// one is refused before a task is queued.
bool IsHttpUrl(const std::string& url) {
  if (strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "https://", 8) != 0) {
    return false;
  }
  CURLU* parsed = curl_url();
  const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  return valid;
}

// Curl takes a return value other than the delivered size as a write error, so the full size is
// returned even when the text is cut. With 4000 bytes kept and 200 arriving, 96 are appended and
// 200 returned.
size_t KeepResponse(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  body->append(
      data, std::min(bytes, kMaxResponseLogBytes - std::min(body->size(), kMaxResponseLogBytes)));
  return bytes;
}

// A non-zero result makes curl end the transfer with an error, which Transfer still passes to the
// callback.
int AbortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

// "MorvoBoundary+" and 16 upper-case hexadecimal digits, new for every upload.
std::string NewBoundary() {
  std::random_device random;
  const unsigned high = random(), low = random();
  char text[32];
  snprintf(text, sizeof(text), "MorvoBoundary+%08X%08X", high, low);
  return text;
}

// The quoted file name: a quote or a line break would end the part's header line early.
std::string QuotedFileName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') {
      quoted += "%22";
    } else if (c == '\r') {
      quoted += "%0D";
    } else if (c == '\n') {
      quoted += "%0A";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The one-part form: the content as the field "file", text/plain.
std::string FormBody(const std::string& boundary, const std::string& file_name,
                     const std::string& content) {
  // The line break before the closing boundary belongs to the delimiter, not to the content.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=" +
         QuotedFileName(file_name) + "\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" +
         boundary + "--\r\n";
}

}  // namespace

LinuxNetworkClient::LinuxNetworkClient()
    : stopping_(std::make_shared<std::atomic<bool>>(false)),
      transfers_(std::make_unique<TaskThreadImpl>()) {
  // Curl's global setup runs once per process, however many clients are created, and before this
  // client can queue a transfer.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

LinuxNetworkClient::~LinuxNetworkClient() {
  *stopping_ = true;
  transfers_.reset();
}

void LinuxNetworkClient::PostFile(const std::string& url, const std::string& file_name,
                                  const std::string& content, const Callback& callback) {
  // The content is text: it ends at its first zero byte.
  const std::string text(content.c_str(), strnlen(content.c_str(), content.size()));
  if (url.empty() || file_name.empty() || text.empty()) {
    if (callback) callback(kCodeParamError, "Param error");
    return;
  }
  if (!IsHttpUrl(url)) {
    if (callback) callback(kCodeUrlError, "Url error");
    return;
  }
  CRASH_LOG(1, kUnit, "start upload for file: %s", file_name.c_str());
  // The lambda holds copies of the strings, as the caller's may be gone when the task runs; `this`
  // is a plain pointer, so the client must outlive its tasks.
  transfers_->PostTask(
      [this, url, file_name, text, callback] { Transfer(url, file_name, text, callback); });
}

void LinuxNetworkClient::Transfer(const std::string& url, const std::string& file_name,
                                  const std::string& content, const Callback& callback) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (callback) callback(0, "curl_easy_init failed");
    return;
  }
  const std::string boundary = NewBoundary();
  const std::string body = FormBody(boundary, file_name, content);
  const std::string type = "Content-Type: multipart/form-data; boundary=" + boundary;
  curl_slist* headers = curl_slist_append(nullptr, type.c_str());
  // A header without a value removes curl's own Expect header, so the body is sent without waiting
  // for a 100 Continue answer.
  headers = curl_slist_append(headers, "Expect:");
  std::string response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, avcore::kHttpConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, avcore::kHttpTotalTimeoutMs);
  // Curl keeps only the pointer, so `body` must stay alive and unchanged until the request has
  // ended.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &KeepResponse);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // Curl calls the progress function only while NOPROGRESS is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stopping_.get());
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // An HTTP error status such as 500 still gives CURLE_OK: it reaches the last callback with its
  // status and an empty text.
  if (result != CURLE_OK) {
    CRASH_LOG(4, kUnit, "upload error: %s", curl_easy_strerror(result));
    if (callback) callback(status, curl_easy_strerror(result));
    return;
  }
  CRASH_LOG(1, kUnit, "upload success with result: %s", response.c_str());
  if (callback) callback(status, std::string());
}

}  // namespace crash
}  // namespace avbase
