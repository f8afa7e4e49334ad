/*
 * Turns lookup requests into result messages by way of a pending flag. A request sets the flag
 * with a deadline and hands the url to the resolver. OnDnsResult and CheckTimeout then compete to
 * clear it under mutex_, and the one that does sends the result. SendResult locks mutex_ itself,
 * so callers drop the lock first.
 */
#include "netsdk/dns/dns_plugin.h"

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/thread/plugin_addr.h"

namespace qivnet {
namespace {
constexpr char kSource[] = "dns_plugin.cc";
}  // namespace

DnsPlugin::DnsPlugin(std::unique_ptr<DnsInterface> resolver) : resolver_(std::move(resolver)) {
  SetPluginName(mutable_addr(), "DnsPlugin");
  if (!resolver_) resolver_ = std::make_unique<LocalDns>();
  resolver_->SetCallback(this);
}

// Members are destroyed in reverse order, which would take mutex_ and tag_ before resolver_ while
// the lookup thread may still be in OnDnsResult.
DnsPlugin::~DnsPlugin() { resolver_.reset(); }

void DnsPlugin::OnProcessMsg(Msg* msg) {
  if (!msg) return;
  if (msg->id == kMsgIdDnsGetIp) {
    OnRequest(msg);
  } else if (msg->id == kMsgIdDnsTimeoutCheck) {
    CheckTimeout();
  }
}

void DnsPlugin::OnTime() { CheckTimeout(); }

void DnsPlugin::OnRequest(Msg* msg) {
  auto* request = static_cast<DnsGetIpMsg*>(msg);
  int pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored even when the request proves busy: the busy answer takes its tag from here, and so
    // does the pending lookup's later answer.
    tag_ = request->tag;
    pending = pending_;
  }
  // The url carries the stream key: only its loggable form is written.
  NETSDK_LOG(kSource, kNetsdkLogInfo, request->tag.c_str(), "dns stat=%d, url=%s", pending,
             rtc::LoggableUrl(request->url).c_str());
  if (pending) {
    SendResult("", kDnsStatusBusy, "");
    return;
  }
  // Pending before the lookup starts: a resolver's thread can answer before GetIp returns.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = QivnetNowMillis() + request->timeout;
    pending_ = 1;
  }
  int ret = resolver_->GetIp(request->url);
  if (ret == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = 0;
    deadline_ = 0;
  }
  if (ret == kDnsErrThread) {
    SendResult(request->url, kDnsStatusFailed, "");
    return;
  }
  NETSDK_LOG(kSource, kNetsdkLogDebug, request->tag.c_str(), "GetIp error input");
  SendResult(request->url, kDnsStatusInvalid, "");
}

void DnsPlugin::CheckTimeout() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A deadline equal to now is not yet past: a request at 10000 with timeout 2000 times out from
    // 12001 on.
    if (!pending_ || deadline_ >= QivnetNowMillis()) return;
    pending_ = 0;
    deadline_ = 0;
  }
  SendResult("", kDnsStatusTimeout, "");
}

void DnsPlugin::OnDnsResult(const std::string& url, const std::string& ip, int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A lookup keeps running after its time-out, so a late answer lands here and is dropped.
    if (!pending_) {
      NETSDK_LOG(kSource, kNetsdkLogDebug, tag_.c_str(), "callback on Dns result skip");
      return;
    }
    pending_ = 0;
    deadline_ = 0;
  }
  SendResult(url, status, ip);
}

void DnsPlugin::SendResult(const std::string& url, int status, const std::string& ip) {
  auto* result = new DnsResultMsg();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result->tag = tag_;
  }
  result->url = url;
  result->status = status;
  result->ip = ip;
  SendMsg(result, true);
}

}  // namespace qivnet
