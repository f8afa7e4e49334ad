/*
 * Resolves a url's host on a detached thread that shares a reference-counted DnsContext with its
 * LocalDns. GetIp fills the context before the thread starts; afterwards the callback pointer and
 * the count change under the context's mutex. The thread answers while holding that mutex, so a
 * resolver releasing its share waits for a callback in progress.
 */
#include "netsdk/dns/local/local_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "local_dns.cc";
constexpr size_t kMinUrlLength = 8;
constexpr size_t kHostBufferSize = 1024;

}  // namespace

// Shared by the resolver and its lookup thread; the last of the two to release it frees it.
struct DnsContext {
  char host[kHostBufferSize] = {0};
  DnsCallback* callback = nullptr;
  std::mutex mutex;
  int ref_count = 0;
  std::string url;
};

namespace {

void ReleaseContext(DnsContext* context) {
  int remaining;
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "release dns context=%p, ref cnt=%d",
               static_cast<void*>(context), context->ref_count);
    context->callback = nullptr;
    // Copied out so the delete happens after the lock_guard has unlocked the mutex inside the
    // context.
    remaining = --context->ref_count;
  }
  if (remaining == 0) delete context;
}

void* LookupThread(void* arg) {
  auto* context = static_cast<DnsContext*>(arg);
  int status = kDnsStatusFailed;
  char ip[32] = {0};
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // IPv4 only, which makes the sockaddr_in cast below valid; the first address returned is the one
  // used.
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (getaddrinfo(context->host, nullptr, &hints, &result) == 0 && result && result->ai_addr) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof(ip) - 1)) status = kDnsStatusResolved;
  }
  if (result) freeaddrinfo(result);
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    if (context->callback) context->callback->OnDnsResult(context->url, ip, status);
  }
  ReleaseContext(context);
  return nullptr;
}

}  // namespace

int DnsInterface::GetIp(const std::string& url) {
  if (url.size() < kMinUrlLength || !callback_) return -1;
  return 0;
}

std::string ExtractDnsHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t slash = url.find('/', start);
  const size_t colon = url.find(':', start);
  size_t end = url.size();
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    end = colon;
  } else if (slash != std::string::npos) {
    end = slash;
  }
  // Leaves the last byte of DnsContext::host zero, since GetIp copies the text without a
  // terminator.
  return url.substr(start, std::min(end - start, kHostBufferSize - 1));
}

LocalDns::~LocalDns() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "local dns, free context=%p",
             static_cast<void*>(context_));
  if (context_) ReleaseContext(context_);
}

int LocalDns::GetIp(const std::string& url) {
  if (DnsInterface::GetIp(url) != 0) return -1;
  if (context_) ReleaseContext(context_);
  context_ = new DnsContext();
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "ctor dns context=%p", static_cast<void*>(context_));
  const std::string host = ExtractDnsHost(url);
  memcpy(context_->host, host.data(), host.size());
  context_->callback = callback_;
  context_->url = url;
  // One share for this object and one for the thread, set beforehand because the thread may
  // release its share before pthread_create returns.
  context_->ref_count = 2;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &LookupThread, context_) != 0) {
    // No thread will release its share: drop both, so the context is freed now.
    context_->ref_count = 1;
    ReleaseContext(context_);
    // Keeps the destructor and the next GetIp from releasing the freed context again.
    context_ = nullptr;
    return kDnsErrThread;
  }
  pthread_detach(thread);
  return 0;
}

}  // namespace qivnet
