/*
 * Drives the transport plugin with messages and direct callbacks, and checks what reaches its
 * three partners, each played by a recording Sink. Plugins are registered as synchronous, so a
 * posted message has been handled when PostMsg returns and the tests with fake transports can
 * assert at once. A fake clock decides when statistics, debounce and window limits expire. The
 * later tests use real sockets on the loopback address, where packets arrive on other threads, so
 * they wait for a record before checking it.
 */
#include "netsdk/transport/transport_plugin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/transport/udp_relay_for_test.h"
#include "netsdk/transport/ws/test_websocket_server.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;

// A flat copy of the fields the tests look at, so a record outlives its message. Fields that the
// message's id does not fill keep their defaults.
struct Received {
  int id = 0;
  Bytes bytes;  // RTP, RTCP and byte data
  bool signaling = false;
  TransportEvent event;
  uint64_t nrpd = 0;
  uint64_t period_recv_packets = 0;
  uint64_t total_recv_packets = 0;
  uint64_t total_sent_packets = 0;
};

// A synchronous plugin that records what reaches it.
class Sink : public Plugin {
 public:
  explicit Sink(const char* name) {
    SetPluginName(mutable_addr(), name);
    Dispatcher::Instance().RegPlugin(this, "", kPluginTypeSync, 0);
  }
  ~Sink() override { Dispatcher::Instance().UnregPlugin(this); }

  void OnProcessMsg(Msg* msg) override {
    Received r;
    r.id = msg->id;
    if (msg->id == kMsgIdByteData) {
      auto* data = static_cast<ByteDataMsg*>(msg);
      r.bytes.assign(data->buffer->Payload(), data->buffer->Payload() + data->buffer->size());
      r.signaling = data->signaling;
    } else if (msg->id == kMsgIdRtcp) {
      auto* rtcp = static_cast<RtcpMsg*>(msg);
      r.bytes.assign(rtcp->buffer->Payload(), rtcp->buffer->Payload() + rtcp->buffer->size());
    } else if (msg->id == kMsgIdRtp) {
      r.bytes.resize(1);  // the packet parses itself; only its arrival matters here
    } else if (msg->id == kMsgIdTransportEvent) {
      r.event = static_cast<TransportEventMsg*>(msg)->event;
    } else if (msg->id == kMsgIdTransportNotRecvData) {
      r.nrpd = static_cast<TransportNotRecvDataMsg*>(msg)->event.nrpd;
    } else if (msg->id == kMsgIdTransportStatistic) {
      auto* stats = static_cast<TransportStatisticMsg*>(msg);
      r.period_recv_packets = stats->period_recv_packets;
      r.total_recv_packets = stats->total_recv_packets;
      r.total_sent_packets = stats->total_sent_packets;
    }
    {
      // Real transports can deliver from their own threads while the test reads. The record is
      // built before the lock is taken, so only the append happens under it.
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(r);
    }
    cv_.notify_all();
  }

  std::vector<Received> Of(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }
  // Counts the records of this id since the last Clear, including those that arrived before the
  // call, so there is no race between sending and waiting. The five seconds are real time, which
  // the fake clock does not affect; false means they ran out.
  bool WaitFor(int id, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      size_t n = 0;
      for (const Received& r : received_) n += r.id == id;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

// A transport of either type that connects as told and counts what it is asked.
class FakeTransport : public Transport {
 public:
  // Each connect creates a new transport, so the count lives outside in the plugin, and `connects`
  // must outlive the transport.
  FakeTransport(MediaReceiver* receiver, int type, int connect_result, int* connects)
      : Transport(receiver, type), connect_result_(connect_result), connects_(connects) {}
  int Connect(const std::string&, int, const TransportConfig& config, const std::string&,
              const std::string&) override {
    config_ = config;
    ++*connects_;
    return connect_result_;
  }
  // Reports the whole item as sent, which OnByteData counts as a success.
  int64_t Send(const SendItem& item) override { return item.size(); }
  // Anything but 0 and -3 ends the receive loop in OnTime, so the timer can run without a socket.
  int Receive(avbase::ReferCountedObject<avbase::Buffer>*&) override { return -1; }
  void DisConnect(const std::string&) override {}

 private:
  int connect_result_;
  int* connects_;
};

// Makes fake transports for types 0 and 1 when `fake` is set, the real ones otherwise.
class TestTransportPlugin : public TransportPlugin {
 public:
  bool fake = true;
  int connect_result = 0;
  int connects = 0;

 protected:
  // Reads `fake` and `connect_result` when a transport is created, so a test has to set them
  // before it posts the connect message.
  std::unique_ptr<Transport> CreateTransport(int type) override {
    if (!fake) return TransportPlugin::CreateTransport(type);
    if (type != kTransportTypeSocket && type != kTransportTypeWebsocket) return nullptr;
    return std::make_unique<FakeTransport>(this, type, connect_result, &connects);
  }
};

// The caller owns the one reference of the new buffer and must release it, even after wrapping the
// buffer in a message.
avbase::ReferCountedObject<avbase::Buffer>* NewBytes(const Bytes& bytes) {
  auto* block = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(block, bytes.data(), bytes.size());
  return avbase::NewBuffer(block, static_cast<uint32_t>(bytes.size()));
}

Bytes Datagram(size_t size, uint8_t first, uint8_t second) {
  Bytes bytes(size, 0);
  bytes[0] = first;
  if (size > 1) bytes[1] = second;
  return bytes;
}

// The members' order matters: plugin_ is declared last and so destroyed first, while the sinks it
// sends to and the fake clock still exist.
class TransportPluginTest : public ::testing::Test {
 protected:
  // The clock starts far above zero. With last_stats_ms_ at 0 after a connect, the first datagram
  // or timer run is therefore already due for statistics.
  TransportPluginTest() : clock_(100000ull * 1000000ull) {
    Dispatcher::Instance().RegPlugin(&plugin_, "", kPluginTypeSync, 0);
    plugin_.SetEventAddr(engine_.GetAddr());
    plugin_.SetMediaDataProcessor(qos_.GetAddr());
    plugin_.SetSignalingProcessor(signaling_.GetAddr());
  }
  ~TransportPluginTest() override { Dispatcher::Instance().UnregPlugin(&plugin_); }

  void ConnectTo(int type, int port = 9000, TransportConfig config = TransportConfig()) {
    auto* msg = new TransportConnectMsg();
    msg->ip = "127.0.0.1";
    msg->port = static_cast<uint32_t>(port);
    msg->url = "lumo://127.0.0.1/live/key";
    msg->transport_type = type;
    msg->config = config;
    msg->tag = "c";
    plugin_.PostMsg(msg);
  }
  void Receive(const Bytes& bytes) {
    auto* buffer = NewBytes(bytes);
    plugin_.OnReceiveRtpRtcp(buffer);
    buffer->Release();
  }
  // Moves past the statistics period and lets the timer run.
  void NextPeriod() {
    // One more than 1000, because StatisticInfo returns while the elapsed time is less than or
    // equal to the interval.
    clock_.AdvanceMillis(1001);
    plugin_.OnTime();
  }

  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
  Sink engine_{"Engine"};
  Sink qos_{"QosPlugin"};
  Sink signaling_{"SignalPlugin"};
  TestTransportPlugin plugin_;
};

// The first byte carries the version in its top two bits: 0x80 and 0x8D give 2, 0x40 gives 1. The
// first datagram publishes statistics with a count of one, the next three wait for the following
// period, and the two dropped ones appear nowhere, which makes 3 for that period and 4 in total.
TEST_F(TransportPluginTest, ClassifiesReceivedDatagrams) {
  ConnectTo(kTransportTypeSocket);
  Receive(Datagram(20, 0x8D, 204));  // RTCP APP, subtype 13
  Receive(Datagram(20, 0x80, 200));  // sender report
  Receive(Datagram(20, 0x80, 96));   // RTP
  Receive(Datagram(3, 0x80, 204));   // too short for RTCP: RTP
  Receive(Datagram(3, 0x40, 0));     // not version 2: dropped
  Receive(Datagram(11, 0x40, 200));  // likewise

  auto app = signaling_.Of(kMsgIdByteData);
  ASSERT_EQ(1u, app.size());
  EXPECT_TRUE(app[0].signaling);
  EXPECT_EQ(Datagram(20, 0x8D, 204), app[0].bytes);
  auto rtcp = qos_.Of(kMsgIdRtcp);
  ASSERT_EQ(1u, rtcp.size());
  EXPECT_EQ(200, rtcp[0].bytes[1]);
  EXPECT_EQ(2u, qos_.Of(kMsgIdRtp).size());
  EXPECT_EQ(2, log_.Count("Receive unknown packet"));

  // The first datagram was due for statistics and notified the signaling plugin.
  auto signaling_stats = signaling_.Of(kMsgIdTransportStatistic);
  ASSERT_EQ(1u, signaling_stats.size());
  EXPECT_EQ(1u, signaling_stats[0].period_recv_packets);
  NextPeriod();
  auto stats = engine_.Of(kMsgIdTransportStatistic);
  ASSERT_EQ(2u, stats.size());
  EXPECT_EQ(4u, stats[1].total_recv_packets);  // the dropped ones are not counted
  EXPECT_EQ(3u, stats[1].period_recv_packets);
}

// Each empty period adds 1000 ms, so 15 of them cross the thresholds at 5000, 10000 and 15000. The
// packet after that ends the silence and brings out the accumulated 15000 once more.
TEST_F(TransportPluginTest, ReportsAStopInReceivedDataEveryFiveSeconds) {
  ConnectTo(kTransportTypeSocket);
  for (int i = 0; i < 3; ++i) NextPeriod();
  EXPECT_TRUE(engine_.Of(kMsgIdTransportNotRecvData).empty());  // nothing ever received

  Receive(Datagram(20, 0x80, 96));
  NextPeriod();  // the period holding the packet
  for (int i = 0; i < 15; ++i) NextPeriod();
  clock_.AdvanceMillis(1001);
  Receive(Datagram(20, 0x80, 96));
  std::vector<uint64_t> durations;
  for (const Received& r : engine_.Of(kMsgIdTransportNotRecvData)) durations.push_back(r.nrpd);
  // At 5000, 10000 and 15000 ms, then the final duration when data resumes.
  EXPECT_EQ(std::vector<uint64_t>({5000, 10000, 15000, 15000}), durations);
  EXPECT_EQ(4, log_.Count("transport not recv pkt duration = "));
}

// The second 111 comes 300 ms after the first, inside the 500 ms debounce, and is dropped. 113
// arrives at the same moment but differs, so it passes.
TEST_F(TransportPluginTest, DebouncesEqualErrors) {
  ConnectTo(kTransportTypeSocket);
  plugin_.OnTransportEvent(kTransportEventError, "127.0.0.1", 9000, 5000, 111);
  clock_.AdvanceMillis(300);
  plugin_.OnTransportEvent(kTransportEventError, "127.0.0.1", 9000, 5000, 111);
  plugin_.OnTransportEvent(kTransportEventError, "127.0.0.1", 9000, 5000, 113);
  plugin_.OnTransportEvent(7, "127.0.0.1", 9000, 5000, 1);  // no such type
  auto events = engine_.Of(kMsgIdTransportEvent);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(30, events[0].event.evt);
  EXPECT_EQ(111, events[0].event.error_number);
  EXPECT_EQ(5000, events[0].event.local_port);
  EXPECT_EQ(113, events[1].event.error_number);
  EXPECT_TRUE(log_.Contains("trans event, invalid type=7"));
  EXPECT_EQ(1, plugin_.connects);  // a UDP transport is never reconnected here
}

TEST_F(TransportPluginTest, AnUnknownTransportTypeLeavesNoTransport) {
  ConnectTo(2);
  auto events = engine_.Of(kMsgIdTransportEvent);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(29, events[0].event.evt);
  EXPECT_EQ(kTransportErrUnknownType, events[0].event.error_number);
  EXPECT_EQ("c", events[0].event.inkid);
  // A message without a buffer will do, because OnByteData checks for a transport before it looks
  // at the data.
  auto* data = new ByteDataMsg(nullptr);
  plugin_.PostMsg(data);
  EXPECT_TRUE(log_.Contains("invalid state when process bytedata"));

  plugin_.connect_result = -1;
  ConnectTo(kTransportTypeSocket);
  events = engine_.Of(kMsgIdTransportEvent);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(kTransportErrConnect, events[1].event.error_number);
}

// With support on, the failure event posts a reconnect that is handled before OnTransportEvent
// returns: two connects, then the failure event followed by the reload event. The failure opens no
// websocket window, so the reload event is not held back. With support off, one connect and one
// event remain.
TEST_F(TransportPluginTest, ReconnectsAFailedWebsocketOnlyWhenAllowed) {
  for (int support : {1, 0}) {
    SCOPED_TRACE(support);
    engine_.Clear();
    plugin_.connects = 0;
    TransportConfig config;
    config.wsSupportReconnect = support;
    ConnectTo(kTransportTypeWebsocket, 8080, config);
    plugin_.OnTransportEvent(kTransportEventConnectFail, "127.0.0.1", 8080, 0, 4);
    auto events = engine_.Of(kMsgIdTransportEvent);
    EXPECT_EQ(support ? 2 : 1, plugin_.connects);
    ASSERT_EQ(support ? 2u : 1u, events.size());
    EXPECT_EQ(29, events[0].event.evt);
    if (support) {
      EXPECT_EQ(32, events[1].event.evt);
      EXPECT_EQ("reload", events[1].event.inkid);
      EXPECT_EQ(0, events[1].event.error_number);
    }
  }
}

// The first event opens the window, the one at 5000 ms is dropped because the limit is inclusive,
// and the one at 5001 ms passes, which leaves two.
TEST_F(TransportPluginTest, LimitsWebsocketEventsToOnePerWindow) {
  ConnectTo(kTransportTypeWebsocket);
  TransportInfo info;
  info.type = kTransportEventConnected;
  plugin_.OnTransportInfo(info);
  clock_.AdvanceMillis(5000);
  plugin_.OnTransportInfo(info);  // inside the 5000 ms window
  clock_.AdvanceMillis(1);
  plugin_.OnTransportInfo(info);
  EXPECT_EQ(2u, engine_.Of(kMsgIdTransportEvent).size());
}

TEST_F(TransportPluginTest, SocketChangesNeedAUdpTransport) {
  ConnectTo(kTransportTypeWebsocket);
  auto* change = new TransportSocketChangeMsg();
  change->mode = 0;
  plugin_.PostMsg(change);
  EXPECT_TRUE(log_.Contains("not support to switch udp port"));
  EXPECT_EQ(1, plugin_.connects);

  // This connect is the second and mode 2 makes the third. The refusal count stays at 1, from the
  // websocket case above.
  ConnectTo(kTransportTypeSocket);
  change = new TransportSocketChangeMsg();
  change->mode = 2;
  change->ip = "127.0.0.2";
  change->port = 9001;
  plugin_.PostMsg(change);
  EXPECT_EQ(3, plugin_.connects);
  EXPECT_EQ(1, log_.Count("not support to switch udp port"));
}

// The real UDP transport on its I/O thread: what the plugin sends reaches the server, and the
// server's RTP and RTCP APP come back to the right processors.
TEST_F(TransportPluginTest, ExchangesPacketsWithALoopbackServer) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // The port was left at 0, so the system picked one when binding; getsockname reads it back for
  // the connect message.
  socklen_t len = sizeof(addr);
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  // Makes recvfrom fail after five seconds instead of blocking the test for good when no packet
  // arrives.
  timeval timeout{5, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  plugin_.fake = false;
  ConnectTo(kTransportTypeSocket, ntohs(addr.sin_port));
  auto* buffer = NewBytes(Datagram(20, 0x80, 96));
  plugin_.PostMsg(new ByteDataMsg(buffer));
  buffer->Release();

  uint8_t bytes[64];
  sockaddr_in from;
  // recvfrom fills in the plugin's address, which the replies below are sent to; len has to hold
  // the full size again before the call.
  len = sizeof(from);
  ASSERT_EQ(20,
            recvfrom(server, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&from), &len));
  const Bytes app = Datagram(20, 0x8D, 204);
  sendto(server, app.data(), app.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  sendto(server, bytes, 20, 0, reinterpret_cast<sockaddr*>(&from), len);
  EXPECT_TRUE(signaling_.WaitFor(kMsgIdByteData, 1));
  EXPECT_TRUE(qos_.WaitFor(kMsgIdRtp, 1));
  EXPECT_TRUE(engine_.WaitFor(kMsgIdTransportEvent, 1));  // connected, with the socket details
  auto events = engine_.Of(kMsgIdTransportEvent);
  EXPECT_EQ(31, events[0].event.evt);
  EXPECT_EQ(2097152, events[0].event.rbc);

  // Deleting the transport joins its thread, so no more callbacks run when the server socket
  // closes and the fixture is torn down.
  plugin_.PostMsg(new TransportDisConnectMsg());
  close(server);
}

// One end of a websocket exchange: a real transport plugin with its three partners.
struct Side {
  Side() {
    plugin.fake = false;
    Dispatcher::Instance().RegPlugin(&plugin, "", kPluginTypeSync, 0);
    plugin.SetEventAddr(engine.GetAddr());
    plugin.SetMediaDataProcessor(qos.GetAddr());
    plugin.SetSignalingProcessor(signaling.GetAddr());
  }
  // Disconnecting first joins the transport's thread, so nothing reaches the sinks while they are
  // being destroyed.
  ~Side() {
    plugin.PostMsg(new TransportDisConnectMsg());
    Dispatcher::Instance().UnregPlugin(&plugin);
  }
  void Connect(int type, int port) {
    auto* msg = new TransportConnectMsg();
    msg->ip = "127.0.0.1";
    msg->port = static_cast<uint32_t>(port);
    msg->url = "lumo://media.invalid/live/key";
    msg->transport_type = type;
    plugin.PostMsg(msg);
  }
  void Send(const Bytes& bytes) {
    auto* buffer = NewBytes(bytes);
    plugin.PostMsg(new ByteDataMsg(buffer));
    buffer->Release();
  }
  Sink engine{"Engine"};
  Sink qos{"QosPlugin"};
  Sink signaling{"SignalPlugin"};
  TestTransportPlugin plugin;
};

// A sender counts a packet once its send returns, which can be after its partner received it:
// report periods follow one another until the totals arrive (or five seconds pass).
void ExpectTotals(platform::ScopedFakeMonotonicClock& clock, Side& side, uint64_t sent,
                  uint64_t received) {
  Received last;
  // Each round moves the fake clock past one period, so OnTime publishes fresh totals, and then
  // sleeps a real millisecond to let the other threads count. It returns as soon as both totals
  // match; otherwise the checks below fail with the last values seen.
  for (int i = 0; i < 5000; ++i) {
    clock.AdvanceMillis(1001);
    side.plugin.OnTime();
    auto stats = side.engine.Of(kMsgIdTransportStatistic);
    if (!stats.empty()) last = stats.back();
    if (last.total_sent_packets == sent && last.total_recv_packets == received) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sent, last.total_sent_packets);
  EXPECT_EQ(received, last.total_recv_packets);
}

// Two plugins talk through a relaying websocket server: RTP one way, RTCP APP the other, and
// each counts one packet sent and one received.
TEST(TransportPluginExchangeTest, TwoPluginsExchangeOverTheWebsocket) {
  platform::ScopedFakeMonotonicClock clock(100000ull * 1000000ull);
  NetsdkLogCaptureForTest log;
  TestWebsocketServer relay(/*echo=*/false);
  Side a, b;
  for (Side* side : {&a, &b}) {
    side->Connect(kTransportTypeWebsocket, relay.port());
    // Both sides must be connected before the first send, since the relay can only pass a packet
    // to a partner that is there.
    ASSERT_TRUE(side->engine.WaitFor(kMsgIdTransportEvent, 1));  // connected
  }
  a.Send(Datagram(20, 0x80, 96));
  ASSERT_TRUE(b.qos.WaitFor(kMsgIdRtp, 1));
  b.Send(Datagram(20, 0x8D, 204));
  ASSERT_TRUE(a.signaling.WaitFor(kMsgIdByteData, 1));

  for (Side* side : {&a, &b}) ExpectTotals(clock, *side, 1, 1);
}

// Over UDP through the relay: A announces itself (dropped: B unknown), B's RTCP APP reaches A's
// signaling, A's RTP reaches B's QoS; both count what they sent and received.
TEST(TransportPluginExchangeTest, TwoPluginsExchangeOverUdp) {
  platform::ScopedFakeMonotonicClock clock(100000ull * 1000000ull);
  NetsdkLogCaptureForTest log;
  UdpRelayForTest relay;
  Side a, b;
  a.Connect(kTransportTypeSocket, relay.port());
  b.Connect(kTransportTypeSocket, relay.port());
  // This packet counts as sent by A although nobody receives it. Waiting until the relay has seen
  // it makes sure A is known before B sends. With the RTP packet below, A ends at 2 sent and 1
  // received, and B at 1 and 1.
  a.Send(Datagram(20, 0x80, 200));
  ASSERT_TRUE(relay.WaitSeen(1));
  b.Send(Datagram(20, 0x8D, 204));
  ASSERT_TRUE(a.signaling.WaitFor(kMsgIdByteData, 1));
  a.Send(Datagram(20, 0x80, 96));
  ASSERT_TRUE(b.qos.WaitFor(kMsgIdRtp, 1));

  ExpectTotals(clock, a, 2, 1);
  ExpectTotals(clock, b, 1, 1);
}

}  // namespace
}  // namespace qivnet
