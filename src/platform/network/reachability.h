// Network reachability of the internet connection, the stand-in for the mobile OS's
// reachability facility. The status comes from the default routes (/proc/net/route and
// /proc/net/ipv6_route): no default route is not reachable; a default route through a
// wireless WAN link ("wwan*", "ww*" names) is cellular; any other (Wi-Fi or wired) counts as
// Wi-Fi, the local-network case. Users map the named states to their own numbers.
//
// Change notifications: StartNotifier starts a thread that re-reads the routes every
// kReachabilityPollMs and calls the callback, on that thread, when the status changes;
// StopNotifier (and the destructor) stops and joins it, so no callback runs afterwards.
#ifndef PLATFORM_NETWORK_REACHABILITY_H_
#define PLATFORM_NETWORK_REACHABILITY_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

enum class NetworkStatus { kNotReachable, kReachableViaWWAN, kReachableViaWiFi };

constexpr int kReachabilityPollMs = 2000;

// The status from the texts of /proc/net/route and /proc/net/ipv6_route.
NetworkStatus StatusFromRoutes(const std::string& ipv4_routes, const std::string& ipv6_routes);

class Reachability {
 public:
  using ChangedCallback = std::function<void(NetworkStatus)>;

  static std::unique_ptr<Reachability> ReachabilityForInternetConnection();
  ~Reachability();

  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  NetworkStatus CurrentReachabilityStatus() const;

  // True when the notifier runs afterwards; a second start changes nothing.
  bool StartNotifier(ChangedCallback callback);
  void StopNotifier();

 private:
  Reachability() = default;
  void Run(ChangedCallback callback);
  friend void WakeMonitors();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool wake_pending_ = false;
  std::thread thread_;
};

// Test control: while set, every monitor reports `status`, and running notifiers re-read at
// once. ClearReachabilityForTesting returns to the routes.
void SetReachabilityForTesting(NetworkStatus status);
void ClearReachabilityForTesting();

}  // namespace platform

#endif  // PLATFORM_NETWORK_REACHABILITY_H_
