/*
 * Drives the signaling processor against a scripted server and checks both the packets it sends
 * and the outcomes it reports. A command goes from the processor through the recording callback
 * into the wire's queue; pumping the wire delivers it to the server script, whose reply is queued
 * and handed back to the processor in the same way. Nothing moves until a test pumps, so a test
 * can queue several packets or advance the fake clock between sending and answering. The same
 * exchange can run in memory or over real loopback sockets.
 */
#include "netsdk/signaling/nubo/signaling_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/signaling/nubo/qos_notify_decoder.h"
#include "netsdk/signaling/nubo/signaling_helper.h"
#include "netsdk/signaling/nubo/signaling_test_peer.h"
#include "netsdk/transport/transport_plugin.h"
#include "netsdk/transport/udp_relay_for_test.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

using nubo::NuboCommand;
using nubo::Seen;
using nubo::ServerPackets;
using Bytes = std::vector<uint8_t>;

constexpr char kUrl[] = "lumo://media.example/live/secretkey?token=abc";
constexpr char kOtherUrl[] = "lumo://media.example/live/otherkey";

// Copies the bytes into a new reference-counted buffer. The caller owns one reference and must
// Release it once the receiver has taken its own.
avbase::ReferCountedObject<avbase::Buffer>* NewBytes(const uint8_t* data, size_t size) {
  auto* block = static_cast<uint8_t*>(malloc(size));
  memcpy(block, data, size);
  return avbase::NewBuffer(block, static_cast<uint32_t>(size));
}

// Completes the gate the way the concrete processors do: a record under a fresh id in the
// pending table, then the packet, handed to the callback.
class SendingProcessor : public SignalingProcessor {
 public:
  SendingProcessor() : SignalingProcessor(0) {}

  // Runs the base gate first and goes on only if it allows sending. The record enters the pending
  // table before the packet is issued, so the command is already known by the time an answer to
  // its id can arrive.
  bool SendSignaling(int32_t command_type, const std::string& url, void* extra_data,
                     int32_t message_type, const std::string& tag, uint8_t reliable,
                     bool callback) override {
    if (!SignalingProcessor::SendSignaling(command_type, url, extra_data, message_type, tag,
                                           reliable, callback)) {
      // The base has taken over extra_data by now, to hold or to release, so it must not be
      // touched here.
      return false;
    }
    SignalCommandRecord record =
        BuildSignalCommandRecord(command_type, message_type, url, extra_data, tag, callback);
    record.message_id = NextMessageId();
    SavePendingCommand(static_cast<uint16_t>(record.message_id), record);
    IssueCommand(static_cast<uint32_t>(message_type), static_cast<uint16_t>(record.message_id),
                 extra_data, tag, reliable);
    // Stays last: IssueCommand still reads extra_data through the raw pointer, and for a record
    // the pending table did not keep, such as a notification, this call may end its life.
    FreeExtraDataIfUnsaved(&record);
    return true;
  }
  // The point where the base's commands become bytes. A command that serializes to 0 bytes is
  // dropped, and so is one issued with no callback set.
  void SendMessage(const NuboCommand& command, const std::string&, uint8_t, bool) override {
    uint8_t block[4096];
    const size_t size = container().Serialize(command, block, sizeof(block), 2);
    if (size == 0 || callback() == nullptr) return;
    auto* buffer = NewBytes(block, size);
    callback()->OnSendByteData(buffer, false);
    // Drops this function's own reference; a callback that wants the buffer longer has to hold
    // another.
    buffer->Release();
  }
};

// Carries packets between the processor and the test server: in memory, or through two
// transport plugins and a UDP relay on loopback. Whatever arrives is queued and delivered on
// the test thread by Pump, so the processor and the server are only ever called there.
class Wire {
 public:
  // In memory there is nothing to set up. On loopback the server side connects and is seen by the
  // relay before the client connects, so the relay meets the two ends in a fixed order.
  Wire(bool loopback, SignalingProcessor* processor) : loopback_(loopback), processor_(processor) {
    if (!loopback_) return;
    relay_ = std::make_unique<UdpRelayForTest>();
    // The flag names the destination of what a side receives, not its role: packets reaching the
    // client's socket are bound for the processor, hence false.
    client_ = std::make_unique<Side>(this, /*to_server=*/false);
    server_ = std::make_unique<Side>(this, /*to_server=*/true);
    server_->Connect(relay_->port());
    server_->Send(Bytes(20, 0x80));  // announces the server to the relay
    relay_->WaitSeen(1);
    client_->Connect(relay_->port());
  }

  std::function<void(const Seen&)> on_packet;  // the server's behaviour
  std::vector<Seen> seen;                      // every client packet, in order

  // On loopback the packet leaves by the client's socket and enters the queue only when the server
  // side's sink receives it. In memory it is queued directly, so in both modes Deliver runs from
  // Pump and not inside the send.
  void ToServer(const Bytes& packet) {
    if (loopback_) return client_->Send(packet);
    Queue(packet, true);
  }
  void ToClient(const Bytes& packet) {
    if (loopback_) return server_->Send(packet);
    Queue(packet, false);
  }

  // Delivers queued packets both ways until `done` holds; in memory until nothing is left, on
  // loopback for at most five seconds.
  bool Pump(const std::function<bool()>& done = nullptr) {
    // Uses the real steady clock, because the fixture's fake clock stands still while this loop
    // waits for sockets.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // Tested before each delivery, so Pump stops as soon as the condition holds and may leave
      // later packets queued for the next call.
      if (done && done()) return true;
      Bytes packet;
      bool to_server = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait is short so that the condition and the deadline are looked at again even if no
        // packet comes.
        if (queue_.empty() && loopback_) {
          cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !queue_.empty(); });
        }
        if (!queue_.empty()) {
          packet = std::move(queue_.front().first);
          to_server = queue_.front().second;
          queue_.pop_front();
        }
      }
      // Delivery happens after the lock is released: the script or the processor may answer at
      // once, which calls Queue and takes the same mutex. An empty packet means that nothing was
      // dequeued.
      if (!packet.empty()) {
        Deliver(packet, to_server);
        continue;
      }
      // In memory an empty queue is final, since only deliveries add packets here. Without a
      // condition that is success; on loopback a call without one would run to the deadline and
      // return false, so the unconditional calls belong to the in-memory tests.
      if (!loopback_) return !done || done();
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

  // Counts client packets already delivered by Pump; those still queued are not included.
  size_t Count(uint32_t type, uint8_t kind) const {
    size_t n = 0;
    for (const Seen& s : seen) n += s.type == type && s.kind == kind;
    return n;
  }

 private:
  // A synchronous plugin that queues what reaches it.
  class QueueSink : public Plugin {
   public:
    // A null wire makes a sink that discards everything, as used for the engine and QoS partners a
    // transport plugin is given.
    QueueSink(Wire* wire, bool to_server, const char* name) : wire_(wire), to_server_(to_server) {
      SetPluginName(mutable_addr(), name);
      Dispatcher::Instance().RegPlugin(this, "", kPluginTypeSync, 0);
    }
    ~QueueSink() override { Dispatcher::Instance().UnregPlugin(this); }
    // Can run on a transport thread, so it copies the payload and queues it instead of calling the
    // processor or the server script. Non-signaling data is dropped.
    void OnProcessMsg(Msg* msg) override {
      if (wire_ == nullptr || msg->id != kMsgIdByteData) return;
      auto* data = static_cast<ByteDataMsg*>(msg);
      if (data->buffer == nullptr || !data->signaling) return;
      const uint8_t* bytes = data->buffer->Payload();
      wire_->Queue(Bytes(bytes, bytes + data->buffer->size()), to_server_);
    }

   private:
    Wire* wire_;
    bool to_server_;
  };

  // One end: a transport plugin on a real UDP socket with its partners.
  struct Side {
    Side(Wire* wire, bool to_server)
        : signaling(wire, to_server, "SignalPlugin"),
          engine(nullptr, false, "Engine"),
          qos(nullptr, false, "QosPlugin") {
      Dispatcher::Instance().RegPlugin(&plugin, "", kPluginTypeSync, 0);
      plugin.SetEventAddr(engine.GetAddr());
      plugin.SetMediaDataProcessor(qos.GetAddr());
      plugin.SetSignalingProcessor(signaling.GetAddr());
    }
    // Asks for the disconnect while the plugin is still registered, then unregisters it. The
    // members go afterwards in reverse order, the plugin before the sinks it reports to.
    ~Side() {
      plugin.PostMsg(new TransportDisConnectMsg());
      Dispatcher::Instance().UnregPlugin(&plugin);
    }
    void Connect(int port) {
      auto* msg = new TransportConnectMsg();
      msg->ip = "127.0.0.1";
      msg->port = static_cast<uint32_t>(port);
      msg->url = "lumo://127.0.0.1/live/key";
      plugin.PostMsg(msg);
    }
    void Send(const Bytes& bytes) {
      auto* buffer = NewBytes(bytes.data(), bytes.size());
      plugin.PostMsg(new ByteDataMsg(buffer));
      buffer->Release();
    }
    QueueSink signaling;
    QueueSink engine;
    QueueSink qos;
    TransportPlugin plugin;
  };

  // The one entry to the queue, reached from the test thread and from transport threads. It
  // notifies after unlocking, so a woken Pump does not block on the mutex at once.
  void Queue(Bytes packet, bool to_server) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(std::move(packet), to_server);
    }
    cv_.notify_all();
  }
  void Deliver(const Bytes& packet, bool to_server) {
    if (to_server) {
      // Recorded before the script runs, so a script that looks at seen finds the current packet
      // there. The script gets a reference into the vector, which stays valid because replies are
      // queued and cannot append to seen during the call.
      seen.push_back(nubo::Inspect(packet));
      if (on_packet) on_packet(seen.back());
      return;
    }
    auto* buffer = NewBytes(packet.data(), packet.size());
    ByteDataMsg msg(buffer);
    buffer->Release();
    msg.signaling = true;
    processor_->OnReceiveRtcpMsg(&msg);
  }

  const bool loopback_;
  SignalingProcessor* processor_;
  // Guards queue_ alone. The seen list and on_packet need no lock, as they are touched on the test
  // thread only.
  std::mutex mutex_;
  std::condition_variable cv_;
  // The flag is true for packets on their way to the server.
  std::deque<std::pair<Bytes, bool>> queue_;
  // Declared last: their threads stop before the queue goes.
  std::unique_ptr<UdpRelayForTest> relay_;
  std::unique_ptr<Side> client_;
  std::unique_ptr<Side> server_;
};

// The parameter chooses the wire: true for loopback, false for memory. Member order matters: the
// fake clock is in place before the processor is built, and the processor exists before the wire
// that points to it.
class SignalingProcessorTest : public ::testing::TestWithParam<bool> {
 protected:
  SignalingProcessorTest() : clock_(100000ull * 1000000ull), wire_(GetParam(), &processor_) {
    processor_.set_callback(&callback_);
    callback_.on_send = [this](const Bytes& packet, bool) { wire_.ToServer(packet); };
  }
  // callback_ is declared after processor_ and so destroyed first; clearing the pointer keeps the
  // processor from calling a dead object while it is torn down.
  ~SignalingProcessorTest() override { processor_.set_callback(nullptr); }

  void Subscribe(const std::string& url, const std::string& tag) {
    processor_.SendSignaling(nubo::kSignalSub, url, new nubo::SubscribeParam(), nubo::kNuboSub, tag,
                             1, true);
  }
  // The gate's result is ignored on purpose of the call: a publish made while connecting returns
  // false yet is held and sent later.
  void Publish(const std::string& url, const std::string& tag) {
    processor_.SendSignaling(nubo::kSignalPub, url, new nubo::PublishParam(), nubo::kNuboPub, tag,
                             1, true);
  }
  // A subscribe answered with 200: the processor is connected.
  void Connect() {
    wire_.on_packet = [this](const Seen& s) {
      if (s.type == nubo::kNuboSub && s.kind == nubo::kNuboRequest) {
        wire_.ToClient(server_.Final(nubo::kNuboSub, s.id, 200));
      }
    };
    Subscribe(kOtherUrl, "connect");
    // Waits for the acknowledgement as well as the outcome. If it were still on its way when seen
    // is cleared, it would turn up in the test's own packet counts.
    ASSERT_TRUE(wire_.Pump([this] {
      return !callback_.outcomes.empty() &&
             wire_.Count(nubo::kNuboSub, nubo::kNuboFinalResponseAck) == 1;
    }));
    ASSERT_EQ(kSignalStateConnected, processor_.state());
    // Clears the traces of the handshake, so seen[0] is the test's first packet. With no script
    // set, the server stays silent until the test installs one.
    callback_.outcomes.clear();
    wire_.seen.clear();
    wire_.on_packet = nullptr;
  }

  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
  SendingProcessor processor_;
  Wire wire_;
  nubo::RecordingCallback callback_;
  ServerPackets server_;
};

// Exchanges run in memory and through two transport plugins on loopback.
using SignalingExchangeTest = SignalingProcessorTest;
// gtest names a suite after the identifier used, so the alias forms a second suite on the same
// fixture. Its tests run with both parameters, while those written with the fixture's own name get
// false only.
INSTANTIATE_TEST_SUITE_P(Wires, SignalingExchangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Loopback" : "InMemory";
                         });
INSTANTIATE_TEST_SUITE_P(InMemory, SignalingProcessorTest, ::testing::Values(false));

TEST_P(SignalingExchangeTest, HoldsAPublishUntilTheSubscribeSucceedsAndSendsItWithTheCookie) {
  wire_.on_packet = [this](const Seen& s) {
    if (s.kind != nubo::kNuboRequest) return;
    // The first subscribe has no cookie, so it gets a temporary answer and then code 601 with the
    // cookie "ck". The repeated subscribe carries the cookie and falls into the other branch, as
    // does the publish, and both get 200.
    if (s.type == nubo::kNuboSub && s.cookie.empty()) {
      wire_.ToClient(server_.Temp(nubo::kNuboSub, s.id, "trace-1"));
      wire_.ToClient(server_.Final(nubo::kNuboSub, s.id, NUBO_SIGNALING_COOKIE_CODE, "ck"));
    } else {
      wire_.ToClient(server_.Final(s.type, s.id, 200));
    }
  };
  Subscribe(kUrl, "inv-sub");
  EXPECT_EQ(kSignalStateConnecting, processor_.state());
  Publish(kOtherUrl, "inv-pub");  // held while connecting
  EXPECT_EQ(1u, processor_.hold_on_count());

  // The publish acknowledgement is part of the condition because the packet count below would
  // otherwise depend on whether it had arrived.
  ASSERT_TRUE(wire_.Pump([this] {
    return callback_.outcomes.size() == 2 &&
           wire_.Count(nubo::kNuboPub, nubo::kNuboFinalResponseAck) == 1;
  }));
  // Three requests (subscribe, subscribe with cookie, publish) plus two acknowledgements. The 601
  // answer is not acknowledged, or there would be six.
  ASSERT_EQ(5u, wire_.seen.size());
  const std::vector<std::pair<uint32_t, std::string>> requests = {
      {nubo::kNuboSub, ""}, {nubo::kNuboSub, "ck"}, {nubo::kNuboPub, "ck"}};
  size_t r = 0;
  for (const Seen& s : wire_.seen) {
    if (s.kind != nubo::kNuboRequest) continue;
    ASSERT_LT(r, requests.size());
    EXPECT_EQ(requests[r].first, s.type);
    EXPECT_EQ(requests[r].second, s.cookie);
    ++r;
  }
  EXPECT_EQ(1u, wire_.Count(nubo::kNuboSub, nubo::kNuboFinalResponseAck));
  EXPECT_EQ(1u, wire_.Count(nubo::kNuboPub, nubo::kNuboFinalResponseAck));
  EXPECT_EQ(100, wire_.seen[0].id);

  EXPECT_EQ(std::vector<std::string>{"trace-1"}, callback_.connected);
  EXPECT_EQ(1, callback_.first_temp);
  EXPECT_EQ(kSignalStateConnected, processor_.state());
  EXPECT_EQ("ck", processor_.cookie());
  EXPECT_EQ(0u, processor_.pending_count());
  EXPECT_EQ(0u, processor_.hold_on_count());
  ASSERT_EQ(2u, callback_.outcomes.size());
  EXPECT_EQ("sub", callback_.outcomes[0].what);
  EXPECT_EQ(kUrl, callback_.outcomes[0].url);
  EXPECT_EQ("inv-sub", callback_.outcomes[0].tag);
  EXPECT_EQ(0, callback_.outcomes[0].result);
  EXPECT_EQ("pub", callback_.outcomes[1].what);
  EXPECT_EQ("inv-pub", callback_.outcomes[1].tag);
  EXPECT_EQ(0, callback_.outcomes[1].result);

  // Stream keys never reach the log.
  EXPECT_EQ(0, log_.Count("secretkey"));
  EXPECT_EQ(0, log_.Count("otherkey"));
  // The held publish is logged with its url cut before the key. Finding this line also shows that
  // the capture works, so the zero counts above mean something.
  EXPECT_TRUE(log_.Contains("send holdon cmd, type=1, url=lumo://media.example/live/"));
}

TEST_P(SignalingExchangeTest, AnswersARepeatedNotificationOnce) {
  Connect();
  wire_.ToClient(server_.Notify(7, nubo::kNotifyUpStream, ""));
  wire_.ToClient(server_.Notify(7, nubo::kNotifyUpStream, ""));
  // Once the STOP is answered, both notifications sent ahead of it have been handled, so a count
  // of one means the second was dropped and not merely late.
  wire_.ToClient(server_.Stop(8, kOtherUrl));  // marks the end of the batch
  ASSERT_TRUE(wire_.Pump([this] { return wire_.Count(nubo::kNuboStop, 1) == 1; }));
  EXPECT_EQ(1u, wire_.Count(nubo::kNuboNoti, nubo::kNuboFinalResponse));
  EXPECT_EQ(std::vector<int>{nubo::kQosCodeUpStream}, callback_.qos);
  EXPECT_TRUE(callback_.outcomes.empty());
}

// The server's STOP is answered with 200 and reported upward with its url and code.
TEST_P(SignalingExchangeTest, AServerStopIsAnsweredAndReported) {
  Connect();
  wire_.ToClient(server_.Stop(8, kOtherUrl));
  ASSERT_TRUE(wire_.Pump([this] { return wire_.Count(nubo::kNuboStop, 1) == 1; }));
  EXPECT_EQ(std::vector<int>{kSignalMsgServerStop}, callback_.messages);
  EXPECT_EQ(std::vector<std::string>{kOtherUrl}, callback_.message_urls);
  EXPECT_EQ(std::vector<int64_t>{200}, callback_.message_param1);
  EXPECT_TRUE(callback_.outcomes.empty());
}

TEST_P(SignalingExchangeTest, AHeartbeatAnsweredWithAnErrorLosesTheConnectionAtOnce) {
  Connect();
  processor_.set_client_role(2);
  wire_.on_packet = [this](const Seen& s) {
    if (s.type == nubo::kNuboHebt) wire_.ToClient(server_.Final(nubo::kNuboHebt, s.id, 503));
  };
  // One tick without advancing the clock already sends a heartbeat, so the refusal is tested apart
  // from the 90 s silence limit.
  processor_.OnTimer();
  ASSERT_TRUE(wire_.Pump([this] { return !callback_.errors.empty(); }));
  EXPECT_EQ(std::vector<int>{kSignalErrHeartbeatRefused}, callback_.errors);
  EXPECT_EQ(kSignalStateNotConnected, processor_.state());
  EXPECT_TRUE(processor_.cookie().empty());
  ASSERT_EQ(1u, wire_.Count(nubo::kNuboHebt, nubo::kNuboRequest));
  // The role set after connecting travels in the heartbeat, which is the first packet since
  // Connect cleared the list.
  EXPECT_EQ(2, wire_.seen[0].role);
  EXPECT_TRUE(log_.Contains("Keep alive failed once, code=503"));
}

TEST_P(SignalingProcessorTest, NumbersCommandsFrom100AndWrapsAfter65535) {
  // There is no Connect here: with server type 0 the notifications go out without a subscribe.
  processor_.set_server_type(0);
  auto notify = [this] {
    processor_.SendSignaling(nubo::kSignalNoti, "", new nubo::NotifyParam(), nubo::kNuboNoti, "", 1,
                             false);
  };
  notify();
  // The first notification used 100, so this loop consumes 101 to 65535. The next id is then 0:
  // the counter wraps as a 16-bit value and does not return to 100.
  while (processor_.NextMessageId() != 65535) {
  }
  notify();
  wire_.Pump();
  ASSERT_EQ(2u, wire_.seen.size());
  EXPECT_EQ(100, wire_.seen[0].id);
  EXPECT_EQ(0, wire_.seen[1].id);
  EXPECT_EQ(0u, processor_.pending_count());  // notifications are never kept
}

TEST_P(SignalingProcessorTest, RepeatedRequestsAreFilteredForFourSecondsAfterTheNextOne) {
  Connect();
  wire_.ToClient(server_.Notify(7, nubo::kNotifyUpStream, ""));
  wire_.Pump();
  // 5000 ms is past the 4 s limit, yet the repeat is still dropped: an old entry goes only when a
  // different request is accepted. The STOP with id 8 does that, after which id 7 is answered
  // again and the count rises from 1 to 2.
  clock_.AdvanceMillis(5000);
  wire_.ToClient(server_.Notify(7, nubo::kNotifyUpStream, ""));  // the stale entry still holds
  wire_.Pump();
  EXPECT_EQ(1u, wire_.Count(nubo::kNuboNoti, nubo::kNuboFinalResponse));
  wire_.ToClient(server_.Stop(8, kOtherUrl));  // erases the stale entry
  wire_.ToClient(server_.Notify(7, nubo::kNotifyUpStream, ""));
  wire_.Pump();
  EXPECT_EQ(2u, wire_.Count(nubo::kNuboNoti, nubo::kNuboFinalResponse));
}

TEST_P(SignalingProcessorTest, NotificationsBecomeQosRecordsOrMessages) {
  Connect();
  uint16_t id = 10;
  // Ids 10 to 15 are all different, so the duplicate filter drops none. Four types become QoS
  // records in order of arrival and one becomes a message with the body; type 9 is only logged,
  // but is answered like the others.
  for (uint8_t type : {2, 3, 4, 7, 6, 9}) wire_.ToClient(server_.Notify(id++, type, "body"));
  wire_.Pump();
  EXPECT_EQ(6u, wire_.Count(nubo::kNuboNoti, nubo::kNuboFinalResponse));
  EXPECT_EQ(std::vector<int>({7, 8, 9, 10}), callback_.qos);
  EXPECT_EQ(std::vector<int32_t>({kQosMsgKindUpStream, kQosMsgKindModifyCodec, kQosMsgKindSubInfo,
                                  kQosMsgKindDownStream}),
            callback_.qos_kinds);
  EXPECT_EQ(std::vector<int>{kSignalMsgNotifyBody}, callback_.messages);
  EXPECT_EQ("body", callback_.message_data[0]);
  EXPECT_TRUE(log_.Contains("Unknown notify type 9"));
}

TEST_P(SignalingProcessorTest, AServerDisconnectIsReportedWithItsDetailAndNotAnswered) {
  Connect();
  wire_.ToClient(server_.Disconnect(9, "bye"));
  wire_.Pump();
  // Pump has drained the queue, so an empty list proves that no answer was sent.
  EXPECT_TRUE(wire_.seen.empty());
  EXPECT_EQ(std::vector<int>{kSignalMsgServerDisconnect}, callback_.messages);
  EXPECT_EQ("bye", callback_.message_data[0]);
}

TEST_P(SignalingProcessorTest, CommandsRefusedWhileNotConnectedSendNothing) {
  // The parameter is not freed here, although the call is refused, because the gate releases it.
  // Unlike a subscribe, these commands do not start a connection, so the state checked below is
  // unchanged.
  EXPECT_FALSE(processor_.SendSignaling(nubo::kSignalUnpub, kUrl, new nubo::StopParam(),
                                        nubo::kNuboStop, "", 1, true));
  EXPECT_FALSE(processor_.SendSignaling(nubo::kSignalDisc, kUrl, new nubo::CodeParam(),
                                        nubo::kNuboDisc, "", 1, true));
  wire_.Pump();
  EXPECT_TRUE(wire_.seen.empty());
  EXPECT_TRUE(callback_.outcomes.empty());
  EXPECT_EQ(kSignalStateNotConnected, processor_.state());
}

TEST_P(SignalingProcessorTest, RepeatAnswersAreAcknowledgedOnlyForUpdates) {
  Connect();
  // Both commands get 409. Each leaves the pending table without an outcome, but only the update's
  // answer is acknowledged.
  wire_.on_packet = [this](const Seen& s) {
    if (s.kind == nubo::kNuboRequest) wire_.ToClient(server_.Final(s.type, s.id, 409));
  };
  Publish(kUrl, "p");
  processor_.SendSignaling(nubo::kSignalPubUpdate, kUrl, new nubo::UpdateParam(), nubo::kNuboPubU,
                           "u", 1, true);
  wire_.Pump();
  EXPECT_EQ(0u, wire_.Count(nubo::kNuboPub, nubo::kNuboFinalResponseAck));
  EXPECT_EQ(1u, wire_.Count(nubo::kNuboPubU, nubo::kNuboFinalResponseAck));
  EXPECT_TRUE(callback_.outcomes.empty());
  EXPECT_EQ(0u, processor_.pending_count());
  EXPECT_TRUE(log_.Contains("Skip pub update msg, cause repeat"));
}

TEST_P(SignalingProcessorTest, StopAnswersReportUnsubscribeAndUnpublishWithTheirCost) {
  Connect();
  wire_.on_packet = [this](const Seen& s) {
    if (s.kind == nubo::kNuboRequest) wire_.ToClient(server_.Final(s.type, s.id, 200));
  };
  // Both commands travel as the same message type, so the answers can be told apart only by the
  // command type kept in the pending record.
  processor_.SendSignaling(nubo::kSignalUnsub, kUrl, new nubo::StopParam(), nubo::kNuboStop, "a", 1,
                           true);
  processor_.SendSignaling(nubo::kSignalUnpub, kOtherUrl, new nubo::StopParam(), nubo::kNuboStop,
                           "b", 1, true);
  // The requests are queued but not yet answered, so moving the clock now makes the reported cost
  // exactly 250 ms, with a send count of 1.
  clock_.AdvanceMillis(250);
  wire_.Pump();
  ASSERT_EQ(2u, callback_.outcomes.size());
  EXPECT_EQ("unsub", callback_.outcomes[0].what);
  EXPECT_EQ(kUrl, callback_.outcomes[0].url);
  EXPECT_EQ(250, callback_.outcomes[0].status.sct);
  EXPECT_EQ(1u, callback_.outcomes[0].status.stc);
  EXPECT_EQ("unpub", callback_.outcomes[1].what);
  EXPECT_EQ("b", callback_.outcomes[1].tag);
  EXPECT_EQ(0, callback_.outcomes[1].result);
  EXPECT_EQ(0, log_.Count("secretkey"));
}

TEST_P(SignalingProcessorTest, ClearedCommandsAreNoLongerReported) {
  Connect();
  Subscribe(kUrl, "a");
  Subscribe(kOtherUrl, "b");
  wire_.Pump();
  ASSERT_EQ(2u, processor_.pending_count());
  processor_.ClearSignaling(kUrl);
  EXPECT_EQ(1u, processor_.pending_count());
  // A late answer to the cleared subscribe: its id is no longer pending, so it is logged and
  // reported to nobody.
  wire_.ToClient(server_.Final(nubo::kNuboSub, wire_.seen[0].id, 200));
  wire_.Pump();
  EXPECT_TRUE(callback_.outcomes.empty());
  EXPECT_TRUE(log_.Contains("recv unsaved msg, msgid="));
  processor_.ClearSignaling("");
  EXPECT_EQ(0u, processor_.pending_count());
}

// On the fake clock with no answers: a heartbeat about every 2 s, a warning once the silence
// passes 15 s and again every 15 s, then broken past 90 s.
TEST_P(SignalingProcessorTest, SupervisesASilentConnectionWithHeartbeats) {
  Connect();
  const int64_t start = QivnetNowMillis();
  std::vector<int64_t> heartbeats;
  std::vector<int64_t> warnings;
  wire_.on_packet = [&](const Seen& s) {
    if (s.type == nubo::kNuboHebt) heartbeats.push_back(QivnetNowMillis() - start);
  };
  // The 200 s bound ends the loop if the break is not reported. Pumping within the tick, before
  // the clock moves again, gives each heartbeat its true send time.
  while (callback_.errors.empty() && QivnetNowMillis() - start < 200000) {
    clock_.AdvanceMillis(100);
    const size_t before = callback_.messages.size();
    processor_.OnTimer();
    wire_.Pump();
    if (callback_.messages.size() > before) warnings.push_back(QivnetNowMillis() - start);
  }
  EXPECT_EQ(std::vector<int>{kSignalErrHeartbeatBroken}, callback_.errors);
  EXPECT_EQ(90100, QivnetNowMillis() - start);
  ASSERT_GT(heartbeats.size(), 40u);
  for (size_t i = 1; i < heartbeats.size(); ++i) {
    // The interval must be exceeded, not just reached: at 2000 ms nothing is sent, and the next
    // 100 ms tick makes it 2100.
    EXPECT_EQ(2100, heartbeats[i] - heartbeats[i - 1]);
  }
  // The same rounding up to the next tick gives steps of 15100. A sixth warning would fall at
  // 90600, after the break at 90100, so there are five.
  EXPECT_EQ(std::vector<int64_t>({15100, 30200, 45300, 60400, 75500}), warnings);
  for (int code : callback_.messages) EXPECT_EQ(kSignalMsgHeartbeatWarning, code);

  // Broken: no more heartbeats.
  const size_t sent = heartbeats.size();
  // 5 s is more than two heartbeat intervals, so a connection still supervised would have sent
  // one.
  clock_.AdvanceMillis(5000);
  processor_.OnTimer();
  wire_.Pump();
  EXPECT_EQ(sent, heartbeats.size());
}

TEST_P(SignalingProcessorTest, AnAnsweredHeartbeatEndsTheWarning) {
  Connect();
  bool answer = false;
  wire_.on_packet = [&](const Seen& s) {
    if (s.type == nubo::kNuboHebt && answer) {
      wire_.ToClient(server_.Final(nubo::kNuboHebt, s.id, 200));
    }
  };
  // 160 ticks cover 16 s, enough for the warning due at 15.1 s, and the loop stops as soon as it
  // appears.
  for (int i = 0; i < 160 && callback_.messages.empty(); ++i) {
    clock_.AdvanceMillis(100);
    processor_.OnTimer();
    wire_.Pump();
  }
  ASSERT_EQ(std::vector<int>{kSignalMsgHeartbeatWarning}, callback_.messages);
  answer = true;
  // 30 ticks are 3 s, longer than the 2.1 s between heartbeats, so at least one is sent and
  // answered. The recovery is expected once, however many answers follow.
  for (int i = 0; i < 30; ++i) {
    clock_.AdvanceMillis(100);
    processor_.OnTimer();
    wire_.Pump();
  }
  EXPECT_EQ(std::vector<int>({kSignalMsgHeartbeatWarning, kSignalMsgHeartbeatRecovered}),
            callback_.messages);
  EXPECT_TRUE(callback_.errors.empty());
}

}  // namespace
}  // namespace qivnet
