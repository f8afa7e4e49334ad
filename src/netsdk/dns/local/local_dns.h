// Host-name lookup for the DNS plugin. LocalDns takes the host out of a stream URL and resolves
// it (IPv4) on a detached thread of its own; the answer comes back through DnsCallback on that
// thread. A lookup context shared by the resolver and the thread carries the callback: the
// resolver clears it when it starts a newer lookup or is destroyed, so an abandoned lookup
// never answers.
#ifndef NETSDK_DNS_LOCAL_LOCAL_DNS_H_
#define NETSDK_DNS_LOCAL_LOCAL_DNS_H_

#include <string>

namespace qivnet {

class DnsCallback {
 public:
  virtual ~DnsCallback() = default;
  // Status 0 resolved (ip is dotted IPv4 text), 3 lookup failed.
  virtual void OnDnsResult(const std::string& url, const std::string& ip, int status) = 0;
};

constexpr int kDnsStatusResolved = 0;
constexpr int kDnsStatusTimeout = 1;
constexpr int kDnsStatusInvalid = 2;
constexpr int kDnsStatusFailed = 3;
constexpr int kDnsStatusBusy = 4;

// A lookup that could not get its thread.
constexpr int kDnsErrThread = -2;

class DnsInterface {
 public:
  virtual ~DnsInterface() = default;
  // Only validates: -1 for a url under 8 characters or without a callback, else 0.
  virtual int GetIp(const std::string& url);
  void SetCallback(DnsCallback* callback) { callback_ = callback; }

 protected:
  DnsCallback* callback_ = nullptr;  // not owned
};

// The host of `url`: after "://" when present, up to the first ":" before any "/", else to the
// first "/", else to the end; at most 1023 characters.
std::string ExtractDnsHost(const std::string& url);

struct DnsContext;

class LocalDns : public DnsInterface {
 public:
  LocalDns() = default;
  ~LocalDns() override;
  LocalDns(const LocalDns&) = delete;
  LocalDns& operator=(const LocalDns&) = delete;

  // Starts a lookup of the url's host: 0, -1 when the url is refused, kDnsErrThread when no
  // thread could be started. A previous lookup's answer is dropped.
  int GetIp(const std::string& url) override;

 private:
  DnsContext* context_ = nullptr;
};

}  // namespace qivnet

#endif  // NETSDK_DNS_LOCAL_LOCAL_DNS_H_
