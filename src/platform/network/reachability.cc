#include "platform/network/reachability.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace platform {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<NetworkStatus>& Override() {
  static std::optional<NetworkStatus> status;
  return status;
}
// Running monitors, so the test control can wake them.
std::set<Reachability*>& Monitors() {
  static std::set<Reachability*> monitors;
  return monitors;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsCellularLink(const std::string& name) { return name.compare(0, 2, "ww") == 0; }

NetworkStatus StatusOfLinks(const std::vector<std::string>& links) {
  if (links.empty()) return NetworkStatus::kNotReachable;
  for (const std::string& link : links) {
    if (!IsCellularLink(link)) return NetworkStatus::kReachableViaWiFi;
  }
  return NetworkStatus::kReachableViaWWAN;
}

}  // namespace

void WakeMonitors();

NetworkStatus StatusFromRoutes(const std::string& ipv4_routes, const std::string& ipv6_routes) {
  std::vector<std::string> links;
  // IPv4: "Iface Destination Gateway Flags ..." after a header line; destination and mask 0
  // with the up flag (0x1) is a default route.
  std::istringstream v4(ipv4_routes);
  std::string line;
  std::getline(v4, line);
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
      continue;
    const unsigned long flag_bits = strtoul(flags.c_str(), nullptr, 16);
    if (destination == "00000000" && mask == "00000000" && (flag_bits & 1) && iface != "lo")
      links.push_back(iface);
  }
  // IPv6: destination, prefix length, source, source prefix, next hop, metric, refcnt, use,
  // flags, device; a default route has prefix length 0 and is not the unreachable kind.
  std::istringstream v6(ipv6_routes);
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, source_prefix, next_hop, metric, refcnt, use, flags,
        iface;
    if (!(fields >> destination >> prefix >> source >> source_prefix >> next_hop >> metric >>
          refcnt >> use >> flags >> iface))
      continue;
    const unsigned long flag_bits = strtoul(flags.c_str(), nullptr, 16);
    constexpr unsigned long kRouteUp = 0x1, kRouteReject = 0x200;
    if (destination == std::string(32, '0') && prefix == "00" && (flag_bits & kRouteUp) &&
        !(flag_bits & kRouteReject) && iface != "lo")
      links.push_back(iface);
  }
  return StatusOfLinks(links);
}

std::unique_ptr<Reachability> Reachability::ReachabilityForInternetConnection() {
  return std::unique_ptr<Reachability>(new Reachability());
}

Reachability::~Reachability() { StopNotifier(); }

NetworkStatus Reachability::CurrentReachabilityStatus() const {
  {
    std::lock_guard<std::mutex> hold(OverrideMutex());
    if (Override()) return *Override();
  }
  return StatusFromRoutes(ReadFile("/proc/net/route"), ReadFile("/proc/net/ipv6_route"));
}

bool Reachability::StartNotifier(ChangedCallback callback) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (thread_.joinable()) return true;
    stop_ = false;
    thread_ = std::thread([this, callback = std::move(callback)] { Run(callback); });
  }
  std::lock_guard<std::mutex> monitors(OverrideMutex());
  Monitors().insert(this);
  return true;
}

void Reachability::StopNotifier() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> monitors(OverrideMutex());
  Monitors().erase(this);
}

void Reachability::Run(ChangedCallback callback) {
  NetworkStatus last = CurrentReachabilityStatus();
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_) {
    wake_.wait_for(hold, std::chrono::milliseconds(kReachabilityPollMs),
                   [this] { return stop_ || wake_pending_; });
    wake_pending_ = false;
    if (stop_) break;
    hold.unlock();
    const NetworkStatus now = CurrentReachabilityStatus();
    if (now != last && callback) callback(now);
    last = now;
    hold.lock();
  }
}

// Called with the override mutex held; a monitor takes its own mutex only after releasing it.
void WakeMonitors() {
  for (Reachability* monitor : Monitors()) {
    std::lock_guard<std::mutex> hold(monitor->mutex_);
    monitor->wake_pending_ = true;
    monitor->wake_.notify_all();
  }
}

void SetReachabilityForTesting(NetworkStatus status) {
  std::lock_guard<std::mutex> hold(OverrideMutex());
  Override() = status;
  WakeMonitors();
}

void ClearReachabilityForTesting() {
  std::lock_guard<std::mutex> hold(OverrideMutex());
  Override().reset();
  WakeMonitors();
}

}  // namespace platform
