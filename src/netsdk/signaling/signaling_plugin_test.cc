/*
 * Tests SignalingPlugin in two settings, besides a death test for its thread check. In the first
 * it is a synchronous plugin between two recording sinks, standing for engine and transport, and a
 * fake clock is moved by hand, so effects can be checked right after the call. In the second the
 * plugin and a Responder run on threads of their own, each behind a real UDP transport, with a
 * lossy relay between them; there the tests wait on the engine sink until the expected messages
 * have arrived. Sinks keep copies behind a lock, as deliveries may come from other threads.
 */
#include "netsdk/signaling/signaling_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/signaling/nubo/nubo_signaling.h"
#include "netsdk/signaling/nubo/rtcp_app_signal_reliable.h"
#include "netsdk/signaling/nubo/signaling_test_peer.h"
#include "netsdk/testing/reliable_timer_list.h"
#include "netsdk/transport/transport_plugin.h"
#include "netsdk/transport/udp_relay_for_test.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

using nubo::Bytes;
using nubo::Seen;

// Copies the bytes into a block that goes along with the buffer and is not freed here. The caller
// holds one reference and must Release it, which the tests do once the message has been posted.
avbase::ReferCountedObject<avbase::Buffer>* NewBytes(const Bytes& bytes) {
  auto* block = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(block, bytes.data(), bytes.size());
  return avbase::NewBuffer(block, static_cast<uint32_t>(bytes.size()));
}

// What reached a sink plugin.
struct Received {
  int id = 0;
  bool discardable = false;
  bool user_disconnect = false;
  int32_t result = 0;
  int32_t code = 0;
  int64_t param1 = 0;
  std::string tag;
  struct {
    uint64_t period_acked = 0, total_acked = 0, total_resent = 0, total_received = 0;
  } stats;
  Bytes bytes;
};

// A synchronous plugin that records what reaches it; any thread may deliver.
class Sink : public Plugin {
 public:
  // Registers in the constructor body, when the mutex and the list already exist, since messages
  // may arrive from then on. The destructor unregisters before these members go away.
  explicit Sink(const char* name) {
    SetPluginName(mutable_addr(), name);
    Dispatcher::Instance().RegPlugin(this, "", kPluginTypeSync, 0);
  }
  ~Sink() override { Dispatcher::Instance().UnregPlugin(this); }

  // Copies what the tests need into a Received before taking the lock, so no record refers to the
  // message or its buffer afterwards. Ids without a case of their own are recorded too, with just
  // their id, discardable flag and tag.
  void OnProcessMsg(Msg* msg) override {
    Received r;
    r.id = msg->id;
    r.discardable = msg->discardable;
    r.tag = msg->tag;
    switch (msg->id) {
      case kMsgIdByteData: {
        auto* data = static_cast<ByteDataMsg*>(msg);
        r.user_disconnect = data->user_disconnect;
        r.bytes.assign(data->buffer->Payload(), data->buffer->Payload() + data->buffer->size());
        break;
      }
      case kMsgIdSignalingPubResult:
      case kMsgIdSignalingSubResult:
        r.result = static_cast<SignalingStreamResult*>(msg)->result;
        break;
      case kMsgIdSignalingCallback:
        r.code = static_cast<SignalingCallbackMsg*>(msg)->code;
        r.param1 = static_cast<SignalingCallbackMsg*>(msg)->param1;
        break;
      case kMsgIdSignalingStatistic: {
        auto* s = static_cast<SignalingStatisticMsg*>(msg);
        r.stats.period_acked = s->period_acked;
        r.stats.total_acked = s->total_acked;
        r.stats.total_resent = s->total_resent;
        r.stats.total_received = s->total_received;
        break;
      }
      default:
        break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(r);
    }
    cv_.notify_all();
  }

  // Returns copies, so a test can inspect them while other threads go on delivering.
  std::vector<Received> Of(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }
  // Waits up to `seconds` until `count` messages of `id` arrived.
  bool WaitFor(int id, size_t count, int seconds = 5) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is also checked before the first wait, so messages that came earlier are not
    // missed. More than `count` satisfies it as well; tests that need an exact number check the
    // size afterwards. A timeout gives false.
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                               [id](const Received& r) { return r.id == id; })) >=
             count;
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

class SignalingPluginTest : public ::testing::Test {
 protected:
  // The clock starts at 100000 ms, well past the period counted from last_report_ms_ = 0, so the
  // very first counted event sends a report.
  SignalingPluginTest() : clock_(100000ull * 1000000ull), plugin_(1) {
    // Registered as synchronous, the plugin handles a message within PostMsg, and the tests need
    // no waiting.
    Dispatcher::Instance().RegPlugin(&plugin_, "", kPluginTypeSync, 0);
    plugin_.SetEventAddr(engine_.GetAddr());
    plugin_.SetTransportAddr(transport_.GetAddr());
    plugin_.signaling()->processor()->set_server_type(0);
  }
  ~SignalingPluginTest() override { Dispatcher::Instance().UnregPlugin(&plugin_); }

  // A packet whose first byte's low five bits are `sub_type`.
  void SendPacket(uint8_t sub_type) {
    auto* buffer = NewBytes(Bytes{static_cast<uint8_t>(0x80 | sub_type), 204, 0, 0});
    plugin_.OnSendByteData(buffer, 0);
    buffer->Release();
  }
  std::vector<Received> Reports() { return engine_.Of(kMsgIdSignalingStatistic); }

  // Declared first and so destroyed last: the plugin goes before the sinks it sends to, and those
  // go before the log capture and the clock.
  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
  Sink engine_{"Engine"};
  Sink transport_{"Transport"};
  SignalingPlugin plugin_;
};

#if !defined(NDEBUG)
// On a plugin thread the signaling object belongs to that thread: a message or tick handled
// anywhere else stops the process instead of racing the thread over it.
TEST(SignalingPluginDeathTest, MessagesAndTicksOffThePluginThreadFire) {
  // The threadsafe style runs each death statement in a re-executed child process, which matters
  // because a plugin thread is already running. The parent never executes the statement, so the
  // Msg below is created in the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SignalingPlugin plugin(1);
  Dispatcher::Instance().RegPlugin(&plugin, "sig_owner_test", kPluginTypeThreaded, 20);
  EXPECT_DEATH(plugin.OnTime(), "called off the thread or queue that owns it");
  EXPECT_DEATH(plugin.OnProcessMsg(new Msg(9999)), "called off the thread or queue that owns it");
  plugin.WaitMsgsProcessed();
  Dispatcher::Instance().UnregPlugin(&plugin);
}
#endif

TEST_F(SignalingPluginTest, ADisconnectPacketIsNeverDiscardable) {
  // Subtype 6 loses the discardable mark and gains user_disconnect, 14 is just logged, and 1 takes
  // neither branch.
  SendPacket(6);
  SendPacket(14);
  SendPacket(1);
  auto sent = transport_.Of(kMsgIdByteData);
  ASSERT_EQ(3u, sent.size());
  EXPECT_FALSE(sent[0].discardable);
  EXPECT_TRUE(sent[0].user_disconnect);
  EXPECT_TRUE(sent[1].discardable);
  EXPECT_FALSE(sent[1].user_disconnect);
  EXPECT_TRUE(sent[2].discardable);
  EXPECT_TRUE(log_.Contains("rtcpapp disconnect signal"));
  EXPECT_TRUE(log_.Contains("rtcpapp is unencrypted, subtype=14"));
}

TEST_F(SignalingPluginTest, AcknowledgedNumbersCountOnlyWhenTheyGrow) {
  // These add 1, 5, 0 and 4. The report sent on 0 shows a total of 1; the others fall inside the
  // period, so their 9 appear in the next report.
  for (uint16_t sn : {0, 5, 3, 9}) plugin_.OnTransportSnAcked(sn);
  clock_.AdvanceMillis(5001);
  // Moving the clock sends nothing by itself; a report needs an event to trigger it.
  plugin_.OnSignalingResend();
  auto reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(1u, reports[0].stats.total_acked);  // the first counted event reports at once
  EXPECT_EQ(10u, reports[1].stats.total_acked);
  EXPECT_EQ(9u, reports[1].stats.period_acked);
  EXPECT_EQ(1u, reports[1].stats.total_resent);
  EXPECT_TRUE(
      log_.Contains("sig_stats:period[sc=0 ac=9 rtc=1 rc=0], total[sc=0 ac=10 rtc=1 rc=0]"));
}

TEST_F(SignalingPluginTest, ReportsAtMostOnceEvery5001Ms) {
  struct Case {
    int64_t gap;
    size_t reports;
  };
  for (const Case& c : {Case{5000, 1}, Case{5001, 2}}) {
    SCOPED_TRACE(c.gap);
    // The reset zeroes last_report_ms_, so the first resend reports at once. Clearing the sink
    // afterwards leaves only this case's reports to be counted.
    plugin_.PostMsg(new PluginResetMsg());
    engine_.Clear();
    plugin_.OnSignalingResend();
    clock_.AdvanceMillis(c.gap);
    plugin_.OnSignalingResend();
    EXPECT_EQ(c.reports, Reports().size());
    clock_.AdvanceMillis(10000);  // the next case starts after a full period
  }
}

TEST_F(SignalingPluginTest, OnlySignalingBytesAreCountedAsReceived) {
  auto* buffer = NewBytes(Bytes{0x80, 200, 0, 0});
  // Without the signaling flag a message neither counts nor triggers a report, so the single
  // report below comes from the flagged one and already includes it.
  auto* plain = new ByteDataMsg(buffer);
  plugin_.PostMsg(plain);
  auto* flagged = new ByteDataMsg(buffer);
  flagged->signaling = true;
  plugin_.PostMsg(flagged);
  buffer->Release();
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(1u, reports[0].stats.total_received);
}

TEST_F(SignalingPluginTest, UnknownMessagesAreLoggedExceptId2) {
  plugin_.PostMsg(new Msg(2));
  plugin_.PostMsg(new Msg(999));
  EXPECT_EQ(0, log_.Count("invalid msgId=2"));
  EXPECT_TRUE(log_.Contains("invalid msgId=999"));
}

TEST_F(SignalingPluginTest, ResultsAndEventsReachTheEngineWithTheirTag) {
  // No server takes part: the result comes back within PostMsg, without waiting for an answer to
  // the STOP request.
  auto* unpub = new StreamUnpubMsg();
  unpub->url = "lumo://media.example/live/key";
  unpub->tag = "inv-1";
  plugin_.PostMsg(unpub);
  auto results = engine_.Of(kMsgIdSignalingUnpubResult);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ("inv-1", results[0].tag);
  ASSERT_EQ(1u, transport_.Of(kMsgIdByteData).size());  // the STOP request

  plugin_.PostMsg(new SignalingDisconnectMsg());
  auto events = engine_.Of(kMsgIdSignalingCallback);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(12, events[0].code);
}

// The server side of the exchange tests: answers publishes and heartbeats. In mode 0 it speaks
// through its own reliable layer (with its own resend timers on the plugin thread's tick), in
// mode 1 with plain packets. Runs on its own plugin thread; the counts are read by the test.
class Responder : public Plugin,
                  public RtcpAppSignalReliableCallback,
                  public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  explicit Responder(bool reliable) : reliable_(reliable) {
    SetPluginName(mutable_addr(), "Responder");
    layer_.SetCallback(this);
    layer_.SetTimerHandler(this);
    packets_.version = reliable ? 3 : 2;
  }

  void SetTransportAddr(const PluginAddr& addr) { transport_ = addr; }
  void set_silent(bool silent) { silent_ = silent; }

  // Takes only byte data flagged as signaling and feeds it to layer_, which delivers the contained
  // packets through OnRecvData.
  void OnProcessMsg(Msg* msg) override {
    if (msg->id != kMsgIdByteData) return;
    auto* data = static_cast<ByteDataMsg*>(msg);
    if (data->buffer == nullptr || !data->signaling) return;
    layer_.OnReceiveData(data->buffer->Payload(), data->buffer->size());
  }
  // Resend timers fire from the tick rather than from a timer thread, which keeps layer_ on the
  // plugin thread.
  void OnTime() override { timers_.FireDue(QivnetNowMillis(), &layer_); }

  int SendDataForSignalReliable(const uint8_t* data, size_t length, int, const std::string&,
                                uint16_t) override {
    auto* buffer = NewBytes(Bytes(data, data + length));
    PostMsgTo(new ByteDataMsg(buffer), transport_);
    buffer->Release();
    return 0;
  }
  bool OnRecvData(const uint8_t* data, size_t length) override {
    const Seen seen = nubo::Inspect(Bytes(data, data + length));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before silent_ is looked at, so a test can still count what a silent responder
      // received.
      seen_.push_back(seen);
    }
    if (seen.kind != nubo::kNuboRequest || silent_) return true;
    // Publishes, heartbeats and stops are answered with 200 under the request's own id, which ties
    // the answer to it. Other request types get no answer.
    if (seen.type == nubo::kNuboPub || seen.type == nubo::kNuboHebt ||
        seen.type == nubo::kNuboStop) {
      const Bytes answer = packets_.Final(seen.type, seen.id, 200);
      layer_.SendMsgForReliable(answer.data(), answer.size(), reliable_ ? 1 : 0, 0, "answer",
                                seen.id, true);
    }
    return true;
  }
  void OnMsgAcked(uint16_t) override {}
  void OnAckTransportSn(uint16_t) override {}
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) override {
    // The relative delay becomes an absolute due time, which OnTime compares with the current
    // time.
    timers_.Add(msg, QivnetNowMillis() + delay_ms);
  }
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override { timers_.Remove(msg); }

  // The ids of the requests of `type` in arrival order.
  std::vector<uint16_t> Requests(uint32_t type) {
    // Repeats are kept, so the size of the list also shows whether a request was delivered more
    // than once.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint16_t> ids;
    for (const Seen& s : seen_) {
      if (s.type == type && s.kind == nubo::kNuboRequest) ids.push_back(s.id);
    }
    return ids;
  }

 private:
  const bool reliable_;
  // Atomic because the test thread sets it while the plugin thread reads it in OnRecvData.
  std::atomic<bool> silent_{false};
  PluginAddr transport_;
  RtcpAppSignalReliable layer_;  // plugin thread only
  ReliableTimerList timers_;
  nubo::ServerPackets packets_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// One end: a transport plugin on a real UDP socket whose signaling goes to `signaling`.
struct Side {
  // Transport events and media data both end in the `events` sink; signaling packets go to the
  // given address.
  explicit Side(const PluginAddr& signaling_addr) {
    Dispatcher::Instance().RegPlugin(&transport, "", kPluginTypeSync, 0);
    transport.SetEventAddr(events.GetAddr());
    transport.SetMediaDataProcessor(events.GetAddr());
    transport.SetSignalingProcessor(signaling_addr);
  }
  ~Side() {
    // Sent while the transport is still registered, so that it can handle the message before it
    // goes away.
    transport.PostMsg(new TransportDisConnectMsg());
    Dispatcher::Instance().UnregPlugin(&transport);
  }
  void Connect(int port) {
    auto* msg = new TransportConnectMsg();
    msg->ip = "127.0.0.1";
    msg->port = static_cast<uint32_t>(port);
    msg->url = "lumo://127.0.0.1/live/key";
    transport.PostMsg(msg);
  }
  Sink events{"TransportEvents"};
  TransportPlugin transport;
};

constexpr int kPublishes = 8;

// The client's signaling plugin and the responder on their plugin threads, each behind a
// transport plugin, through a relay that drops 20 % of the datagrams both ways.
class SignalingExchangeTest : public ::testing::TestWithParam<int> {
 protected:
  // Mode 0 on the client needs a peer that speaks the reliable layer too, hence the comparison;
  // mode 1 is paired with plain packets.
  SignalingExchangeTest() : relay_(20, 7), client_(GetParam()), responder_(GetParam() == 0) {
    // Registered before their transports exist; their threads post to the sync transports.
    SignalingConfig config;
    config.sfu_connect_timeout = 3000;
    config.signal_response_timeout = 3000;
    // Called directly while the client has no thread yet. Once it is registered, the signaling
    // object belongs to the plugin thread and is reached through messages.
    client_.signaling()->RegisterConfig(config);
    client_.SetEventAddr(engine_.GetAddr());
    Dispatcher::Instance().RegPlugin(&client_, thread_name_ + "engine_sig", kPluginTypeThreaded,
                                     50);
    Dispatcher::Instance().RegPlugin(&responder_, thread_name_ + "server", kPluginTypeThreaded, 20);
    client_side_ = std::make_unique<Side>(client_.GetAddr());
    server_side_ = std::make_unique<Side>(responder_.GetAddr());
    // Both plugins need their transport's address before packets flow, so it is set before either
    // side connects.
    client_.SetTransportAddr(client_side_->transport.GetAddr());
    responder_.SetTransportAddr(server_side_->transport.GetAddr());
    server_side_->Connect(relay_.port());
    auto* hello = NewBytes(Bytes(20, 0x80));  // announces the server to the relay
    server_side_->transport.PostMsg(new ByteDataMsg(hello));
    hello->Release();
    // Holds the client back until the relay has seen the server's datagram, so that the server is
    // the first sender it meets.
    relay_.WaitSeen(1);
    client_side_->Connect(relay_.port());
    // As the engine does at start; from then on nothing is held back while connecting.
    Dispatcher::Instance().PostMsg(new JoinInfoMsg(JoinInfo()), PluginAddr(), client_.GetAddr());
  }
  ~SignalingExchangeTest() override {
    // The threaded plugins leave first, because their threads post into the transports that the
    // two sides own.
    Dispatcher::Instance().UnregPlugin(&client_);
    Dispatcher::Instance().UnregPlugin(&responder_);
    client_side_.reset();
    server_side_.reset();
  }

  void Publish(int i) {
    auto* pub = new StreamPubMsg();
    // The number goes into both URL and tag, e.g. s3 and pub-3, so a result can be traced back to
    // its publish.
    pub->param.url = "lumo://media.example/live/s" + std::to_string(i);
    pub->tag = "pub-" + std::to_string(i);
    Dispatcher::Instance().PostMsg(pub, PluginAddr(), client_.GetAddr());
  }

  // Prefix of the thread names; the two plugins get separate threads, sigtestengine_sig and
  // sigtestserver.
  const std::string thread_name_ = "sigtest";
  UdpRelayForTest relay_;
  NetsdkLogCaptureForTest log_{kNetsdkLogWarn};
  Sink engine_{"Engine"};
  SignalingPlugin client_;
  Responder responder_;
  std::unique_ptr<Side> client_side_;
  std::unique_ptr<Side> server_side_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SignalingExchangeTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? "Reliable" : "Recording";
                         });

TEST_P(SignalingExchangeTest, EveryPublishIsAnsweredOverALossyLink) {
  for (int i = 0; i < kPublishes; ++i) Publish(i);
  // Lost datagrams have to be sent again, so up to 20 s are allowed. The exact size check below
  // catches surplus results, which WaitFor would let through.
  ASSERT_TRUE(engine_.WaitFor(kMsgIdSignalingPubResult, kPublishes, 20));
  auto results = engine_.Of(kMsgIdSignalingPubResult);
  ASSERT_EQ(static_cast<size_t>(kPublishes), results.size());
  // In stream mode 1 a success whose answer lists no stream is reported as 9.
  const int32_t success = GetParam() == 0 ? 0 : 9;
  for (const Received& r : results) EXPECT_EQ(success, r.result) << r.tag;
  if (GetParam() == 0) {
    // In order, each publish arriving once at the server.
    const std::vector<uint16_t> ids = responder_.Requests(nubo::kNuboPub);
    // Resent copies must be filtered out by the reliable layer, so exactly 8 requests may reach
    // OnRecvData. Mode 1 is not held to this.
    ASSERT_EQ(static_cast<size_t>(kPublishes), ids.size());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (int i = 0; i < kPublishes; ++i) EXPECT_EQ("pub-" + std::to_string(i), results[i].tag);
  }
  // Proves that the relay did lose datagrams; without this the test could pass on a link that
  // never dropped one.
  EXPECT_GT(relay_.dropped(), 0);
}

// Only the reliable processor stops an unanswered command at the server.
using SilentServerTest = SignalingExchangeTest;
// The alias gives the fixture a second suite name, so the test below runs in mode 0 alone and not
// in both modes listed above.
INSTANTIATE_TEST_SUITE_P(Reliable, SilentServerTest, ::testing::Values(0));

TEST_P(SilentServerTest, AnUnansweredPublishIsStoppedAndReported) {
  // The silence applies above layer_: requests still pass through it and are recorded, but get no
  // answer.
  responder_.set_silent(true);
  Publish(0);
  Publish(1);
  ASSERT_TRUE(engine_.WaitFor(kMsgIdSignalingPubResult, 2, 10));
  auto results = engine_.Of(kMsgIdSignalingPubResult);
  EXPECT_EQ(8, results[0].result);  // the first command: no first response in time
  EXPECT_EQ(6, results[1].result);
  // A result can be reported before its STOP request has crossed the lossy link, so this polls up
  // to 500 times 10 ms, about 5 s. The check after it also fails if a repeated STOP was delivered
  // by then.
  for (int i = 0; i < 500 && responder_.Requests(nubo::kNuboStop).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(2u, responder_.Requests(nubo::kNuboStop).size());
}

}  // namespace
}  // namespace qivnet
