// Resolves the host of a stream URL for the network engine. A synchronous plugin: a lookup
// request (DnsGetIpMsg) is handled on the poster's thread, the lookup runs on the resolver's
// own thread, and the answer goes to the event address as a DnsResultMsg. One lookup at a
// time: a request while one is pending is answered "busy" at once. A pending lookup past its
// deadline is answered "timed out" when OnTime runs or a time-out check message arrives.
#ifndef NETSDK_DNS_DNS_PLUGIN_H_
#define NETSDK_DNS_DNS_PLUGIN_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "netsdk/common/thread/plugin.h"
#include "netsdk/dns/local/local_dns.h"

namespace qivnet {

class DnsPlugin : public Plugin, public DnsCallback {
 public:
  // Uses `resolver` when given (tests), a LocalDns otherwise.
  explicit DnsPlugin(std::unique_ptr<DnsInterface> resolver = nullptr);
  // Deletes the resolver first, so a lookup still running never calls back.
  ~DnsPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;
  // From the lookup thread.
  void OnDnsResult(const std::string& url, const std::string& ip, int status) override;

 private:
  void OnRequest(Msg* msg);
  void CheckTimeout();
  void SendResult(const std::string& url, int status, const std::string& ip);

  std::unique_ptr<DnsInterface> resolver_;
  int64_t deadline_ = 0;
  std::mutex mutex_;
  int pending_ = 0;
  std::string tag_;  // guarded by mutex_: the lookup thread reads it for its answer
};

}  // namespace qivnet

#endif  // NETSDK_DNS_DNS_PLUGIN_H_
