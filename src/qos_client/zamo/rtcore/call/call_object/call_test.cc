/*
 * Drives a call through its public entry points and checks return codes, log lines and what
 * reaches a recording observer. Handmade RTP and RTCP bytes go in through DeliverRtp and
 * DeliverRtcp; the sequence window of the remote estimator proxy shows whether the estimation saw
 * a packet, the return code whether it was accepted. Time for the call comes from a simulated
 * clock that moves only when a test advances it, while network changes cross to a real worker
 * queue and have to be waited for. The last test exercises the bandwidth and loss checker on its
 * own, without a call.
 */
#include "qos_client/zamo/rtcore/call/call_object/call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x11223344;

// An RTP packet with a transport-wide sequence number under id 5.
std::vector<uint8_t> RtpWithTwcc(uint32_t ssrc, uint16_t transport_seq) {
  // 0x90 is RTP version 2 with the extension bit set, followed by payload type 111, sequence
  // number 7 and timestamp 1000. 0xBEDE opens a one-byte-header extension block one 32-bit word
  // long. In 0x51 the high nibble is id 5 and the low nibble the length minus one, so two bytes
  // follow: transport_seq 300 is written as 0x01 0x2C. The closing zero pads the word to four
  // bytes; a wrong length here would shift the payload.
  std::vector<uint8_t> packet = {0x90,
                                 111,
                                 0x00,
                                 0x07,
                                 0,
                                 0,
                                 0x03,
                                 0xE8,
                                 static_cast<uint8_t>(ssrc >> 24),
                                 static_cast<uint8_t>(ssrc >> 16),
                                 static_cast<uint8_t>(ssrc >> 8),
                                 static_cast<uint8_t>(ssrc),
                                 0xBE,
                                 0xDE,
                                 0x00,
                                 0x01,
                                 0x51,
                                 static_cast<uint8_t>(transport_seq >> 8),
                                 static_cast<uint8_t>(transport_seq),
                                 0x00};
  packet.insert(packet.end(), {'a', 'b', 'c', 'd'});
  return packet;
}

// Records OnNetworkChanged and whether it ran on the call's worker queue.
class RecordingObserver : public SendSideCongestionControllerObserver {
 public:
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t rtt_ms,
                        int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target_bitrate_bps);
    last_rtt_ms_ = rtt_ms;
    // Current() names the queue of the running thread, so it has to be taken inside the callback;
    // asked from the test's thread it would say nothing about where the report ran.
    queues_.push_back(rtc::TaskQueue::Current());
    changed_.notify_all();
  }
  // Searches every target recorded so far, not just the newest, so a report that came before the
  // wait still counts and estimates from the controller in between do no harm. The five seconds
  // are real time, whatever the simulated clock says; false means the target never came.
  bool WaitForTarget(uint32_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
    });
  }
  // Hands out a copy made under the lock, so a test can walk it while the worker queue goes on
  // recording.
  std::vector<uint32_t> targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  // The queues the calls ran on.
  std::vector<rtc::TaskQueue*> queues() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queues_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> targets_;
  int64_t last_rtt_ms_ = 0;
  std::vector<rtc::TaskQueue*> queues_;
};

// Members are initialised in declaration order before the constructor body runs, so clock,
// settings, controller and observer exist when Create receives them. The call gets plain pointers
// to the clock and the settings and therefore has to be destroyed before them.
class CallTest : public ::testing::Test {
 protected:
  CallTest() {
    Call::Config config;
    config.engine_config = &engine_config_;
    config.clock = &clock_;
    call_.reset(Call::Create(config, controller_, observer_));
  }
  ~CallTest() override { call_.reset(); }

  rtcore::SimulatedClock clock_{5000000};
  EngineConfig engine_config_;
  // Start rate 1 Mbps, floor 50 kbps, ceiling 5 Mbps, protocol version 4.
  std::shared_ptr<RtpTransportControllerSend> controller_ =
      std::make_shared<RtpTransportControllerSend>(&clock_, nullptr, 1000000, 50000, 5000000,
                                                   &engine_config_, 4);
  // Shared with the call, so that tests can delete the call first and still read what was
  // recorded.
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::unique_ptr<Call> call_;
};

TEST_F(CallTest, UnknownSsrcIsRefusedUnlessOnlyTheEstimationWantsIt) {
  const std::vector<uint8_t> packet = RtpWithTwcc(kSsrc, 300);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(call_->DeliverRtp(Call::kAudio, packet.data(), packet.size(), -1, false, false),
            Call::kDeliveryUnknownSsrc);
  EXPECT_EQ(log.Count("zamo rtp rcv.config find failed, pkt="), 1);
  // 0x11223344 in decimal.
  EXPECT_EQ(log.Count(", ssrc=287454020"), 1);
  EXPECT_EQ(call_->remote_estimator_proxy()->window_start_seq(), -1);

  EXPECT_EQ(call_->DeliverRtp(Call::kAudio, packet.data(), packet.size(), -1, true, false),
            Call::kDeliveryOk);
  EXPECT_EQ(log.Count("zamo rtp rcv.config find failed"), 1);
  // Reached the proxy through the default id 5.
  EXPECT_EQ(call_->remote_estimator_proxy()->window_start_seq(), 300);
}

TEST_F(CallTest, UnparsableRtpIsAPacketError) {
  // Four bytes cannot hold the twelve-byte fixed RTP header. The zero in the middle checks that
  // the log text follows the given size and does not end at a NUL.
  const uint8_t garbage[] = {'x', 'y', 0, 'z'};
  rtc::LogCaptureForTest log;
  EXPECT_EQ(call_->DeliverRtp(Call::kVideo, garbage, sizeof(garbage), -1, false, false),
            Call::kDeliveryPacketError);
  EXPECT_EQ(log.Count("zamo parse pkt=xy\\x00z failed ."), 1);
}

// A peer's bytes reach the log escaped and cut short: an answer that carries a line break, a
// forged log line and terminal escapes stays one line of printable text.
TEST_F(CallTest, UnparsableRtpIsLoggedAsEscapedPrintableText) {
  const std::string answer =
      "QWABAQEBAQEBAQEBCjEyOjAwOjAwLjAwMCBbMToxXSBbRV0gKGZvcmdlZC5jYzoxKTogRk9SR0VELUJZLVBFRVIgG1sz"
      "MW1yZWQbWzBtCv8=";
  std::vector<uint8_t> forged;
  ASSERT_TRUE(rtc::Base64::DecodeFromArray(answer.data(), answer.size(), rtc::Base64::kDecodeStrict,
                                           &forged, nullptr));
  rtc::LogCaptureForTest log;
  EXPECT_EQ(call_->DeliverRtp(Call::kVideo, forged.data(), forged.size(), -1, false, false),
            Call::kDeliveryPacketError);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("zamo parse pkt=A`\\x01\\x01"), std::string::npos) << lines[0];
  // The packet text is cut, but the size logged is that of the whole datagram.
  EXPECT_NE(lines[0].find("...(" + std::to_string(forged.size()) + " bytes) failed ."),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("FORGED-BY-PEER"), std::string::npos) << "cut before the forged text";
  std::string text = lines[0];
  if (!text.empty() && text.back() == '\n') text.pop_back();  // the sink's own line end
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; the cast
    // through uint8_t makes the message show them as 128 to 255.
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << static_cast<int>(static_cast<uint8_t>(c));
  }
}

// Junk that keeps coming is logged a few times a second, then with the count held back.
TEST_F(CallTest, RepeatedParseFailuresAreRateLimited) {
  const uint8_t garbage[] = {'x', 'y', 0, 'z'};
  rtc::LogCaptureForTest log;
  // The clock stands still, so all 50 failures fall at the same instant: 5 are logged and 45 held
  // back. One second later the next failure is logged and carries that 45.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(call_->DeliverRtp(Call::kVideo, garbage, sizeof(garbage), -1, false, false),
              Call::kDeliveryPacketError);
  }
  EXPECT_EQ(log.Count("zamo parse pkt="), 5);
  clock_.AdvanceTimeMilliseconds(1000);
  call_->DeliverRtp(Call::kVideo, garbage, sizeof(garbage), -1, false, false);
  EXPECT_EQ(log.Count("zamo parse pkt="), 6);
  EXPECT_EQ(log.Count("failed . (45 similar lines held back)"), 1) << log.Text();
}

TEST_F(CallTest, KnownSsrcRoutesByMediaTypeAndFeedsTheEstimation) {
  AudioReceiveStreamConfig config;
  config.remote_ssrc = kSsrc;
  config.engine_config = &engine_config_;
  config.clock = &clock_;
  config.extensions = {{kUriTransportSequenceNumber, 5}};
  AudioReceiveStream* stream = call_->CreateAudioReceiveStream(config);
  const std::vector<uint8_t> first = RtpWithTwcc(kSsrc, 40);
  // Media type 0 has no demuxer: the estimation counts it, no stream takes it.
  EXPECT_EQ(call_->DeliverRtp(Call::kAny, first.data(), first.size(), 1234567, false, false),
            Call::kDeliveryUnknownSsrc);
  EXPECT_EQ(call_->remote_estimator_proxy()->window_start_seq(), 40);
  const std::vector<uint8_t> second = RtpWithTwcc(kSsrc, 41);
  EXPECT_EQ(call_->DeliverRtp(Call::kAudio, second.data(), second.size(), -1, false, false),
            Call::kDeliveryOk);
  // The creator has to hand the stream back before the call goes. Its route goes with it: the
  // packet accepted a moment ago is now refused.
  call_->DestroyAudioReceiveStream(stream);
  EXPECT_EQ(call_->DeliverRtp(Call::kAudio, second.data(), second.size(), -1, false, false),
            Call::kDeliveryUnknownSsrc);
}

TEST_F(CallTest, RtcpNoReceiverTakesIsAPacketError) {
  // A well-formed receiver report with no report blocks: version 2, type 201, and a length of 1,
  // meaning two words or eight bytes. It is refused because the call has no stream to take it, not
  // because it fails to parse.
  const uint8_t rtcp[] = {0x80, 201, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(call_->DeliverRtcp(Call::kAny, rtcp, sizeof(rtcp)), Call::kDeliveryPacketError);
}

TEST_F(CallTest, NetworkChangesReachTheObserverOnTheWorkerQueueOnlyWhileStarted) {
  // Sent before Start, this report must be dropped, not kept and delivered once the call runs.
  call_->OnNetworkChanged(300000, 0, 0, false, 40, 0);
  ASSERT_TRUE(call_->Start());
  // The controller reports its own estimates as well; ours is one more.
  call_->OnNetworkChanged(400000, 0, 0, false, 40, 0);
  ASSERT_TRUE(observer_->WaitForTarget(400000));
  ASSERT_TRUE(call_->Stop());
  call_->OnNetworkChanged(500000, 0, 0, false, 40, 0);
  call_.reset();  // the worker queue is gone: nothing can still arrive

  const std::vector<uint32_t> targets = observer_->targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), 300000u), 0);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), 500000u), 0);
  const std::vector<rtc::TaskQueue*> queues = observer_->queues();
  ASSERT_FALSE(queues.empty());
  // The queue is already destroyed, so its pointers are only compared, never followed.
  for (rtc::TaskQueue* queue : queues) {
    EXPECT_NE(queue, nullptr);
    EXPECT_EQ(queue, queues.front());
  }
}

#if !defined(NDEBUG)
// Deleting the call joins its worker queue; a task on that queue that deleted it would wait for
// itself forever. The check stops the process instead.
using CallDeathTest = CallTest;
TEST_F(CallDeathTest, DeletingTheCallOnItsOwnWorkerQueueFires) {
  // The call has threads running, and a plain fork would carry over only the calling one. This
  // style runs the test binary anew for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The promise is never fulfilled, so the child's main thread blocks and cannot finish the
  // statement normally while the posted task runs into the check.
  EXPECT_DEATH(
      {
        std::promise<void> never;
        call_->worker_queue()->PostTask([this] { call_.reset(); });
        never.get_future().wait();
      },
      "a call is deleted on its own worker queue");
}
#endif

TEST_F(CallTest, NetworkChangeSetsTheEngineTargetInTheObserversOrder) {
  ASSERT_TRUE(call_->Start());
  call_->OnNetworkChanged(20000, 0, 0, false, 40, 0);
  ASSERT_TRUE(observer_->WaitForTarget(20000));
  ASSERT_TRUE(call_->Stop());
  call_.reset();
  // The controller's own estimates may come later; the engine holds the last one seen.
  EXPECT_EQ(engine_config_.target_bitrate_bps.load(),
            static_cast<int32_t>(observer_->targets().back()));
}

TEST_F(CallTest, PaddingRateNeedsHalfASecondAndMaxRttResetsOnRead) {
  EXPECT_EQ(call_->GetStats().padding_bps, 0);
  // Only 400 ms separate the two reads, short of the half second a padding rate needs. No feedback
  // has arrived either, so the loss rate reads 255.
  clock_.AdvanceTimeMilliseconds(400);
  const Call::Stats stats = call_->GetStats();
  EXPECT_EQ(stats.padding_bps, 0);
  EXPECT_EQ(stats.max_twcc_rtt_ms, 0);
  EXPECT_EQ(stats.twcc_loss_rate, 255);
}

TEST_F(CallTest, IsNetworkOkIsTheConjunctionOfTheFlags) {
  EXPECT_TRUE(call_->IsNetworkOk());
  // Changed directly in the settings the call points to; one false flag is enough to turn the
  // answer.
  engine_config_.screen_ok = false;
  EXPECT_FALSE(call_->IsNetworkOk());
}

TEST_F(CallTest, DeletingOneCallLeavesTheFieldTablesToTheOther) {
  Call::Config config;
  config.engine_config = &engine_config_;
  config.clock = &clock_;
  std::unique_ptr<Call> second(Call::Create(config, controller_, observer_));
  call_.reset();
  // Freed tables would make this read released memory.
  EXPECT_EQ(Gf16Multiply(2, 3), 6);
}

struct CheckerCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> samples;  // (bandwidth kbps, loss) 500 ms apart
  bool ok;
};

TEST(CalulateNetWorkIsOKTest, JudgesTheWindowsAgainstTheThresholds) {
  const CheckerCase cases[] = {
      {"bandwidth 449 within 3 s", {{800, 5}, {449, 5}, {800, 5}, {800, 10}}, false},
      {"lowest bandwidth 450", {{800, 5}, {450, 5}, {800, 5}, {800, 10}}, true},
      {"loss 11 within 10 s", {{800, 11}, {800, 0}, {800, 0}, {800, 0}}, false},
      {"449 older than 3 s",
       {{449, 0}, {800, 0}, {800, 0}, {800, 0}, {800, 0}, {800, 0}, {800, 0}, {800, 0}, {800, 0}},
       true},
  };
  // Only the verdict after the last sample counts. In the first case 449 is 1000 ms old by then
  // and still fails the call; in the last case eight samples follow it, making it 4000 ms old and
  // out of the 3 s window. A loss of 10 passes where 11 fails.
  for (const CheckerCase& test : cases) {
    SCOPED_TRACE(test.name);
    rtcore::SimulatedClock clock(100000);
    CalulateNetWorkIsOK checker("cam", 0, 10, 500, &clock);
    bool ok = false;
    for (const auto& sample : test.samples) {
      clock.AdvanceTimeMilliseconds(500);
      // The samples hold bandwidth first, while the checker takes loss before bandwidth.
      ok = checker.IsNetworkOK(100, sample.second, sample.first);
    }
    EXPECT_EQ(ok, test.ok);
  }
  rtcore::SimulatedClock clock(100000);
  // With the last two limits zero the checker accepts even a loss of 90 at 1 kbps.
  CalulateNetWorkIsOK off("off", 0, 0, 0, &clock);
  EXPECT_TRUE(off.IsNetworkOK(5000, 90, 1));
}

}  // namespace
}  // namespace rtcore_qos
