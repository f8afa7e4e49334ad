// libcurl's entry points, defined here and forwarded to the library, which is opened on the
// first call instead of being linked into the kit. Only the crash uploader, the cloud
// configuration and the real-time WebSocket transport use it, and a live push normally none of
// them, yet loading libcurl and the twenty-odd libraries it alone needs cost every process start
// tens of milliseconds of CPU. Callers include <curl/curl.h> and call libcurl as usual. Without
// the library every call fails the way libcurl reports a failure: null handles and lists,
// CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR and CURLUE_OUT_OF_MEMORY.
#ifndef PLATFORM_CURL_CURL_LIBRARY_H_
#define PLATFORM_CURL_CURL_LIBRARY_H_

namespace platform {

// Opens libcurl if it is not open yet; false when it cannot be opened or lacks an entry point.
bool CurlAvailable();

}  // namespace platform

#endif  // PLATFORM_CURL_CURL_LIBRARY_H_
