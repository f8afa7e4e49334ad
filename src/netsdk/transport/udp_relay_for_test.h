// Test helper: a UDP relay on loopback. Learns the first two senders and forwards each datagram
// from one to the other (dropped while the other is unknown). It can drop a share of the
// datagrams it would forward, drawn from a seeded generator so a run repeats. Header-only so it
// stays out of the library.
#ifndef NETSDK_TRANSPORT_UDP_RELAY_FOR_TEST_H_
#define NETSDK_TRANSPORT_UDP_RELAY_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

namespace qivnet {

class UdpRelayForTest {
 public:
  // Drops `drop_percent` of the forwarded datagrams, both ways.
  explicit UdpRelayForTest(int drop_percent = 0, uint32_t seed = 1)
      : drop_percent_(drop_percent), random_(seed) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval timeout{0, 20000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelayForTest() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  UdpRelayForTest(const UdpRelayForTest&) = delete;
  UdpRelayForTest& operator=(const UdpRelayForTest&) = delete;

  int port() const { return port_; }
  int seen() const { return seen_; }
  int dropped() const { return dropped_; }
  // Waits up to five seconds until `count` datagrams have arrived.
  bool WaitSeen(int count) const {
    for (int i = 0; i < 5000 && seen_ < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen_ >= count;
  }

 private:
  void Run() {
    int peers[2] = {0, 0};
    while (!stop_) {
      uint8_t buf[2048];
      sockaddr_in from;
      socklen_t len = sizeof(from);
      ssize_t got = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0) continue;
      ++seen_;
      const int port = ntohs(from.sin_port);
      if (peers[0] == 0) peers[0] = port;
      if (peers[0] != port && peers[1] == 0) peers[1] = port;
      const int to = port == peers[0] ? peers[1] : peers[0];
      if (to == 0) continue;
      if (drop_percent_ > 0 && static_cast<int>(random_() % 100) < drop_percent_) {
        ++dropped_;
        continue;
      }
      sockaddr_in dst = from;
      dst.sin_port = htons(static_cast<uint16_t>(to));
      sendto(fd_, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
    }
  }

  const int drop_percent_;
  std::minstd_rand random_;  // relay thread only
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> seen_{0};
  std::atomic<int> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_UDP_RELAY_FOR_TEST_H_
