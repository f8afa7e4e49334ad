/*
 * Drives the socket transport and its wake-up pipe over real loopback sockets, with UdpPeer
 * playing the server or a stranger. A test that feeds datagrams to the transport first makes it
 * send one, because the server peer learns the transport's local port from that datagram. With
 * Config(0) the test thread reads through ReceiveSync; with Config(1) the I/O thread reports to a
 * TestMediaReceiver, whose recorded lists the tests wait on. The receiver is declared before the
 * transport, so it is destroyed later and outlives the callbacks.
 */
#include "netsdk/transport/socket/socket_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/transport/socket/test_media_receiver.h"
#include "netsdk/transport/socket/unix/io_breaker.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket bound to a loopback address and an ephemeral port.
class UdpPeer {
 public:
  explicit UdpPeer(const char* ip = "127.0.0.1") : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = Addr(ip, 0);
    // EXPECT, not ASSERT: the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // Port 0 let the system pick a free port, so the real one has to be read back.
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Bounds Receive: a datagram that never comes yields an empty result after 5 s instead of a
    // hung test.
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~UdpPeer() { close(fd_); }

  static sockaddr_in Addr(const char* ip, int port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
  }
  void SendTo(int port, const Bytes& bytes) {
    sockaddr_in addr = Addr("127.0.0.1", port);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof(addr)));
  }
  // One datagram (waits up to 5 s); the sender's port in `from_port`.
  Bytes Receive(int* from_port = nullptr) {
    uint8_t buf[2048];
    sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t got = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A time-out and a zero-length datagram both come back as empty bytes.
    if (got < 0) return {};
    if (from_port) *from_port = ntohs(from.sin_port);
    return Bytes(buf, buf + got);
  }
  // Peeks without waiting, so the datagram stays queued for a later Receive, and the 5 s time-out
  // does not apply.
  bool HasPending() {
    uint8_t byte;
    return recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }

 private:
  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
};

// A send item over a fresh copy of `bytes`.
SendItem Item(const Bytes& bytes, bool user_disconnect = false) {
  auto* block = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(block, bytes.data(), bytes.size());
  auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(bytes.size()));
  SendItem item(buffer, user_disconnect);
  // The item took its own reference in its constructor, so dropping the one from NewBuffer leaves
  // the item in charge of the buffer's lifetime.
  buffer->Release();
  return item;
}

// `recv_buf` caps the bytes kept from one datagram; the truncation test sets it to 8.
TransportConfig Config(int io_thread, int recv_buf = 4096) {
  TransportConfig config;
  config.ioThread = io_thread;
  config.recvBuf = recv_buf;
  return config;
}

// Reads with the synchronous Receive until a datagram or an error other than "wrong sender".
int ReceiveSync(SocketTransport* transport, Bytes* out) {
  avbase::ReferCountedObject<avbase::Buffer>* buffer = nullptr;
  int ret;
  for (int i = 0; i < 5000; ++i) {
    ret = transport->Receive(buffer);
    // Only other results, such as the -1 of an empty socket, are retried, 1 ms apart and up to
    // 5000 times. A -3 is returned to the caller, so tests can count the rejected datagrams one by
    // one.
    if (ret == 0 || ret == -3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // `out` is written only on success; after -3 or -1 it still holds what an earlier call stored.
  // The reference received with the buffer is dropped once the bytes are copied.
  if (ret == 0) {
    out->assign(buffer->Payload(), buffer->Payload() + buffer->size());
    buffer->Release();
  }
  return ret;
}

// Unread bytes in a pipe, or on a UDP socket 0 once nothing is queued. The count starts at -1 so
// that a failed ioctl is not taken for an empty descriptor.
int PipeBytes(int fd) {
  int count = -1;
  ioctl(fd, FIONREAD, &count);
  return count;
}

// Two Breaks leave one byte, since the second sees the wake-up still pending. The Break after
// Clear has to write again; if Clear left the pending mark set, the pipe would stay empty and a
// sleeping reader would miss the wake-up.
TEST(IOBreakerTest, WakeUpsCoalesceIntoOneByteAndClearEmptiesThePipe) {
  IOBreaker breaker;
  EXPECT_FALSE(breaker.Break());  // no pipe yet
  EXPECT_FALSE(breaker.Clear());
  ASSERT_TRUE(breaker.Create());
  EXPECT_TRUE(breaker.Break());
  EXPECT_TRUE(breaker.Break());
  EXPECT_EQ(1, PipeBytes(breaker.read_fd()));
  EXPECT_TRUE(breaker.Clear());
  EXPECT_EQ(0, PipeBytes(breaker.read_fd()));
  EXPECT_TRUE(breaker.Clear());  // empty pipe: EAGAIN is fine
  EXPECT_TRUE(breaker.Break());
  EXPECT_EQ(1, PipeBytes(breaker.read_fd()));
  breaker.Destroy();
  EXPECT_EQ(-1, breaker.read_fd());
  EXPECT_FALSE(breaker.Break());
}

TEST(SocketTransportTest, SynchronousExchangeTruncatesAndDropsOtherSenders) {
  UdpPeer server;
  UdpPeer other_port;
  UdpPeer other_addr("127.0.0.2");
  TestMediaReceiver receiver;
  SocketTransport transport(&receiver);
  ASSERT_EQ(0, transport.Connect(server.ip(), server.port(), Config(0, 8), "t", ""));

  EXPECT_EQ(3, transport.Send(Item({1, 2, 3})));
  int local_port = 0;
  EXPECT_EQ(Bytes({1, 2, 3}), server.Receive(&local_port));

  // One stranger has the server's address but another port, the other has another address, so both
  // halves of the source check are exercised. Each costs one Receive call that returns -3.
  other_port.SendTo(local_port, {9});
  other_addr.SendTo(local_port, {9});
  // Ten bytes against a receive buffer of 8: bytes 0 to 7 arrive and the last two are lost, as UDP
  // does not keep the rest for the next read.
  server.SendTo(local_port, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes got;
  EXPECT_EQ(-3, ReceiveSync(&transport, &got));
  EXPECT_EQ(-3, ReceiveSync(&transport, &got));
  ASSERT_EQ(0, ReceiveSync(&transport, &got));
  EXPECT_EQ(Bytes({0, 1, 2, 3, 4, 5, 6, 7}), got);  // cut to the receive buffer

  // A second accepted datagram gives the transport another occasion to report its socket info; the
  // list must still hold one entry.
  server.SendTo(local_port, {7});
  ASSERT_EQ(0, ReceiveSync(&transport, &got));
  std::lock_guard<std::mutex> lock(receiver.mutex);
  ASSERT_EQ(1u, receiver.infos.size());  // once per connection
  EXPECT_EQ(local_port, receiver.infos[0].local_port);
  EXPECT_EQ(server.port(), receiver.infos[0].remote_port);
  EXPECT_EQ(2097152, receiver.infos[0].recv_cache_requested);
  EXPECT_GT(receiver.infos[0].recv_cache, 0);
  EXPECT_GT(receiver.infos[0].send_cache_default, 0);
}

TEST(SocketTransportTest, RefusesSecondConnectAndBadPackets) {
  UdpPeer server;
  NetsdkLogCaptureForTest log;
  TestMediaReceiver receiver;
  SocketTransport transport(&receiver);
  EXPECT_EQ(-1, transport.Send(Item({1})));  // not connected
  ASSERT_EQ(0, transport.Connect(server.ip(), server.port(), Config(0), "t", ""));
  EXPECT_EQ(-1, transport.Connect(server.ip(), server.port(), Config(0), "t", ""));
  EXPECT_TRUE(log.Contains("connect is not needed"));
  // A default item has no buffer, which is an error even on a connected transport.
  EXPECT_EQ(-1, transport.Send(SendItem()));
  EXPECT_EQ(2, transport.Send(Item({5, 6})));  // the first socket still works
  EXPECT_EQ(Bytes({5, 6}), server.Receive());
  EXPECT_FALSE(log.Contains("socket set recvbuf fail"));
  EXPECT_FALSE(log.Contains("socket set sendbuf fail"));

  // Without a server Send returns 0 while the socket is open; after DisConnect the same call
  // returns -1.
  transport.ChangeRemoteAddr("", 0);
  EXPECT_EQ(0, transport.Send(Item({1})));  // nowhere to send
  transport.DisConnect("t");
  EXPECT_EQ(-1, transport.Send(Item({1})));
}

TEST(SocketTransportTest, AfterServerChangeTheOldServerIsRejected) {
  UdpPeer old_server;
  UdpPeer new_server;
  TestMediaReceiver receiver;
  SocketTransport transport(&receiver);
  ASSERT_EQ(0, transport.Connect(old_server.ip(), old_server.port(), Config(0), "t", ""));
  EXPECT_EQ(1, transport.Send(Item({1})));
  int local_port = 0;
  old_server.Receive(&local_port);
  old_server.SendTo(local_port, {1});
  Bytes got;
  ASSERT_EQ(0, ReceiveSync(&transport, &got));

  transport.ChangeRemoteAddr(new_server.ip(), new_server.port());
  EXPECT_EQ(1, transport.Send(Item({2})));
  int same_port = 0;
  EXPECT_EQ(Bytes({2}), new_server.Receive(&same_port));
  // The new server sees the same source port, which shows that the socket was kept and not
  // reopened.
  EXPECT_EQ(local_port, same_port);
  // The old server was accepted a moment ago, so its -3 here comes from the address change alone.
  old_server.SendTo(local_port, {3});
  new_server.SendTo(local_port, {4});
  EXPECT_EQ(-3, ReceiveSync(&transport, &got));
  ASSERT_EQ(0, ReceiveSync(&transport, &got));
  EXPECT_EQ(Bytes({4}), got);
  std::lock_guard<std::mutex> lock(receiver.mutex);
  // One info per server: the change makes the first datagram from the new server report again.
  ASSERT_EQ(2u, receiver.infos.size());
  EXPECT_EQ(new_server.port(), receiver.infos[1].remote_port);
}

TEST(SocketTransportTest, IoThreadSendsQueuedPacketsAndDeliversOnlyTheServersDatagrams) {
  UdpPeer server;
  UdpPeer other;
  TestMediaReceiver receiver;
  SocketTransport transport(&receiver);
  ASSERT_EQ(0, transport.Connect(server.ip(), server.port(), Config(1), "t", ""));
  avbase::ReferCountedObject<avbase::Buffer>* none = nullptr;
  EXPECT_EQ(-1, transport.Receive(none));  // the I/O thread receives

  // 0 means queued; the byte counts follow through OnSendResult, 2 and then 1, in queue order.
  EXPECT_EQ(0, transport.Send(Item({1, 2})));
  EXPECT_EQ(0, transport.Send(Item({3})));
  int local_port = 0;
  EXPECT_EQ(Bytes({1, 2}), server.Receive(&local_port));
  EXPECT_EQ(Bytes({3}), server.Receive());
  ASSERT_TRUE(receiver.WaitFor([&] { return receiver.send_results.size() == 2; }));
  EXPECT_EQ(std::vector<uint64_t>({2, 1}), receiver.send_results);

  other.SendTo(local_port, {8});
  server.SendTo(local_port, {9});
  // Waiting for the info and then finding the packet relies on the packet callback coming before
  // the info callback. The stranger's datagram was sent first, so accepting it would put {8} at
  // the front of the list.
  ASSERT_TRUE(receiver.WaitFor([&] { return receiver.infos.size() == 1; }));
  ASSERT_EQ(1u, receiver.packets.size());
  EXPECT_EQ(Bytes({9}), receiver.packets[0]);
  EXPECT_EQ(local_port, receiver.infos[0].local_port);
}

#if !defined(NDEBUG)
// A receive callback that disconnects would join the I/O thread from that thread; the check
// ends the process with the reason instead.
TEST(SocketTransportDeathTest, DisconnectFromTheIoThreadFires) {
  // This style runs the statement in a freshly executed process instead of a plain fork, which
  // matters because the transport starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The callback is set before Connect because the I/O thread reads it without a lock. The
  // server's datagram then makes that thread call DisConnect on itself.
  EXPECT_DEATH(
      {
        UdpPeer server;
        TestMediaReceiver receiver;
        SocketTransport transport(&receiver);
        receiver.on_receive = [&transport] { transport.DisConnect(""); };
        transport.Connect(server.ip(), server.port(), Config(1), "t", "");
        transport.Send(Item({1}));
        int local_port = 0;
        server.Receive(&local_port);
        server.SendTo(local_port, {9});
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "the transport is disconnected from its own I/O thread");
}
#endif

// Without a usable server address a datagram must still be taken off the socket: left there it
// keeps the socket readable and the I/O thread spinning.
TEST(SocketTransportTest, IoThreadDropsDatagramsWhileTheServerAddressIsUnusable) {
  UdpPeer server;
  UdpPeer other;
  TestMediaReceiver receiver;
  SocketTransport transport(&receiver);
  ASSERT_EQ(0, transport.Connect(server.ip(), server.port(), Config(1), "t", ""));
  EXPECT_EQ(0, transport.Send(Item({1})));
  int local_port = 0;
  server.Receive(&local_port);
  server.SendTo(local_port, {2});
  ASSERT_TRUE(receiver.WaitFor([&] { return receiver.infos.size() == 1; }));
  // The descriptor from the info lets the test look at the transport's receive queue from outside.
  const int fd = receiver.infos[0].fd;

  // An empty string, a host name and an IPv6 address: none parses as IPv4. The port stays valid,
  // so the address alone makes the server unusable.
  for (const char* unusable : {"", "server.example", "::1"}) {
    SCOPED_TRACE(unusable);
    transport.ChangeRemoteAddr(unusable, server.port());
    other.SendTo(local_port, {3});
    bool drained = false;
    for (int i = 0; i < 5000 && !drained; ++i) {
      drained = PipeBytes(fd) == 0;
      if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(drained);
  }
  transport.ChangeRemoteAddr(server.ip(), server.port());
  server.SendTo(local_port, {4});
  // Packets are {2} from before and {4} now; a {3} delivered during the loop would take index 1.
  ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == 2; }));
  EXPECT_EQ(Bytes({4}), receiver.packets[1]);
}

TEST(SocketTransportTest, StoppingSendsOnlyTheQueuedUserDisconnectPacket) {
  UdpPeer server;
  NetsdkLogCaptureForTest log;
  TestMediaReceiver receiver;
  SocketTransport transport(&receiver);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool in_callback = false;
  // Hold the I/O thread inside a receive callback until DisConnect has told it to stop, so
  // the packets queued meanwhile are still queued when it finishes.
  receiver.on_receive = [&] {
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      in_callback = true;
    }
    gate.notify_all();
    // Bounded at about 5 s, so a stop that never comes cannot block the I/O thread for good.
    for (int i = 0; i < 5000 && transport.io_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  ASSERT_EQ(0, transport.Connect(server.ip(), server.port(), Config(1), "t", ""));
  EXPECT_EQ(0, transport.Send(Item({1})));
  int local_port = 0;
  server.Receive(&local_port);
  // The first packet must be finished before the gate closes, or it could count in the total of 3
  // checked below.
  ASSERT_TRUE(receiver.WaitFor([&] { return receiver.send_results.size() == 1; }));
  server.SendTo(local_port, {0});
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(5), [&] { return in_callback; }));
  }
  // Only the middle packet carries the user-disconnect mark, so sending just the first or the last
  // of the queue would fail the test.
  transport.Send(Item({10}));
  transport.Send(Item({11}, true));
  transport.Send(Item({12}));
  transport.DisConnect("t");

  EXPECT_EQ(Bytes({11}), server.Receive());
  // DisConnect has returned, so packets 10 and 12 would already be waiting here had they been
  // sent.
  EXPECT_FALSE(server.HasPending());
  EXPECT_EQ(1, log.Count("total=3, send=1"));
}

// Sends to port 0, which the system refuses, at 0, 3 and 6 s: only the first and the third
// failure are reported. Queued failures still count as failed sends.
TEST(SocketTransportTest, SendFailuresAreReportedAtMostEveryFiveSeconds) {
  for (int io_thread : {0, 1}) {
    SCOPED_TRACE(io_thread);
    // The fake clock passes the 3 s steps without waiting. The failure at 3 s is within 5000 ms of
    // the first and stays silent; the one at 6 s is 6000 ms after it and is reported. If the
    // silent failure restarted the interval, the third would be only 3000 ms later and be lost.
    platform::ScopedFakeMonotonicClock clock(100000000000ull);
    NetsdkLogCaptureForTest log;
    TestMediaReceiver receiver;
    SocketTransport transport(&receiver);
    ASSERT_EQ(0, transport.Connect("127.0.0.1", 0, Config(io_thread), "t", ""));
    for (int i = 0; i < 3; ++i) {
      int64_t ret = transport.Send(Item({1, 2, 3}));
      EXPECT_EQ(io_thread ? 0 : -1, ret);
      if (io_thread) {
        // The I/O thread must handle this failure before the clock moves, or it would be judged at
        // a later time.
        ASSERT_TRUE(receiver.WaitFor([&] { return receiver.send_results.size() == i + 1u; }));
      }
      clock.AdvanceMillis(3000);
    }
    transport.DisConnect("t");
    EXPECT_EQ(2, log.Count("send fail, local_port=0 remote_port=0 size=3 sent=-1"));
    std::lock_guard<std::mutex> lock(receiver.mutex);
    ASSERT_EQ(2u, receiver.events.size());
    for (const RecordedTransportEvent& event : receiver.events) {
      EXPECT_EQ(kTransportEventError, event.type);
      EXPECT_EQ(EINVAL, event.error);
    }
    if (io_thread) {
      // The callback's count is unsigned, so a failed send shows as 0 and not as -1.
      EXPECT_EQ(std::vector<uint64_t>({0, 0, 0}), receiver.send_results);
    }
  }
}

}  // namespace
}  // namespace qivnet
