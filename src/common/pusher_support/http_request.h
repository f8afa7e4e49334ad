// Synchronous HTTP requests over libcurl, for the cloud configuration and reports. TLS peer and
// host verification stay on; connecting and the whole exchange are bounded in time.
#ifndef COMMON_PUSHER_SUPPORT_HTTP_REQUEST_H_
#define COMMON_PUSHER_SUPPORT_HTTP_REQUEST_H_

#include <cstdint>
#include <map>
#include <string>

namespace avcore {

struct HttpResult {
  int32_t status = 0;  // the HTTP status, or 400 for failures detected locally
  std::string body;    // the response body when the status is 200 and it is UTF-8
};

constexpr int32_t kHttpMethodGet = 0;
constexpr int32_t kHttpMethodPost = 1;
constexpr int32_t kHttpStatusLocalFailure = 400;

// Time-outs of every request.
constexpr long kHttpConnectTimeoutMs = 3000;
constexpr long kHttpTotalTimeoutMs = 8000;
// A response body longer than this fails the request (it would only be refused later).
constexpr size_t kHttpMaxResponseBytes = 32 * 1024 * 1024;

// Method kHttpMethodPost is "POST", any other "GET"; the body is sent only when non-empty.
// Only URLs that start with "http://" or "https://" (any case) are requested.
HttpResult HttpRequestSync(const std::string& url, int32_t method,
                           const std::map<std::string, std::string>& headers,
                           const std::string& body);

HttpResult HttpPost(const std::string& url, const std::map<std::string, std::string>& headers,
                    const std::string& body);

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_HTTP_REQUEST_H_
