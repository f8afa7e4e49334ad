// Network reachability of the internet connection, the stand-in for the mobile OS's
// reachability facility. The status comes from the default routes (/proc/net/route and
// /proc/net/ipv6_route): no default route is not reachable; a default route through a
// wireless WAN link ("wwan*", "ww*" names) is cellular; any other (Wi-Fi or wired) counts as
// Wi-Fi, the local-network case. Users map the named states to their own numbers.
//
// The routes are those of the calling thread's network namespace (/proc/thread-self/net), so a
// monitor started on a thread inside another namespace watches that one.
//
// Change notifications: StartNotifier starts a thread that re-reads the routes when the kernel
// announces a link or route change (a NETLINK_ROUTE socket joined to the link and route
// groups) and, as a fall-back, every kReachabilityPollMs, and calls the callback, on that
// thread, when the status changes; StopNotifier (and the destructor) stops and joins it, so no
// callback runs afterwards.
#ifndef PLATFORM_NETWORK_REACHABILITY_H_
#define PLATFORM_NETWORK_REACHABILITY_H_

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
  void Run(NetworkStatus last, ChangedCallback callback);
  void Wake();
  friend void WakeMonitors();

  std::mutex mutex_;
  bool stop_ = false;
  int wake_fd_ = -1;  // eventfd: stop and test-control wake-ups
  std::thread thread_;
};

// Test control: while set, every monitor reports `status`, and running notifiers re-read at
// once. ClearReachabilityForTesting returns to the routes.
void SetReachabilityForTesting(NetworkStatus status);
void ClearReachabilityForTesting();
// Test control: the fall-back poll interval of notifiers started afterwards (0 restores
// kReachabilityPollMs), so a test can show that a change arrives through the kernel's
// announcement alone.
void SetReachabilityPollIntervalForTesting(int interval_ms);

}  // namespace platform

#endif  // PLATFORM_NETWORK_REACHABILITY_H_
