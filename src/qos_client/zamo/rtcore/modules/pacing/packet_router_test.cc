/*
 * Checks which modules the router picks for packets, padding, REMB and feedback, and how it
 * numbers packets. Fake modules write what the router asks of them into one shared log, so a test
 * can compare both the calls and their order across modules. Registering a module may itself write
 * REMB lines, so tests clear the log before the step they measure. Time moves when a test advances
 * the simulated clock. The modules are locals of the test bodies and die before the fixture's
 * router, so each test that registers modules also removes them.
 */
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {

// A module whose router-facing answers the test sets, recording what the router asks of it
// into a log shared by all modules ("<name> padding 400", "<name> remb on", ...).
class FakeModule : public ModuleRtpRtcpImpl {
 public:
  // Keeps the log by pointer, so the log must outlive the module; the fixture's log_ does.
  FakeModule(rtcore::Clock* clock, std::string name, uint32_t ssrc, std::vector<std::string>* log)
      : ModuleRtpRtcpImpl(Config(clock)), name_(std::move(name)), ssrc_(ssrc), log_(log) {}

  uint32_t SSRC() const override { return ssrc_; }
  bool SendingMedia() const override { return sending; }
  int RtxSendStatus() const override { return rtx; }
  std::optional<uint32_t> FlexfecSsrc() const override { return flexfec; }
  // The extended FEC mode test clears media_sent to make a module ineligible for padding.
  RtpState GetRtpState() const override {
    RtpState state;
    state.media_has_been_sent = media_sent;
    return state;
  }
  bool HasBweExtensions() const override { return bwe; }
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t, bool,
                        const PacedPacketInfo&) override {
    log_->push_back(name_ + " packet " + std::to_string(ssrc) + ":" +
                    std::to_string(sequence_number));
    // False differs from the true the router gives when no module matches, so a test can tell the
    // module's own answer from the router's.
    return false;
  }
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo&) override {
    log_->push_back(name_ + " padding " + std::to_string(bytes));
    // Never more than was asked: with padding_answer 600 a request of 1000 yields 600. The default
    // of 100000 meets the requests of these tests in full.
    return std::min(bytes, padding_answer);
  }
  void SetREMBStatus(bool enable) override {
    log_->push_back(name_ + (enable ? " remb on" : " remb off"));
  }
  void SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>&) override {
    log_->push_back(name_ + " remb " + std::to_string(bitrate_bps));
  }
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) override {
    // Logs the sender SSRC found in the packet, which shows whether the router stamped it for this
    // module before the call.
    log_->push_back(name_ + " feedback from " + std::to_string(packet.sender_ssrc()));
    return accept_feedback;
  }

  bool sending = true;
  int rtx = 0;
  std::optional<uint32_t> flexfec;
  bool media_sent = true;
  bool bwe = true;
  size_t padding_answer = 100000;
  bool accept_feedback = true;

 private:
  static Configuration Config(rtcore::Clock* clock) {
    Configuration config;
    config.clock = clock;
    config.receiver_only = true;
    return config;
  }

  const std::string name_;
  const uint32_t ssrc_;
  std::vector<std::string>* const log_;
};

class PacketRouterTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeModule> Module(const std::string& name, uint32_t ssrc) {
    return std::make_unique<FakeModule>(&clock_, name, ssrc, &log_);
  }
  // Empties the log as well, so the next check sees only what happened since this call.
  std::vector<std::string> TakeLog() { return std::exchange(log_, {}); }

  rtcore::SimulatedClock clock_{50000000};
  EngineConfig shared_;
  std::vector<std::string> log_;
  // Declared last, so it is built after the config and the clock it points to and destroyed before
  // them.
  PacketRouter router_{&shared_, &clock_};
};

using Log = std::vector<std::string>;

TEST_F(PacketRouterTest, PacketsGoToTheModuleOfTheirSsrcOrFlexfecSsrc) {
  auto a = Module("a", 1);
  auto b = Module("b", 2);
  // No module has 3 as its own SSRC, so packet 3:8 can reach b only through this value.
  b->flexfec = 3;
  auto idle = Module("idle", 4);
  idle->sending = false;
  router_.AddSendRtpModule(a.get());
  router_.AddSendRtpModule(b.get());
  router_.AddSendRtpModule(idle.get());
  TakeLog();
  const PacedPacketInfo info;
  EXPECT_FALSE(router_.TimeToSendPacket(2, 7, 0, false, info));  // the module's answer
  EXPECT_FALSE(router_.TimeToSendPacket(3, 8, 0, false, info));
  EXPECT_TRUE(router_.TimeToSendPacket(4, 9, 0, false, info));   // not sending media
  EXPECT_TRUE(router_.TimeToSendPacket(99, 9, 0, false, info));  // no such module: handled
  EXPECT_EQ(TakeLog(), (Log{"b packet 2:7", "b packet 3:8"}));
  for (auto* m : {a.get(), b.get(), idle.get()}) router_.RemoveSendRtpModule(m);
}

TEST_F(PacketRouterTest, TheRembRoleFollowsTheModuleSets) {
  auto receiver = Module("r", 10);
  auto plain = Module("plain", 1);
  auto redundant = Module("rtx", 2);
  // Set before registration, because the place in the send list is chosen when the module is
  // added.
  redundant->rtx = RTPSender::kRtxModeRedundantPayloads;

  router_.AddReceiveRtpModule(receiver.get());
  EXPECT_EQ(TakeLog(), (Log{"r remb on"}));
  router_.AddSendRtpModule(plain.get());
  EXPECT_EQ(TakeLog(), (Log{"r remb off", "plain remb on"}));
  // RTX with redundant payloads goes first and takes the role.
  router_.AddSendRtpModule(redundant.get());
  EXPECT_EQ(TakeLog(), (Log{"plain remb off", "rtx remb on"}));
  // Padding starts at the front of the send list, so the first log line also confirms the new
  // order.
  EXPECT_TRUE(router_.TimeToSendPadding(500, PacedPacketInfo()) > 0);
  EXPECT_EQ(TakeLog().front(), "rtx padding 500");
  EXPECT_TRUE(router_.SendRemb(300000, {}));
  EXPECT_EQ(TakeLog(), (Log{"rtx remb 300000"}));

  router_.RemoveSendRtpModule(redundant.get());
  EXPECT_EQ(TakeLog(), (Log{"rtx remb off", "plain remb on"}));
  router_.RemoveSendRtpModule(plain.get());
  EXPECT_EQ(TakeLog(), (Log{"plain remb off", "r remb on"}));
  router_.RemoveReceiveRtpModule(receiver.get());
  EXPECT_EQ(TakeLog(), (Log{"r remb off"}));
  EXPECT_FALSE(router_.SendRemb(300000, {}));
  router_.RemoveReceiveRtpModule(receiver.get());  // not registered: nothing
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(PacketRouterTest, PaddingIsSpreadOverModulesUntilTheRequestIsMet) {
  // Mode 1 is not the extended FEC mode (4), so the request is spread and no single preferred
  // module is chosen.
  shared_.fec_mode = 1;
  auto a = Module("a", 1);
  a->padding_answer = 600;
  auto no_bwe = Module("nobwe", 2);
  no_bwe->bwe = false;
  auto b = Module("b", 3);
  auto c = Module("c", 4);
  for (auto* m : {a.get(), no_bwe.get(), b.get(), c.get()}) router_.AddSendRtpModule(m);
  TakeLog();
  // Module a supplies 600 of the 1000, leaving 400. The next module is passed over for lack of the
  // bandwidth estimation extensions, b covers the 400, and c is not asked because nothing remains.
  EXPECT_EQ(router_.TimeToSendPadding(1000, PacedPacketInfo()), 1000u);
  EXPECT_EQ(TakeLog(), (Log{"a padding 1000", "b padding 400"}));
  for (auto* m : {a.get(), no_bwe.get(), b.get(), c.get()}) router_.RemoveSendRtpModule(m);
}

TEST_F(PacketRouterTest, ExtendedFecModeSendsAllPaddingToThePreferredModule) {
  auto first = Module("first", 1);
  auto unsent = Module("unsent", 2);
  unsent->media_sent = false;
  auto audio = Module("audio", 3);
  auto video = Module("video", 4);
  for (auto* m : {first.get(), unsent.get(), audio.get(), video.get()}) {
    router_.AddSendRtpModule(m);
  }
  shared_.padding_prefer_ssrc = 3;
  shared_.padding_prefer_ssrc_v = 4;
  // With opt_mode 1 the video preference is tried before the other one, with 0 after it. In the
  // third case SSRC 9 does not exist and SSRC 2 has sent no media, so neither preference holds and
  // the first eligible module gets the whole request.
  const struct {
    int32_t opt_mode;
    uint32_t prefer;
    uint32_t prefer_v;
    const char* asked;
  } cases[] = {
      {1, 3, 4, "video padding 700"},  // the video preference first
      {0, 3, 4, "audio padding 700"},  // the other way round
      {1, 9, 2, "first padding 700"},  // neither eligible: the first eligible module
      {1, 3, 9, "audio padding 700"},  // the secondary preference
  };
  for (const auto& c : cases) {
    // The option is a global and not part of shared_, so it is set through an object that lives
    // for one case.
    ScopedSwitch<int32_t> mode(&QivGlobalConfig::qos_config.enable_padding_opt_mode, c.opt_mode);
    shared_.padding_prefer_ssrc = c.prefer;
    shared_.padding_prefer_ssrc_v = c.prefer_v;
    TakeLog();
    EXPECT_EQ(router_.TimeToSendPadding(700, PacedPacketInfo()), 700u);
    EXPECT_EQ(TakeLog(), (Log{c.asked})) << c.opt_mode << " " << c.prefer << " " << c.prefer_v;
  }
  for (auto* m : {first.get(), unsent.get(), audio.get(), video.get()}) {
    router_.RemoveSendRtpModule(m);
  }
  // With the send list empty there is no module to ask, and the result is 0 bytes.
  EXPECT_EQ(router_.TimeToSendPadding(700, PacedPacketInfo()), 0u);
}

TEST_F(PacketRouterTest, SequenceNumbersStartAtOneAndWrap) {
  EXPECT_EQ(router_.AllocateSequenceNumber(), 1);
  // The first call took 1 and this loop takes 2 to 65535, so the next count is 65536, which is 0
  // in 16 bits.
  for (int i = 2; i <= 65535; ++i) router_.AllocateSequenceNumber();
  EXPECT_EQ(router_.AllocateSequenceNumber(), 0);
  EXPECT_EQ(router_.AllocateSequenceNumber(), 1);
}

// The 4 x 10000 = 40000 numbers stay below 65536, so the counter does not wrap and a set smaller
// than 40000 can only mean that a number was given out twice.
TEST_F(PacketRouterTest, ConcurrentAllocationsHandOutEachNumberOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  std::vector<std::vector<uint16_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own vector, so the router's counter is the only state the threads
    // change in common.
    threads.emplace_back([this, &numbers, t] {
      for (int i = 0; i < kPerThread; ++i) numbers[t].push_back(router_.AllocateSequenceNumber());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint16_t> all;
  for (const auto& list : numbers) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(PacketRouterTest, RembWaitsTwoHundredMillisecondsUnlessItDropsMoreThanThreePercent) {
  auto module = Module("m", 1);
  router_.AddSendRtpModule(module.get());
  TakeLog();
  // The interval counts from construction, so even the very first estimate is held back.
  router_.OnReceiveBitrateChanged({1}, 1000000);  // within 200 ms of construction
  EXPECT_TRUE(TakeLog().empty());
  clock_.AdvanceTimeMilliseconds(200);
  router_.OnReceiveBitrateChanged({1}, 1000000);
  EXPECT_EQ(TakeLog(), (Log{"m remb 1000000"}));
  clock_.AdvanceTimeMilliseconds(10);
  // The fall of 20000 leaves 980000 of the 1000000 last sent, above the 97 % line of 970000, and
  // only 10 ms have passed.
  router_.OnReceiveBitrateChanged({1}, 980000);  // -2 %: waits
  EXPECT_TRUE(TakeLog().empty());
  // The drop is measured from the last estimate, in shares of the last sent value: 40000 of
  // 1000000 is more than 3 %.
  router_.OnReceiveBitrateChanged({1}, 940000);
  EXPECT_EQ(TakeLog(), (Log{"m remb 940000"}));
  // A rising estimate has no early path, so it goes out only after the full interval.
  clock_.AdvanceTimeMilliseconds(200);
  router_.OnReceiveBitrateChanged({1}, 990000);
  EXPECT_EQ(TakeLog(), (Log{"m remb 990000"}));
  router_.RemoveSendRtpModule(module.get());
}

class RecordingRtcpTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  // Records the datagram even when it then reports failure, so refused sends are counted too.
  bool SendRtcp(const uint8_t* data, size_t length) override {
    datagrams.emplace_back(data, data + length);
    return accept;
  }
  bool accept = true;
  std::vector<std::vector<uint8_t>> datagrams;
};

TEST_F(PacketRouterTest, FeedbackGoesThroughTheFirstModuleThatTakesItElseTheRtcpTransport) {
  auto sender = Module("s", 1);
  sender->accept_feedback = false;
  auto receiver = Module("r", 2);
  router_.AddSendRtpModule(sender.get());
  router_.AddReceiveRtpModule(receiver.get());
  TakeLog();
  rtcp::TransportFeedback feedback;
  feedback.SetBase(1, 1000);
  ASSERT_TRUE(feedback.AddReceivedPacket(1, 1000));
  // Send modules are asked before receive modules. The refusal by s passes the same packet on to
  // r, with the sender SSRC changed from 1 to 2.
  EXPECT_TRUE(router_.SendTransportFeedback(&feedback));
  EXPECT_EQ(TakeLog(), (Log{"s feedback from 1", "r feedback from 2"}));

  receiver->accept_feedback = false;
  EXPECT_FALSE(router_.SendTransportFeedback(&feedback));  // no RTCP transport: dropped
  RecordingRtcpTransport transport;
  // Set after the router was built, which works because the router keeps the shared config and
  // looks up the transport there when it needs it.
  shared_.rtcp_transport = &transport;
  EXPECT_TRUE(router_.SendTransportFeedback(&feedback));
  ASSERT_EQ(transport.datagrams.size(), 1u);
  // The second byte of an RTCP header holds the packet type.
  EXPECT_EQ(transport.datagrams[0][1], 205);  // RTPFB
  transport.accept = false;
  EXPECT_FALSE(router_.SendTransportFeedback(&feedback));
  router_.RemoveSendRtpModule(sender.get());
  router_.RemoveReceiveRtpModule(receiver.get());
}

}  // namespace
}  // namespace rtcore_qos
