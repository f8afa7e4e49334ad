/*
 * Looks up a host name on a queue of its own and hands the result back to the thread that made the
 * resolver. Start gives the queue's task copies of what it needs, so the look-up itself never
 * touches the resolver; the functor posted to the origin thread reaches it through the Trampoline.
 * Clearing that pointer drops a stale result. Otherwise ResolveDone stores the result, signals it
 * and carries out a deferred Destroy.
 */
#include "common/rtcore/rtc_base/async_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "common/rtcore/rtc_base/thread.h"

namespace rtc {
namespace {

int ResolveHostname(const std::string& hostname, int family, std::vector<IPAddress>* out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  const int ret = getaddrinfo(hostname.c_str(), nullptr, &hints, &result);
  if (ret != 0) return ret;
  for (addrinfo* cursor = result; cursor != nullptr; cursor = cursor->ai_next) {
    if (family != AF_UNSPEC && cursor->ai_family != family) continue;
    IPAddress ip;
    if (IPFromAddrInfo(cursor, &ip)) out->push_back(ip);
  }
  freeaddrinfo(result);
  return 0;
}

}  // namespace

AsyncResolver::AsyncResolver() : origin_(Thread::Current()) {
  if (origin_ == nullptr) {
    RTC_LOG(kLogWarning) << "AsyncResolver made on a thread without a Thread; "
                            "its results cannot be delivered";
  }
}

AsyncResolver::~AsyncResolver() {
  // Cleared first, so a result already posted to the origin thread finds no resolver once this one
  // is gone.
  if (trampoline_) trampoline_->resolver = nullptr;
  task_queue_.reset();
  trampoline_.reset();
  SignalDone.disconnect_all();
}

void AsyncResolver::Start(const SocketAddress& addr) {
  // Waits for a running look-up of an earlier Start.
  task_queue_.reset();
  task_queue_ = std::make_unique<TaskQueue>("AsyncResolverQueue");
  addr_ = addr;
  // An earlier look-up's result is dropped: its trampoline would otherwise keep pointing at
  // this resolver after it is deleted.
  if (trampoline_) trampoline_->resolver = nullptr;
  trampoline_ = std::make_shared<Trampoline>(Trampoline{this});

  std::shared_ptr<Trampoline> trampoline = trampoline_;
  Thread* origin = origin_;
  const std::string hostname = addr.hostname();
  const int family = addr.ipaddr().family();
  task_queue_->PostTask([trampoline, origin, hostname, family] {
    std::vector<IPAddress> addresses;
    const int error = ResolveHostname(hostname, family, &addresses);
    if (origin == nullptr) return;
    origin->PostFunctor(
        Location("operator()", "nethelpers.cc:130"), [trampoline, error, addresses]() mutable {
          if (trampoline->resolver == nullptr) return;
          trampoline->resolver->ResolveDone(trampoline, error, std::move(addresses));
        });
  });
}

void AsyncResolver::ResolveDone(const std::shared_ptr<Trampoline>& from, int error,
                                std::vector<IPAddress> addresses) {
  error_ = error;
  addresses_ = std::move(addresses);
  // Destroy(false) came while the look-up was pending: nothing is signalled and the deferred
  // delete happens here.
  if (destroy_called_) {
    delete this;
    return;
  }
  SignalDone(this);
  // A handler may have called Destroy(false); trampoline_ is still set during the signal, so that
  // call only set the flag.
  if (destroy_called_) {
    delete this;
    return;
  }
  // A handler may have called Start again; its new trampoline must stay, or Destroy(false) would
  // take the resolver for idle.
  if (trampoline_ == from) trampoline_.reset();
}

bool AsyncResolver::GetResolvedAddress(int family, SocketAddress* addr) const {
  if (error_ != 0 || addresses_.empty()) return false;
  *addr = addr_;
  // By now *addr holds the address given to Start, so even a failed match overwrites the caller's
  // value.
  for (const IPAddress& ip : addresses_) {
    RTC_LOG(kLogInfo) << "GetResolvedAddress family " << family << " ipaddr " << ip.ToString();
    if (ip.family() == family) {
      addr->SetResolvedIP(ip);
      return true;
    }
  }
  return false;
}

void AsyncResolver::Destroy(bool wait) {
  if (!wait && trampoline_) {
    destroy_called_ = true;
    return;
  }
  delete this;
}

}  // namespace rtc
