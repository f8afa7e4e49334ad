/*
 * Relays UDP datagrams on one background thread, passing each through the loss, cap and delay
 * model of its direction. Start binds the socket and launches Run, whose turns read waiting
 * datagrams, offer them to the paths, send what is due and sleep until there is more to do. Set
 * and Stats reach the same paths from other threads, so mu_ covers each use of them, while
 * lifecycle_mu_ orders Start against Stop. started_ is not cleared again, so one object relays
 * once.
 */
#include "netsdk/link_shim/link_shim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace qivnet {
namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
constexpr int64_t kMaxWaitUs = 5000;  // Stop, new settings and the run's end are seen this soon
constexpr int kReadsPerTurn = 256;    // so a flood still lets held datagrams leave on time
constexpr size_t kMaxDatagram = 65536;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The socket does not block, so a full send buffer shows up here as false. The path then counts a
// send error and does not retry.
bool SendTo(int fd, const sockaddr_in& to, const uint8_t* data, size_t size) {
  const ssize_t sent =
      sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  return sent == static_cast<ssize_t>(size);
}

}  // namespace

// The XOR with a nonzero constant gives the second path a different seed, so the two directions do
// not lose and delay in step.
LinkShim::LinkShim(uint32_t seed) : paths_{LinkShimPath(seed), LinkShimPath(seed ^ 0x9e3779b9u)} {}

LinkShim::~LinkShim() { Stop(); }

int LinkShim::Start(const LinkShimConfig& config) {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (started_) return kErrLinkShimAlreadyStarted;
  // An exact text comparison: "localhost" is refused too, since no name is resolved.
  if (config.peer_host != kLoopbackHost) return kErrLinkShimNotLoopback;
  if (config.peer_port <= 0 || config.peer_port > 65535 || config.listen_port < 0 ||
      config.listen_port > 65535) {
    return kErrLinkShimInvalidSettings;
  }
  if (config.run_ms <= 0 || config.run_ms > kLinkShimMaxRunMs) return kErrLinkShimBadRunTime;

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrLinkShimSocket;
  sockaddr_in address = Loopback(static_cast<uint16_t>(config.listen_port));
  socklen_t length = sizeof(address);
  // getsockname reads back the port the kernel chose when listen_port is 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return kErrLinkShimSocket;
  }
  // Run reads fd_ and peer_port_ without a lock, so both must be set before the thread is created.
  fd_ = fd;
  peer_port_ = static_cast<uint16_t>(config.peer_port);
  port_ = ntohs(address.sin_port);
  started_ = true;
  running_ = true;
  const int64_t stop_us = NowUs() + int64_t{config.run_ms} * 1000;
  thread_ = std::thread([this, stop_us] { Run(stop_us); });
  return kLinkShimOk;
}

// Before Start this changes nothing, so a later Start still works. After the run time has ended it
// is still needed to join the thread and close the socket.
void LinkShim::Stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (!started_) return;
  stop_ = true;
  // Join before close, or the loop could use a descriptor number that has been given to something
  // else. Nothing wakes ppoll, so the join may wait out a sleep of up to kMaxWaitUs.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  running_ = false;
}

int LinkShim::Set(Direction direction, const LinkShimSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  // The clock is read with the lock held, here and in Run, so a path sees times that do not go
  // backwards.
  return path(direction).Configure(settings, NowUs());
}

LinkShimStats LinkShim::Stats(Direction direction) const {
  std::lock_guard<std::mutex> lock(mu_);
  return paths_[static_cast<int>(direction)].Stats();
}

void LinkShim::Run(int64_t stop_us) {
  const sockaddr_in peer = Loopback(peer_port_);
  sockaddr_in client = Loopback(0);
  bool have_client = false;
  std::vector<uint8_t> buffer(kMaxDatagram);
  const LinkShimPath::SendFn to_peer = [&](const uint8_t* data, size_t size) {
    return SendTo(fd_, peer, data, size);
  };
  // Captures client by reference, so datagrams already held go to the latest client, not the one
  // known when they arrived.
  const LinkShimPath::SendFn to_client = [&](const uint8_t* data, size_t size) {
    return SendTo(fd_, client, data, size);
  };

  while (!stop_) {
    if (NowUs() >= stop_us) break;
    for (int i = 0; i < kReadsPerTurn; ++i) {
      sockaddr_in from;
      socklen_t length = sizeof(from);
      const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // Only a negative result ends the reads; an empty datagram gives 0 and is relayed like the
      // others.
      if (got < 0) break;  // drained (or a transient error: the next turn reads again)
      const bool from_peer =
          from.sin_addr.s_addr == peer.sin_addr.s_addr && from.sin_port == peer.sin_port;
      if (from_peer && !have_client) {
        ++unrouted_;
        continue;
      }
      if (!from_peer) {
        client = from;
        have_client = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      path(from_peer ? Direction::kToClient : Direction::kToPeer)
          .Offer(buffer.data(), static_cast<size_t>(got), NowUs());
    }

    int64_t next_us;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const int64_t now_us = NowUs();
      next_us = std::min(path(Direction::kToPeer).Release(now_us, to_peer),
                         path(Direction::kToClient).Release(now_us, to_client));
    }
    // A due time already past gives 0, so the loop turns at once. With 12 ms to go it sleeps 5 ms
    // and looks again; with 300 us it sleeps 300000 ns, finer than poll's whole milliseconds.
    const int64_t wait_us =
        std::clamp<int64_t>(std::min(next_us, stop_us) - NowUs(), 0, kMaxWaitUs);
    pollfd readable{fd_, POLLIN, 0};
    const timespec timeout{0, static_cast<long>(wait_us * 1000)};
    ppoll(&readable, 1, &timeout, nullptr);
  }
  running_ = false;
}

}  // namespace qivnet
