/*
 * Relays numbered UDP datagrams over loopback between a client socket and a peer socket, with the
 * shim in between, and checks what arrives against the shim's own counters. The impairment tests
 * set one direction, start the shim, push datagrams through it, wait for the counters and the
 * receiving socket to settle, and then compare the two. Receiving runs on a thread per endpoint,
 * so arrivals are read through locked accessors. Waiting is done by polling with a limit rather
 * than by fixed sleeps, so that a slow machine delays a test without failing it.
 */
#include "netsdk/link_shim/link_shim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qivnet {
namespace {

using Direction = LinkShim::Direction;
using std::chrono::steady_clock;

constexpr int kRunMs = 30000;  // every shim here stops by itself long before the test's time-out

// Polls about once a millisecond for up to five seconds. The condition is tried before the clock,
// so one that already holds succeeds without a sleep.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A UDP socket on 127.0.0.1 whose thread keeps the number and source port of every datagram
// that arrives: the pusher or the peer of a test.
class Endpoint {
 public:
  struct Arrival {
    uint32_t number = 0;
    int from_port = 0;
  };

  Endpoint() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, so several endpoints can coexist. getsockname has
    // to read the choice back, because bind does not write to the address.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    const int buffer_bytes = 1 << 20;  // the kernel caps it at its maximum
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    // Started last, because Run uses the bound socket straight away.
    thread_ = std::thread([this] { Run(); });
  }
  ~Endpoint() {
    // The flag comes before the join, since Run loops until it sees it, and the socket is closed
    // once the thread no longer uses it.
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  void Send(int to_port, uint32_t number, size_t size = 100) {
    // The number fills the first four bytes in host order, which is enough because sender and
    // receiver are the same process. A smaller size is raised to four so that the copy fits.
    std::vector<uint8_t> datagram(std::max(size, sizeof(number)));
    memcpy(datagram.data(), &number, sizeof(number));
    const sockaddr_in to = Loopback(static_cast<uint16_t>(to_port));
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  }
  // Returns a copy, so a caller can index it while the receiving thread goes on appending.
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_.size();
  }
  bool WaitFor(size_t count) {
    // The parameter hides the method of the same name, hence this->count(). More arrivals than
    // asked for also satisfy the wait.
    return WaitUntil([&] { return this->count() >= count; });
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  void Run() {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd readable{fd_, POLLIN, 0};
      // The 10 ms time-out bounds how long a quiet socket can keep the loop from looking at stop_.
      if (poll(&readable, 1, 10) <= 0) continue;
      sockaddr_in from;
      socklen_t length = sizeof(from);
      const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // Skips receive errors as well as datagrams too short to hold a number. The cast keeps the
      // comparison signed: as an unsigned value, -1 would be huge and pass.
      if (got < static_cast<ssize_t>(sizeof(uint32_t))) continue;
      Arrival arrival;
      memcpy(&arrival.number, buffer.data(), sizeof(arrival.number));
      arrival.from_port = ntohs(from.sin_port);
      std::lock_guard<std::mutex> lock(mu_);
      arrivals_.push_back(arrival);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

LinkShimConfig ConfigFor(const Endpoint& peer) {
  LinkShimConfig config;
  config.peer_port = peer.port();
  config.run_ms = kRunMs;
  return config;
}

// Sends numbered datagrams from `from` to the shim in batches, each once the shim has read the
// last and `to` has read what the shim forwarded, so no socket buffer overflows whatever the
// machine's load.
bool Feed(Endpoint& from, LinkShim& shim, Endpoint& to, uint32_t first, uint32_t count) {
  constexpr uint32_t kBatch = 50;
  // The counters run on across calls, so a later Feed measures from here: with 200 already
  // received, its first batch of 50 waits for 250.
  const uint64_t base = shim.Stats(Direction::kToPeer).received;
  for (uint32_t sent = 0; sent < count;) {
    for (uint32_t i = 0; i < kBatch && sent < count; ++i) from.Send(shim.port(), first + sent++);
    const bool caught_up = WaitUntil([&] {
      const LinkShimStats stats = shim.Stats(Direction::kToPeer);
      // Arrivals are compared with what was forwarded, not with what was sent, since lost and held
      // datagrams do not arrive. Feed can therefore return while the shim still holds some. Both
      // figures count from the start, so `to` must not have received anything from elsewhere.
      return stats.received >= base + sent && to.count() >= stats.forwarded;
    });
    if (!caught_up) return false;
  }
  return true;
}

// For use after the last send: Feed does not wait for held datagrams, and the tests compare exact
// totals afterwards.
bool WaitUntilEmpty(LinkShim& shim, Direction direction) {
  return WaitUntil([&] { return shim.Stats(direction).held == 0; });
}

TEST(LinkShimTest, RelaysBothWaysThroughOneSocketToTheLatestClient) {
  Endpoint peer;
  Endpoint client;
  LinkShim shim;
  ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);

  peer.Send(shim.port(), 1);  // no client yet: nowhere to go
  // The wait keeps the order fixed: if the client spoke up before this datagram was handled, the
  // shim could relay it and upset the arrival counts below.
  ASSERT_TRUE(WaitUntil([&] { return shim.unrouted() == 1; }));

  client.Send(shim.port(), 2);
  ASSERT_TRUE(peer.WaitFor(1));
  EXPECT_EQ(peer.arrivals()[0].number, 2u);
  // Peer and client both see shim.port() as the source, which shows that one socket serves both
  // directions.
  EXPECT_EQ(peer.arrivals()[0].from_port, shim.port());
  peer.Send(shim.port(), 3);
  ASSERT_TRUE(client.WaitFor(1));
  EXPECT_EQ(client.arrivals()[0].number, 3u);
  EXPECT_EQ(client.arrivals()[0].from_port, shim.port());

  // A client that reopens its socket takes the link over.
  Endpoint reopened;
  reopened.Send(shim.port(), 4);
  ASSERT_TRUE(peer.WaitFor(2));
  peer.Send(shim.port(), 5);
  ASSERT_TRUE(reopened.WaitFor(1));
  EXPECT_EQ(reopened.arrivals()[0].number, 5u);

  // Numbers 2 and 4 went to the peer, 3 and 5 came back. Number 1 had no destination and is not
  // counted as forwarded.
  EXPECT_EQ(shim.Stats(Direction::kToPeer).forwarded, 2u);
  EXPECT_EQ(shim.Stats(Direction::kToClient).forwarded, 2u);
  EXPECT_EQ(client.arrivals().size(), 1u);
}

TEST(LinkShimTest, RandomLossDropsItsShareOfTenThousandDatagrams) {
  Endpoint peer;
  Endpoint client;
  LinkShim shim(42);
  LinkShimSettings settings;
  settings.loss = 0.1;
  // Set before Start, so that the very first datagram already meets the loss.
  ASSERT_EQ(shim.Set(Direction::kToPeer, settings), kLinkShimOk);
  ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);

  ASSERT_TRUE(Feed(client, shim, peer, 0, 10000));
  // Even undelayed datagrams wait for the shim's next turn to leave.
  ASSERT_TRUE(WaitUntilEmpty(shim, Direction::kToPeer));
  const LinkShimStats stats = shim.Stats(Direction::kToPeer);
  EXPECT_EQ(stats.received, 10000u);
  // For independent draws the standard deviation is sqrt(10000 * 0.1 * 0.9) = 30 datagrams, so the
  // tolerance of 200 is more than six of them.
  EXPECT_NEAR(static_cast<double>(stats.lost) / 10000, 0.10, 0.02);
  EXPECT_EQ(stats.forwarded + stats.lost, 10000u);
  // The shim's counter can be ahead of the peer's receiving thread, so the arrivals need a wait of
  // their own.
  ASSERT_TRUE(peer.WaitFor(stats.forwarded));
  EXPECT_EQ(peer.arrivals().size(), stats.forwarded);
}

TEST(LinkShimTest, DelayAndJitterHoldEachDatagramInItsWindow) {
  Endpoint peer;
  Endpoint client;
  LinkShim shim(7);
  LinkShimSettings settings;
  settings.delay_ms = 50;
  settings.jitter_ms = 20;
  ASSERT_EQ(shim.Set(Direction::kToPeer, settings), kLinkShimOk);
  ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);

  ASSERT_TRUE(Feed(client, shim, peer, 0, 1000));
  ASSERT_TRUE(peer.WaitFor(1000));
  const LinkShimStats stats = shim.Stats(Direction::kToPeer);
  EXPECT_EQ(stats.forwarded, 1000u);
  // Times are the shim's own: a busy machine can make it late, never early.
  EXPECT_GE(stats.held_delay.min_ms, 30);
  // The window is 50 - 20 = 30 ms to 50 + 20 = 70 ms. The upper limit is checked on the drawn
  // delay, because lateness can stretch the time a datagram was really held.
  EXPECT_NEAR(stats.drawn_delay.median_ms, 50, 5);
  EXPECT_LE(stats.drawn_delay.max_ms, 70);
  EXPECT_LE(stats.held_delay.median_ms, stats.drawn_delay.median_ms + 25);

  // Counts neighbours whose numbers fall. A batch leaves the client back to back while the delays
  // spread over 40 ms, so a datagram with a short delay overtakes earlier ones.
  int out_of_order = 0;
  const std::vector<Endpoint::Arrival> arrivals = peer.arrivals();
  for (size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i].number < arrivals[i - 1].number) ++out_of_order;
  }
  EXPECT_GT(out_of_order, 0);
}

TEST(LinkShimTest, CapPassesAtMostItsRateInAnySecondAndDropsTheRestAtTheQueue) {
  Endpoint peer;
  Endpoint client;
  LinkShim shim;
  LinkShimSettings settings;
  settings.rate_bps = 1000000;
  settings.queue_ms = 500;  // the feed would have to stall half a second to starve the cap
  ASSERT_EQ(shim.Set(Direction::kToPeer, settings), kLinkShimOk);
  ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);

  // 3 Mbit/s in 1000-byte datagrams (375 a second) for 2.5 s, caught up after any stall.
  const auto start = steady_clock::now();
  // Paced by the clock instead of by Feed, whose waiting would tie the sending rate to the shim's
  // progress.
  uint32_t sent = 0;
  for (auto elapsed = steady_clock::duration(); elapsed < std::chrono::milliseconds(2500);
       elapsed = steady_clock::now() - start) {
    // The total due since the start, rounded down: after 10 ms, 10000 * 375 / 1000000 = 3. Because
    // it is a total, a late turn sends what earlier ones missed.
    const auto due =
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * 375 / 1000000;
    while (sent < due) client.Send(shim.port(), sent++, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitUntil([&] { return shim.Stats(Direction::kToPeer).received >= sent; }));
  ASSERT_TRUE(WaitUntilEmpty(shim, Direction::kToPeer));

  const LinkShimStats stats = shim.Stats(Direction::kToPeer);
  EXPECT_EQ(stats.received, stats.forwarded + stats.queue_dropped);
  // Roughly, of 937 datagrams sent the cap passes 125 a second for 2.5 s and the queue adds about
  // 62. That makes some 375 forwarded and 560 dropped, well above the required half of 375.
  EXPECT_GT(stats.queue_dropped, stats.forwarded / 2);
  ASSERT_GE(stats.seconds.size(), 2u);
  int64_t busiest = 0;
  // The allowance of 50000 bit/s is about six of these datagrams. The lower limit applies to the
  // busiest second alone, since seconds at either end may be only partly filled.
  for (const LinkShimSecond& second : stats.seconds) {
    EXPECT_LE(second.output_bps, 1050000);
    busiest = std::max(busiest, second.output_bps);
  }
  EXPECT_GE(busiest, 900000);
}

TEST(LinkShimTest, SettingsChangeWhileTrafficFlows) {
  Endpoint peer;
  Endpoint client;
  LinkShim shim;
  ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);

  // Another thread keeps changing the other direction and reading statistics meanwhile.
  std::atomic<bool> done{false};
  std::thread meddler([&] {
    LinkShimSettings settings;
    // Runs without a pause to overlap with Feed as much as possible. The delay cycles through 0 to
    // 19 ms and goes to the other direction, so the totals checked below depend on this thread's
    // settings alone.
    for (int i = 0; !done; ++i) {
      settings.delay_ms = i % 20;
      shim.Set(Direction::kToClient, settings);
      shim.Stats(Direction::kToPeer);
    }
  });

  ASSERT_TRUE(Feed(client, shim, peer, 0, 200));
  LinkShimSettings lose_all;
  lose_all.loss = 1;
  // Feed has seen the first 200 received, so they met the old settings; any still held are
  // expected to leave despite the new loss.
  ASSERT_EQ(shim.Set(Direction::kToPeer, lose_all), kLinkShimOk);
  LinkShimSettings too_long;
  too_long.delay_ms = 1001;
  // A refused Set must leave the settings in force untouched: the loss stays at 1, which the next
  // 200 datagrams confirm.
  EXPECT_EQ(shim.Set(Direction::kToPeer, too_long), kErrLinkShimDelayTooLong);
  ASSERT_TRUE(Feed(client, shim, peer, 200, 200));
  done = true;
  meddler.join();

  ASSERT_TRUE(WaitUntilEmpty(shim, Direction::kToPeer));
  const LinkShimStats stats = shim.Stats(Direction::kToPeer);
  EXPECT_EQ(stats.forwarded, 200u);
  EXPECT_EQ(stats.lost, 200u);
  ASSERT_TRUE(peer.WaitFor(200));
  for (const Endpoint::Arrival& arrival : peer.arrivals()) EXPECT_LT(arrival.number, 200u);
}

TEST(LinkShimTest, RefusesWhatItCannotRunAndRunsOnce) {
  struct Case {
    const char* name;
    std::function<void(LinkShimConfig&)> change;
    int code;
  };
  // Each entry spoils one field of a valid configuration, so the expected code stems from that
  // field. Even "localhost" is refused, although it normally resolves to loopback.
  const Case cases[] = {
      {"another host", [](auto& c) { c.peer_host = "10.0.0.1"; }, kErrLinkShimNotLoopback},
      {"a name", [](auto& c) { c.peer_host = "localhost"; }, kErrLinkShimNotLoopback},
      {"no peer port", [](auto& c) { c.peer_port = 0; }, kErrLinkShimInvalidSettings},
      {"no run time", [](auto& c) { c.run_ms = 0; }, kErrLinkShimBadRunTime},
      {"a run of days", [](auto& c) { c.run_ms = kLinkShimMaxRunMs + 1; }, kErrLinkShimBadRunTime},
  };
  Endpoint peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkShim shim;
    LinkShimConfig config = ConfigFor(peer);
    c.change(config);
    EXPECT_EQ(shim.Start(config), c.code);
    EXPECT_FALSE(shim.running());
    EXPECT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);  // a refusal leaves it startable
  }
  LinkShim shim;
  ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);
  EXPECT_EQ(shim.Start(ConfigFor(peer)), kErrLinkShimAlreadyStarted);
  shim.Stop();
  // Stopping does not make a shim startable again; another run takes a new object.
  EXPECT_EQ(shim.Start(ConfigFor(peer)), kErrLinkShimAlreadyStarted);
}

TEST(LinkShimTest, StopsAtItsRunTimeAndStopsCleanlyInAnyOrder) {
  Endpoint peer;
  {
    LinkShim shim;
    LinkShimConfig config = ConfigFor(peer);
    config.run_ms = 50;
    ASSERT_EQ(shim.Start(config), kLinkShimOk);
    ASSERT_TRUE(WaitUntil([&] { return !shim.running(); }));
    shim.Stop();
    shim.Stop();
  }
  {
    LinkShim shim;
    shim.Stop();  // before Start: nothing to stop
    ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);
    // Two threads stop the shim at once. Both calls must return, and the shim must no longer be
    // running after them.
    std::thread other([&] { shim.Stop(); });
    shim.Stop();
    other.join();
    EXPECT_FALSE(shim.running());
  }
  {
    Endpoint client;
    LinkShim shim;
    LinkShimSettings settings;
    settings.delay_ms = 500;  // still holding datagrams when it goes
    ASSERT_EQ(shim.Set(Direction::kToPeer, settings), kLinkShimOk);
    ASSERT_EQ(shim.Start(ConfigFor(peer)), kLinkShimOk);
    ASSERT_TRUE(Feed(client, shim, peer, 0, 10));
  }  // destroyed while running
  // Destruction discards the ten held datagrams instead of sending them early. The earlier blocks
  // sent this peer nothing, so it must have no arrivals at all.
  EXPECT_TRUE(peer.arrivals().empty());
}

}  // namespace
}  // namespace qivnet
