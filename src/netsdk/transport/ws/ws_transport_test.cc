/*
 * Tests the websocket transport against a loopback server, with a fake clock that moves only when
 * a test advances it. The fixture's helpers connect the transport and wait for events at the
 * receiver, while the transport's thread keeps running in real time. A test therefore first waits
 * until the thread has reached a known state and then moves the clock past a limit.
 */
#include "netsdk/transport/ws/ws_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/transport/socket/test_media_receiver.h"
#include "netsdk/transport/ws/test_websocket_server.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;

SendItem Item(const Bytes& bytes) {
  auto* block = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(block, bytes.data(), bytes.size());
  auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(bytes.size()));
  SendItem item(buffer, false);
  // Drops the local reference; the item must hold its own for the buffer to outlive this call.
  buffer->Release();
  return item;
}

// Waits (bounded) until `done` holds.
template <class F>
bool Eventually(F done) {
  // At most 5000 sleeps of 1 ms, measured in real time and not by the fake clock.
  for (int i = 0; i < 5000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(WsTransportTest, ConvertsTheKitSchemeToWs) {
  EXPECT_EQ("ws://host:8080/app/key", WsTransport::ConvertUrl("lumo://host:8080/app/key"));
  EXPECT_EQ("ws://h/a", WsTransport::ConvertUrl("xx lumo://h/a"));
  EXPECT_EQ("wss://h/a", WsTransport::ConvertUrl("wss://h/a"));
}

class WsTransportLoopbackTest : public ::testing::Test {
 protected:
  // Starts far above zero: last_ping_ms_ begins at 0, so the first ping is due right after the
  // handshake.
  WsTransportLoopbackTest() : clock_(100000ull * 1000000ull) {}

  int Connect() {
    TransportConfig config;
    config.wsPingTimeout = 20000;
    // The host name is under the reserved "invalid" domain and cannot resolve, so the connection
    // has to use the address passed beside the url.
    return transport_.Connect("127.0.0.1", server_.port(), config, "inv1",
                              "lumo://media.invalid/live/key");
  }
  bool Connected() {
    return receiver_.WaitFor([&] {
      for (const auto& e : receiver_.events) {
        if (e.type == kTransportEventConnected) return true;
      }
      return false;
    });
  }
  // Compares the error as well, because several failures share kTransportEventError.
  bool EventWith(int type, int error) {
    return receiver_.WaitFor([&] {
      for (const auto& e : receiver_.events) {
        if (e.type == type && e.error == error) return true;
      }
      return false;
    });
  }

  // The order matters: transport_ is declared last and destroyed first, so its thread is joined
  // while the receiver, server and clock still exist.
  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
  TestWebsocketServer server_;
  TestMediaReceiver receiver_;
  WsTransport transport_{&receiver_};
};

TEST_F(WsTransportLoopbackTest, SendsQueuedPacketsInOrderAndPings) {
  transport_.Send(Item({1}));
  transport_.Send(Item({2, 2}));
  ASSERT_EQ(0, Connect());
  EXPECT_EQ(-1, Connect());  // already open
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(receiver_.WaitFor([&] { return receiver_.packets.size() == 2; }));
  EXPECT_EQ(std::vector<Bytes>({{1}, {2, 2}}), receiver_.packets);  // echoed in order
  // One result per packet, equal to its size in bytes.
  EXPECT_EQ(std::vector<uint64_t>({1, 2}), receiver_.send_results);

  ASSERT_TRUE(Eventually([&] { return server_.pings().size() == 1; }));
  // One step past the ping interval; the fake clock then stands still, which is why the round trip
  // of ping 1 is 0 ms.
  clock_.AdvanceMillis(3001);
  ASSERT_TRUE(Eventually([&] { return server_.pings().size() == 2; }));
  EXPECT_EQ(std::vector<std::string>({"0", "1"}), server_.pings());
  EXPECT_TRUE(Eventually([&] { return log_.Contains("seq: 1 ping rtt: 0 ms"); }));
  EXPECT_FALSE(log_.Contains("live/key"));
}

#if !defined(NDEBUG)
using WsTransportLoopbackDeathTest = WsTransportLoopbackTest;

// A receive callback that disconnects would join the transport's thread from that thread; the
// check ends the process with the reason instead.
TEST_F(WsTransportLoopbackDeathTest, DisconnectFromItsOwnThreadFires) {
  // In this style the child process runs the test afresh instead of continuing from a fork of a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        receiver_.on_receive = [this] { transport_.DisConnect(""); };
        transport_.Send(Item({1}));
        Connect();
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "the transport is disconnected from its own thread");
}
#endif

TEST_F(WsTransportLoopbackTest, GivesUpOnASilentServer) {
  server_.set_answer_pings(false);
  ASSERT_EQ(0, Connect());
  ASSERT_TRUE(Connected());
  // Silence is now exactly 20000 ms, which the strict comparison still accepts; the 1 ms added
  // below tips it over.
  clock_.AdvanceMillis(20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a few turns: still inside
  EXPECT_FALSE(log_.Contains("PING TIME OUT"));
  clock_.AdvanceMillis(1);
  EXPECT_TRUE(EventWith(kTransportEventError, kWsErrPingTimeout));
  transport_.DisConnect("inv1");  // the thread has ended: joined at once
}

TEST_F(WsTransportLoopbackTest, ARefusedUpgradeFailsAfterTheReconnectInterval) {
  server_.set_refuse_upgrade(true);
  ASSERT_EQ(0, Connect());
  // The clock may move only after the transfer has finished: a transfer still running would take
  // the new time as its last activity, and the 5001 ms would not count.
  ASSERT_TRUE(Eventually([&] { return log_.Contains("HTTP completed with status"); }));
  clock_.AdvanceMillis(5001);
  EXPECT_TRUE(EventWith(kTransportEventConnectFail, kWsErrNotRunning));
  std::lock_guard<std::mutex> lock(receiver_.mutex);
  // Just the failure: a refused upgrade must not report a connected event first.
  EXPECT_EQ(1u, receiver_.events.size());
}

}  // namespace
}  // namespace qivnet
