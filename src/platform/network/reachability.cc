#include "platform/network/reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/system/owner_check.h"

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

std::atomic<int> g_poll_interval_ms{0};

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The calling thread's view first: /proc/net follows the process's main thread, which may sit
// in another network namespace.
std::string ReadRoutes(const char* name) {
  std::string text = ReadFile((std::string("/proc/thread-self/net/") + name).c_str());
  if (text.empty()) text = ReadFile((std::string("/proc/net/") + name).c_str());
  return text;
}

// A socket that receives the kernel's link and route announcements of the calling thread's
// namespace; -1 when the kernel refuses one (the poll then serves alone).
int OpenRouteAnnouncements() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Empties a non-blocking descriptor; the messages themselves do not matter, only that
// something changed.
void Drain(int fd) {
  char buffer[8192];
  while (read(fd, buffer, sizeof(buffer)) > 0) {
  }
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
  return StatusFromRoutes(ReadRoutes("route"), ReadRoutes("ipv6_route"));
}

bool Reachability::StartNotifier(ChangedCallback callback) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (thread_.joinable()) return true;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    stop_ = false;
    // The first reading is taken here, so every change after the start is reported.
    const NetworkStatus initial = CurrentReachabilityStatus();
    thread_ =
        std::thread([this, initial, callback = std::move(callback)] { Run(initial, callback); });
  }
  std::lock_guard<std::mutex> monitors(OverrideMutex());
  Monitors().insert(this);
  return true;
}

void Reachability::StopNotifier() {
  {
    // Out of the set first, so the test control never writes to a closed descriptor.
    std::lock_guard<std::mutex> monitors(OverrideMutex());
    Monitors().erase(this);
  }
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  Wake();
  // A stop from the status callback would join the notifier thread from itself.
  PLATFORM_DCHECK_OFF(thread);
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> hold(mutex_);
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void Reachability::Wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0) {
    // The counter is far from full; a failed write leaves the poll to catch up.
  }
}

void Reachability::Run(NetworkStatus last, ChangedCallback callback) {
  // Opened on this thread, so it follows the namespace the notifier was started in.
  const int announcements = OpenRouteAnnouncements();
  const int interval_ms = g_poll_interval_ms > 0 ? g_poll_interval_ms.load() : kReachabilityPollMs;
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {announcements, POLLIN, 0}};
    const int ready = poll(fds, announcements >= 0 ? 2 : 1, interval_ms);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stop_) break;
    }
    if (ready < 0 && errno != EINTR) continue;
    Drain(wake_fd_);
    if (announcements >= 0) Drain(announcements);
    const NetworkStatus now = CurrentReachabilityStatus();
    if (now != last && callback) callback(now);
    last = now;
  }
  if (announcements >= 0) close(announcements);
}

// Called with the override mutex held, which keeps every listed monitor's descriptor open.
void WakeMonitors() {
  for (Reachability* monitor : Monitors()) monitor->Wake();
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

void SetReachabilityPollIntervalForTesting(int interval_ms) { g_poll_interval_ms = interval_ms; }

}  // namespace platform
