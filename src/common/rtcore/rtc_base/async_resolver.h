// Resolves the host name of a SocketAddress without blocking the calling thread: getaddrinfo
// runs on a private task queue "AsyncResolverQueue" and the result is posted back to the
// Thread that created the resolver, which stores it and fires SignalDone. A shared trampoline
// lets a result that arrives after the resolver is gone be dropped safely.
//
// The resolver must be made on a thread with a Thread whose loop runs (results only arrive
// there); it is heap-allocated and ends through Destroy. All calls and the signal happen on
// that thread.
#ifndef COMMON_RTCORE_RTC_BASE_ASYNC_RESOLVER_H_
#define COMMON_RTCORE_RTC_BASE_ASYNC_RESOLVER_H_

#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/ip_address.h"
#include "common/rtcore/rtc_base/sigslot.h"
#include "common/rtcore/rtc_base/socket_address.h"

namespace rtc {

class TaskQueue;
class Thread;

class AsyncResolverInterface {
 public:
  AsyncResolverInterface() = default;
  virtual ~AsyncResolverInterface() = default;

  virtual void Start(const SocketAddress& addr) = 0;
  // The stored address with the first resolved IP of `family`; false on error or no match.
  virtual bool GetResolvedAddress(int family, SocketAddress* addr) const = 0;
  // -1 before a result, then 0 or the getaddrinfo code.
  virtual int GetError() const = 0;
  // With `wait` the resolver is deleted at once; without, a pending one deletes itself when
  // its result arrives.
  virtual void Destroy(bool wait) = 0;

  sigslot::signal1<AsyncResolverInterface*> SignalDone;
};

class AsyncResolver : public AsyncResolverInterface {
 public:
  AsyncResolver();

  void Start(const SocketAddress& addr) override;
  bool GetResolvedAddress(int family, SocketAddress* addr) const override;
  int GetError() const override { return error_; }
  void Destroy(bool wait) override;

  const std::vector<IPAddress>& addresses() const { return addresses_; }

  struct Trampoline {
    AsyncResolver* resolver;
  };

  // Use Destroy: a resolver whose Destroy(false) came while pending deletes itself.
  ~AsyncResolver() override;

 private:
  friend struct ResolveResult;
  void ResolveDone(const std::shared_ptr<Trampoline>& from, int error,
                   std::vector<IPAddress> addresses);

  std::shared_ptr<Trampoline> trampoline_;
  Thread* const origin_;
  bool destroy_called_ = false;
  std::unique_ptr<TaskQueue> task_queue_;
  SocketAddress addr_;
  std::vector<IPAddress> addresses_;
  int error_ = -1;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_ASYNC_RESOLVER_H_
