/*
 * Checks the network clock from the bottom up: time arithmetic, single associations fed with
 * made-up replies, the corrected-time facade on a fake source, and the whole clock against a
 * server on the loopback address. MakeReply serves both the association tests and
 * LoopbackNtpServer, so a reply is always built from the bytes of a real query and echoes its
 * transmit time. Scheduling and facade tests pass in their own times and need no waiting. Tests of
 * the full clock depend on its worker thread and therefore use WaitFor before they look at
 * results.
 */
#include "api/network_clock/network_clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/network_clock/net_association.h"
#include "api/network_clock/ntp_net_work_time.h"
#include "api/network_clock/ntp_time_functions.h"

namespace {

// Most significant byte first, as NTP fields are sent: 0x12345678 becomes 12 34 56 78. The packet
// must already reach to at + 4.
void PutBe32(std::vector<uint8_t>* packet, size_t at, uint32_t value) {
  (*packet)[at] = static_cast<uint8_t>(value >> 24);
  (*packet)[at + 1] = static_cast<uint8_t>(value >> 16);
  (*packet)[at + 2] = static_cast<uint8_t>(value >> 8);
  (*packet)[at + 3] = static_cast<uint8_t>(value);
}

// Fills eight bytes, whole seconds and then the fraction.
void PutNtp(std::vector<uint8_t>* packet, size_t at, const ntpTime& time) {
  PutBe32(packet, at, time.seconds());
  PutBe32(packet, at + 4, time.fractions());
}

// Goes through a double, which for present-day NTP seconds resolves about half a microsecond, far
// finer than the tolerances used here. Taking the floor keeps the fraction between 0 and 1 for
// negative shifts too: 9.25 shifted by -0.5 is 8.75, stored as 8 and three quarters of a second.
ntpTime Shifted(const ntpTime& time, double seconds) {
  const double value = ntpSeconds(time) + seconds;
  const double whole = std::floor(value);
  // Through a 64-bit integer: seconds past the era wrap as the wire field does.
  return ntpTime(static_cast<uint32_t>(static_cast<int64_t>(whole)),
                 static_cast<uint32_t>((value - whole) * rtcore::kMagicNtpFractionalUnit));
}

// The defaults make a reply that passes the quality tests, so a test names just what it changes.
// The tests also fill this by position, as in {4, 2, 10.0, 10.0, 0.5}; reordering the fields would
// silently change those cases.
struct Reply {
  int mode = 4;
  int stratum = 2;
  double dispersion_ms = 10.0;
  // A negative age puts the reference time after the transmit time.
  double reference_age_s = 10.0;
  double server_offset_s = 0.0;  // server minus local
  // A negative hold makes the server appear to send before it received.
  double hold_s = 0.0;           // transmit minus receive time
  bool zero_receive = false;
  bool zero_transmit = false;
  bool zero_reference = false;
};

// A server's answer to `query` (as sent by createPacket), made at the local time `now`.
std::vector<uint8_t> MakeReply(const std::vector<uint8_t>& query, const Reply& reply,
                               const ntpTime& now) {
  // Fields not written below stay zero.
  std::vector<uint8_t> packet(kNtpPacketSize, 0);
  // With mode 4 this is 0x24: version 4 in the middle three bits, the mode in the lowest three.
  packet[0] = static_cast<uint8_t>((4 << 3) | reply.mode);
  packet[1] = static_cast<uint8_t>(reply.stratum);
  // The field holds seconds in units of 1/65536. 100 ms is 6553.6 units and is rounded up to 6554,
  // which reads back as 100.006 ms; cutting it to 6553 would give 99.99 ms and put the rejected
  // case below 100 ms.
  PutBe32(&packet, 8, static_cast<uint32_t>(std::ceil(reply.dispersion_ms * 65536.0 / 1000.0)));
  // The reference, receive and transmit times are on the server's clock. The originate time is
  // copied byte for byte from the query, because decodePacket accepts nothing but an exact echo.
  const ntpTime server_now = Shifted(now, reply.server_offset_s);
  PutNtp(&packet, 16,
         reply.zero_reference ? ntpTime() : Shifted(server_now, -reply.reference_age_s));
  std::copy(query.begin() + 40, query.end(), packet.begin() + 24);  // originate = T1
  PutNtp(&packet, 32, reply.zero_receive ? ntpTime() : Shifted(server_now, -reply.hold_s));
  PutNtp(&packet, 40, reply.zero_transmit ? ntpTime() : server_now);
  return packet;
}

TEST(NtpTimeFunctionsTest, ConvertsAndSubtractsWithBorrow) {
  // Half a second is half of the 32-bit fraction range, 0x80000000; 2208988800 is the number of
  // seconds from 1900 to 1970.
  const ntpTime t = unix2ntp(timeval{1000, 500000});
  EXPECT_EQ(t.seconds(), 1000u + 2208988800u);
  EXPECT_EQ(t.fractions(), 0x80000000u);
  EXPECT_DOUBLE_EQ(ntpSeconds(t), 1000.0 + 2208988800.0 + 0.5);
  // 10.75 - 9.5 borrows nothing; 10.25 - 9.75 borrows one second.
  EXPECT_DOUBLE_EQ(ntpDiffSeconds(ntpTime(9, 0x80000000u), ntpTime(10, 0xC0000000u)), 1.25);
  EXPECT_DOUBLE_EQ(ntpDiffSeconds(ntpTime(9, 0xC0000000u), ntpTime(10, 0x40000000u)), 0.5);
  // The result is the second argument minus the first, so an earlier second argument gives a
  // negative value.
  EXPECT_DOUBLE_EQ(ntpDiffSeconds(ntpTime(10, 0), ntpTime(9, 0)), -1.0);
  // Across the 2036 wrap of the whole seconds the difference stays small.
  EXPECT_DOUBLE_EQ(ntpDiffSeconds(ntpTime(0xFFFFFFFFu, 0), ntpTime(1, 0)), 2.0);
}

TEST(NetAssociationTest, QueryIsAVersion4ClientPacketCarryingT1) {
  NetAssociation association("127.0.0.1", 9);
  const ntpTime before = ntp_time_now();
  const std::vector<uint8_t> packet = association.createPacket();
  ASSERT_EQ(packet.size(), 48u);
  // The first byte, 0x23, is 4 << 3 | 3: version 4 with the client mode 3.
  const std::vector<uint8_t> head = {0x23, 0, 4, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 12), head);
  EXPECT_TRUE(std::all_of(packet.begin() + 12, packet.begin() + 40, [](uint8_t b) { return !b; }));
  // T1 sits in bytes 40 to 47, the place MakeReply copies it from.
  const ntpTime t1(
      (uint32_t{packet[40]} << 24) | (packet[41] << 16) | (packet[42] << 8) | packet[43],
      (uint32_t{packet[44]} << 24) | (packet[45] << 16) | (packet[46] << 8) | packet[47]);
  // T1 was taken after `before`, so the difference cannot be negative, and a second is ample for
  // building a packet.
  EXPECT_GE(ntpDiffSeconds(before, t1), 0.0);
  EXPECT_LT(ntpDiffSeconds(before, t1), 1.0);
}

// A rejected reply is not an ignored one: decodePacket still returns true, and the bad sample must
// be reported so that it counts in the ring. Each case gets a new association, so no earlier
// sample affects the outcome.
TEST(NetAssociationTest, AcceptsOnlyRepliesThatPassTheQualityTests) {
  struct Case {
    const char* name;
    Reply reply;
    bool accepted;
  };
  const Case cases[] = {
      {"server, stratum 2, 99 ms, 10 s old", {4, 2, 99.0, 10.0, 0.5}, true},
      {"dispersion 100 ms", {4, 2, 100.0, 10.0, 0.5}, false},
      {"stratum 0", {4, 0, 10.0, 10.0, 0.5}, false},
      {"reference 3600 s old", {4, 2, 10.0, 3600.0, 0.5}, false},
      {"mode 3", {3, 2, 10.0, 10.0, 0.5}, false},
      // A clock set years wrong is what the offset is for.
      {"server nine years ahead", {4, 2, 10.0, 10.0, 2.9e8}, true},
      {"all stamps zero", {4, 2, 10.0, 10.0, 0.5, 0.0, true, true, true}, false},
      {"receive time zero", {4, 2, 10.0, 10.0, 0.5, 0.0, true, false, false}, false},
      {"transmit time zero", {4, 2, 10.0, 10.0, 0.5, 0.0, false, true, false}, false},
      {"reference after transmit", {4, 2, 10.0, -5.0, 0.5}, false},
      {"transmitted before received", {4, 2, 10.0, 10.0, 0.5, -0.2}, false},
      {"held longer than the exchange", {4, 2, 10.0, 10.0, 0.5, 5.0}, false},
  };
  for (const Case& c : cases) {
    NetAssociation association("127.0.0.1", 9);
    const std::vector<uint8_t> query = association.createPacket();
    // The reply is stamped with this same t4, so the exchange lasts only the instant since
    // createPacket. That keeps the offset error tiny, and makes a claimed hold of 5 s longer than
    // the whole exchange.
    const ntpTime t4 = ntp_time_now();
    ASSERT_TRUE(association.decodePacket(MakeReply(query, c.reply, t4).data(), 48, t4)) << c.name;
    association.reportFromDelegate();
    EXPECT_EQ(association.active(), c.accepted) << c.name;
    if (c.accepted) {
      // Local minus server.
      EXPECT_NEAR(association.offset(), -c.reply.server_offset_s, 0.01) << c.name;
      EXPECT_TRUE(association.trusty()) << c.name;  // one good sample, seven empty slots
    } else {
      EXPECT_EQ(association.offset(), 0.0) << c.name;  // a rejected sample, nothing good
      EXPECT_FALSE(association.trusty()) << c.name;
    }
  }
}

TEST(NetAssociationTest, IgnoresRepliesToOtherQueriesAndShortDatagrams) {
  NetAssociation association("127.0.0.1", 9);
  const std::vector<uint8_t> query = association.createPacket();
  const ntpTime t4 = ntp_time_now();
  std::vector<uint8_t> reply = MakeReply(query, Reply{}, t4);
  // Byte 31 is the last of the originate time, so the echo is off by the smallest possible step.
  reply[31] ^= 1;  // originate fraction differs from T1
  EXPECT_FALSE(association.decodePacket(reply.data(), reply.size(), t4));
  EXPECT_FALSE(association.active());
  EXPECT_EQ(association.stratum(), 2);  // the header fields are kept all the same
  reply = MakeReply(query, Reply{4, 2, 10.0, 10.0, 0.5}, t4);
  // One byte short of a packet. The refusal leaves the query open, as the full reply is accepted
  // right after.
  EXPECT_FALSE(association.decodePacket(reply.data(), 47, t4));
  EXPECT_TRUE(association.decodePacket(reply.data(), reply.size(), t4));
  association.reportFromDelegate();
  EXPECT_NEAR(association.offset(), -0.5, 0.01);
  // The same answer again, a second later: taken, it would be a sample half a second off.
  EXPECT_FALSE(association.decodePacket(reply.data(), reply.size(), Shifted(t4, 1.0)));
}

TEST(NetAssociationTest, FourRejectedSamplesMakeTheServerUntrusted) {
  NetAssociation association("127.0.0.1", 9);
  // Each answer needs a query of its own, since a second reply to the same one would be ignored.
  // The lambda returns nothing because ASSERT_TRUE needs a void function; a failure leaves the
  // lambda only.
  auto answer = [&association](const Reply& reply) {
    const std::vector<uint8_t> query = association.createPacket();
    const ntpTime t4 = ntp_time_now();
    ASSERT_TRUE(association.decodePacket(MakeReply(query, reply, t4).data(), 48, t4));
    association.reportFromDelegate();
  };
  answer(Reply{4, 2, 10.0, 10.0, 0.5});
  EXPECT_TRUE(association.trusty());
  Reply bad;
  bad.stratum = 0;
  for (int i = 0; i < 3; ++i) answer(bad);
  EXPECT_TRUE(association.trusty());  // 1 good + 4 empty still counts
  // Now 1 good and 3 empty slots face 4 rejected ones. Five good or empty slots were enough for
  // trust, four are not.
  answer(bad);
  EXPECT_FALSE(association.trusty());
  // Losing trust does not disturb the offset: the infinite samples stay out of the mean.
  EXPECT_NEAR(association.offset(), -0.5, 0.01);  // the good sample's mean
}

TEST(NetAssociationTest, PollsFasterUntilALowStratumServerAnswers) {
  NetAssociation association("127.0.0.1", 9);
  const int64_t start = 1000000000;
  auto expect_delay = [&](int64_t from, double low_s, double high_s, const char* what) {
    const int64_t delay = association.next_query_us() - from;
    EXPECT_GE(delay, static_cast<int64_t>(low_s * 1e6)) << what;
    EXPECT_LE(delay, static_cast<int64_t>(high_s * 1e6)) << what;
  };
  association.enable(start);
  expect_delay(start, 1.5, 2.5, "first query of a new association");
  association.queryTimeServer(start + 2000000);
  expect_delay(start + 2000000, 3.0, 5.0, "before a low-stratum answer");
  // This records a new T1 in place of the one queryTimeServer sent, so the reply has to echo this
  // packet.
  const std::vector<uint8_t> query = association.createPacket();
  const ntpTime t4 = ntp_time_now();
  Reply stratum1;
  stratum1.stratum = 1;
  ASSERT_TRUE(association.decodePacket(MakeReply(query, stratum1, t4).data(), 48, t4));
  association.reportFromDelegate();
  // The raised interval shows when the next query is scheduled, not at the moment of the report.
  association.queryTimeServer(start + 5000000);
  expect_delay(start + 5000000, 6.0, 10.0, "after a stratum 1 answer");
  association.snooze();
  EXPECT_EQ(association.next_query_us(), kNeverUs);
  EXPECT_FALSE(association.active());
  // The first query after a re-enable still uses the raised interval of 8 s; the query after that
  // falls back to 4 s until another low-stratum answer arrives.
  association.enable(start + 9000000);
  expect_delay(start + 9000000, 6.0, 10.0, "re-enabled after a stratum 1 answer");
  association.queryTimeServer(start + 20000000);
  expect_delay(start + 20000000, 3.0, 5.0, "re-enabled, until the next answer");
}

// A source whose figures the test sets.
class FakeSource : public NetworkTimeSource {
 public:
  double networkOffset() override { return offset; }
  double networkMaxDiff() override { return max_diff; }
  // Counts the calls, which lets a test see exactly when the facade stops the associations.
  void finishAssociations() override { ++finished; }
  double offset = 0.0;
  double max_diff = 0.0;
  int finished = 0;
};

TEST(NtpNetWorkTimeTest, AcceptsBetterOffsetsEveryTenSecondsAndFreezesAGoodOne) {
  FakeSource source;
  int64_t now = 1000000;
  // The facade reads its time in milliseconds from this lambda, so ten seconds pass by adding to
  // `now`.
  NtpNetWorkTime clock(&source, [&now] { return now; });
  // No trusted server: the local time, and the next call evaluates again.
  EXPECT_EQ(clock.getNetWorkTime(), now);
  // Local minus network in seconds: -2.0 means the local clock is 2 s behind, so 2000 ms are
  // added.
  source.offset = -2.0;
  source.max_diff = 0.120;
  EXPECT_EQ(clock.getNetWorkTime(), now + 2000);  // 120 ms < 127 ms: accepted
  EXPECT_EQ(source.finished, 0);                  // not good enough to freeze
  source.offset = -2.5;
  source.max_diff = 0.090;
  // One millisecond short of the ten seconds between evaluations; the step of 1 below completes
  // them.
  now += 9999;
  EXPECT_EQ(clock.getNetWorkTime(), now + 2000);  // within 10 s: the old offset
  now += 1;
  // A better exchange whose offset would step the time back is refused.
  source.offset = 2.5;
  // Taking +2.5 would move the result from now + 2000 to now - 2500. The refusal does not start
  // another ten-second wait, since the next call at the same `now` evaluates again.
  EXPECT_EQ(clock.getNetWorkTime(), now + 2000);
  source.offset = -2.5;
  EXPECT_EQ(clock.getNetWorkTime(), now + 2500);  // 90 ms, later in time: accepted
  // The call that accepts the 90 ms offset does not stop the associations; the following one does.
  EXPECT_EQ(source.finished, 0);
  // From now on the offset is frozen and the associations are stopped on every call.
  source.offset = -9.0;
  now += 60000;
  EXPECT_EQ(clock.getNetWorkTime(), now + 2500);
  EXPECT_EQ(source.finished, 1);
}

// Answers NTP queries on 127.0.0.1 as a stratum 1 server whose clock is `offset_s` ahead.
class LoopbackNtpServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back; a test
  // then passes port() to its clock. Any failure aborts, since nothing could answer without the
  // socket. The thread starts once the socket and port are set.
  explicit LoopbackNtpServer(double offset_s) : offset_s_(offset_s) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join comes before the close, so Serve never polls a closed descriptor. It notices stop_
  // within one poll timeout, about 20 ms.
  ~LoopbackNtpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd fd{fd_, POLLIN, 0};
      // The short timeout brings the loop back to stop_ even when no query comes.
      if (poll(&fd, 1, 20) <= 0) continue;
      uint8_t query[512];
      sockaddr_storage from{};
      socklen_t length = sizeof(from);
      const ssize_t size =
          recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Also skips a failed receive, which returns -1.
      if (size != 48) continue;
      ++queries_;
      Reply reply;
      reply.stratum = 1;
      reply.server_offset_s = offset_s_;
      const std::vector<uint8_t> packet =
          MakeReply(std::vector<uint8_t>(query, query + 48), reply, ntp_time_now());
      sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  const double offset_s_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Points the application directory at an empty temporary one for a test.
class ScopedAppDir {
 public:
  // The process id and counter give each instance its own directory, across tests and across test
  // processes running side by side.
  ScopedAppDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("morvo_clock_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
    setenv("MORVO_APP_DIR", path_.c_str(), 1);
  }
  // Declare this before the clock in a test: objects are destroyed in reverse order, so the worker
  // has been joined by the time the directory is removed.
  ~ScopedAppDir() {
    unsetenv("MORVO_APP_DIR");
    std::filesystem::remove_all(path_);
  }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Tries the condition every 2 ms and gives up after 5 s, so a stuck worker fails the test where an
// open-ended wait would hang it. The condition is checked at least once.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(NetworkClockTest, CorrectsTheLocalClockByALoopbackServersOffset) {
  ScopedAppDir app_dir;
  LoopbackNtpServer server(2.0);
  NetworkClock clock(server.port());
  EXPECT_EQ(clock.networkOffset(), 0.0);  // empty pool
  clock.createAssociationsWithServers({"127.0.0.1"});
  ASSERT_TRUE(WaitFor([&] { return clock.AssociationCount() == 1; }));
  // Saves waiting for the first scheduled query. The association is visible in the pool slightly
  // before it is enabled, and is skipped if this call falls in between; its first query, at most
  // 2.5 s later, is still within WaitFor's limit.
  clock.QueryNowForTesting();
  // Select reports 0 while no server is trusted, so a nonzero value shows that a reply was taken.
  ASSERT_TRUE(WaitFor([&] { return clock.networkMaxDiff() != 0.0; }));
  EXPECT_NEAR(clock.networkOffset(), -2.0, 0.05);

  NtpNetWorkTime network_time(&clock, [] {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
  });
  timeval local{};
  gettimeofday(&local, nullptr);
  const int64_t local_ms = static_cast<int64_t>(local.tv_sec) * 1000 + local.tv_usec / 1000;
  EXPECT_NEAR(static_cast<double>(network_time.getNetWorkTime() - local_ms), 2000.0, 50.0);
  // The loopback exchange is far below 100 ms: the offset is frozen and the queries stop.
  network_time.getNetWorkTime();
  // Starts as false, so the check also fails if the pool were empty.
  bool finished = false;
  clock.ForEachAssociation([&](const NetAssociation& a) { finished = a.finished(); });
  EXPECT_TRUE(finished);
}

TEST(NetworkClockTest, HostsFileReplacesTheServersAndSkipsCommentsAndBlanks) {
  ScopedAppDir app_dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // clock exists.
  std::ofstream(app_dir.path() + "/ntp.hosts")
      << "# time servers\n\n 127.0.0.2\n127.0.0.1\n127.0.0.1\nno-such-host.invalid\n";
  NetworkClock clock(9);
  clock.createAssociationsWithServers({"127.0.0.3"});
  // Waiting for one association is enough, because ResolveAndCreate adds the whole batch under a
  // single lock.
  ASSERT_TRUE(WaitFor([&] { return clock.AssociationCount() > 0; }));
  std::vector<std::string> servers;
  clock.ForEachAssociation([&](const NetAssociation& a) { servers.push_back(a.server()); });
  EXPECT_EQ(servers, std::vector<std::string>{"127.0.0.1"});
}

TEST(NetworkClockTest, HostsFileThatIsNoRegularFileIsIgnored) {
  ScopedAppDir app_dir;
  // A pipe, if read, would block the clock's worker and then its destruction for good.
  ASSERT_EQ(mkfifo((app_dir.path() + "/ntp.hosts").c_str(), 0600), 0);
  NetworkClock clock(9);
  clock.createAssociationsWithServers({"127.0.0.1"});
  // The list passed in is used, just as when there is no file.
  ASSERT_TRUE(WaitFor([&] { return clock.AssociationCount() == 1; }));
}

TEST(NetworkClockTest, ServersComeFromTheSetting) {
  // Comma with space, and newline, all act as separators.
  setenv("MORVO_NTP_HOSTS", "a.example, b.example\nc.example", 1);
  EXPECT_EQ(NetworkClock::ConfiguredServers(),
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  // The environment is shared by the whole process, so the setting is removed again;
  // ConfiguredServers reads it afresh on each call.
  unsetenv("MORVO_NTP_HOSTS");
  EXPECT_TRUE(NetworkClock::ConfiguredServers().empty());
}

}  // namespace
