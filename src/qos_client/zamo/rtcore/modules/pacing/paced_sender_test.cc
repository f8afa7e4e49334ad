/*
 * Drives the pacer through its public interface and checks what it releases, when, and at what
 * rate. In the fixture tests a simulated clock is advanced by hand and Process is called directly,
 * so timing is exact; packets go in through Insert, leave through a recording packet sender, and
 * are checked there or in the pacer's statistics. Behaviour that depends on the network is steered
 * by fields of the shared EngineConfig and by global switches overridden for a scope. The last
 * test runs a real pacer thread against a producer thread to exercise locking and the call back
 * into the pacer.
 */
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kAudioSsrc = 11;
constexpr uint32_t kVideoSsrc = 22;
constexpr uint32_t kScreenSsrc = 33;

class RecordingPacketSender : public PacedSender::PacketSender {
 public:
  struct Sent {
    uint32_t ssrc;
    uint16_t sequence_number;
    bool retransmission;
    int32_t probe_cluster_id;
  };
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t /*capture_time_ms*/,
                        bool retransmission, const PacedPacketInfo& pacing_info) override {
    // A refusal leaves no record, so `sent` holds accepted packets only and its size can be set
    // against the queue size.
    if (!accept) return false;
    sent.push_back({ssrc, sequence_number, retransmission, pacing_info.probe_cluster_id});
    return true;
  }
  // Reports the full amount as sent, which is why the pacer's padding total can be compared with
  // the recorded requests.
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& /*pacing_info*/) override {
    padding_requests.push_back(bytes);
    return bytes;
  }

  bool accept = true;
  std::vector<Sent> sent;
  std::vector<size_t> padding_requests;
};

class PacedSenderTest : public ::testing::Test {
 protected:
  // Stamps the packet with the simulated time, so its queue age grows only through Step. The
  // priority is the sixth argument here but the first of InsertPacket.
  void Insert(uint32_t ssrc, uint16_t sequence_number, int frame_type, bool retransmission,
              bool is_screen, int priority, size_t bytes = 100, int tid = 0) {
    pacer_.InsertPacket(priority, ssrc, sequence_number, clock_.NowMillis(), bytes, retransmission,
                        0, frame_type, FrameLayerInfo{tid, false}, is_screen, true);
  }
  // Lets 5 ms pass and runs one Process.
  void Step() {
    // Time moves before Process, so that the round finds 5 ms elapsed and budget to refill.
    clock_.AdvanceTimeMilliseconds(5);
    pacer_.Process();
  }

  // Starts above zero, so that a recorded time can be told from an unset 0 or -1.
  rtcore::SimulatedClock clock_{10000000};
  EngineConfig config_;
  RecordingPacketSender sender_;
  // Declared last, so it is built after and destroyed before the clock, sender and config it
  // points to, as the constructor's contract demands.
  PacedSender pacer_{&clock_, &sender_, nullptr, &config_};
};

TEST_F(PacedSenderTest, FreshStatsLine) {
  EXPECT_EQ(pacer_.StatsToString(pacer_.GetStats()),
            "stats:: ai_bytes:0 ao_bytes:0 ab_bytes:0 vi_fps:0 vi_bytes:0 vo_fps:0 vo_bytes:0 "
            "vb_bytes:0 si_fps:0 si_bytes:0 so_fps:0 so_bytes:0 sb_bytes:0 sb_frames:0 "
            "pd_bytes:0 cw_bytes:-1 infly_bytes:0 ti_kbps:0 to_kbps:0 tri_kbps:0 tro_kbps:0 "
            "pr_kbps:0 pdelay_ms:0 pbuffer_kbps:0 send_kbps:0;");
}

TEST_F(PacedSenderTest, OneProcessSendsTheKindQueuesInOrderWhateverThePriorities) {
  // High enough that the budget cannot split the round: even unscaled, 10 Mbit/s gives 6250 bytes
  // in 5 ms, against 600 queued.
  pacer_.SetEstimatedBitrate(10000000);
  // Inserted in reverse kind order, with priorities that would invert it.
  Insert(kScreenSsrc, 6, 4, false, true, 0);
  Insert(kScreenSsrc, 5, 4, true, true, 0);
  Insert(kVideoSsrc, 4, 4, false, false, 0);
  Insert(kVideoSsrc, 3, 4, true, false, 0);
  Insert(kAudioSsrc, 2, 1, false, false, 3);
  Insert(kAudioSsrc, 1, 1, true, false, 3);
  Step();
  ASSERT_EQ(sender_.sent.size(), 6u);
  // Each sequence number is the packet's place in the expected order, so a queue served out of
  // turn shows at its index.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(sender_.sent[i].sequence_number, i + 1) << i;
  EXPECT_TRUE(sender_.sent[0].retransmission);
  EXPECT_FALSE(sender_.sent[1].retransmission);

  const std::string stats = pacer_.StatsToString(pacer_.GetStats());
  // Retransmissions are counted apart: two audio packets of 100 bytes passed through, yet ai_bytes
  // and ao_bytes read 100.
  EXPECT_NE(stats.find(" ai_bytes:100 ao_bytes:100 ab_bytes:0 vi_fps:1 vi_bytes:100 vo_fps:1 "
                       "vo_bytes:100 vb_bytes:0 si_fps:1 si_bytes:100 so_fps:1 so_bytes:100 "),
            std::string::npos)
      << stats;
  // The snapshot consumed the interval counts.
  EXPECT_NE(pacer_.StatsToString(pacer_.GetStats()).find(" ai_bytes:0 ao_bytes:0 "),
            std::string::npos);
}

TEST_F(PacedSenderTest, FullWindowHoldsEverythingUnlessMinPacingBudgetIsAllowed) {
  pacer_.SetEstimatedBitrate(10000000);
  pacer_.SetFeedbackBandwidth(0);  // no drain of the bytes in flight
  pacer_.SetCongestionWindow(1000);
  pacer_.UpdateOutstandingData(100000);
  Insert(kVideoSsrc, 1, 4, false, false, 3);
  Step();
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(sender_.padding_requests.empty());

  // Window and bytes in flight stay as they were; the switch alone lets the waiting packet out.
  ScopedSwitch<bool> low_bw(&QivGlobalConfig::qos_config.enable_low_bw_for_min_pacing, true);
  Step();
  EXPECT_EQ(sender_.sent.size(), 1u);
}

TEST_F(PacedSenderTest, WindowScalesWithTheSwitchAndOpensForAScreenShareOnAGoodNetwork) {
  pacer_.SetCongestionWindow(1000);
  // Relies on untouched defaults: with the switch on, the requested 1000 bytes are widened by
  // half.
  EXPECT_EQ(pacer_.GetStats().congestion_window_bytes, 1500);
  {
    ScopedSwitch<bool> x2(&QivGlobalConfig::qos_config.enable_dropframebpsx2_when_net_ok, false);
    pacer_.SetCongestionWindow(1000);
    EXPECT_EQ(pacer_.GetStats().congestion_window_bytes, 1000);
  }
  config_.is_pub_stream_have_screen = true;
  pacer_.SetCongestionWindow(1000);
  // -1 is the value for no window: with a screen in the stream the requested size is not scaled
  // but set aside.
  EXPECT_EQ(pacer_.GetStats().congestion_window_bytes, -1);
}

TEST_F(PacedSenderTest, NextProcessIsDueFiveMillisecondsAfterTheLast) {
  pacer_.Process();
  EXPECT_EQ(pacer_.TimeUntilNextProcess(), 5);
  clock_.AdvanceTimeMilliseconds(2);
  EXPECT_EQ(pacer_.TimeUntilNextProcess(), 3);
  clock_.AdvanceTimeMilliseconds(3);
  EXPECT_EQ(pacer_.TimeUntilNextProcess(), 0);
}

TEST_F(PacedSenderTest, PacingRateFromTheEstimateAndFromTheController) {
  config_.network_ok = false;
  pacer_.SetEstimatedBitrate(1000000);
  // The estimate path applies kDefaultPaceMultiplier: 1000 kbps * 2.5.
  EXPECT_EQ(pacer_.GetStats().pacing_bitrate_kbps, 2500);

  struct Case {
    bool network_ok;
    bool screen;
    bool x2_switch;
    double gain;
    // Expected rate for a controller rate of 1000 kbps. A good network doubles it, or triples it
    // with the switch on, and a screen raises 3000 to 7500. A gain of 0.5 ends the fast drain but
    // does not itself scale the rate, so 1000 is expected, not 500.
    int64_t kbps;
  } cases[] = {
      {false, false, true, 1.0, 1000}, {true, false, true, 1.0, 3000},
      {true, false, false, 1.0, 2000}, {true, false, true, 0.5, 1000},
      {true, true, true, 1.0, 7500},
  };
  for (const Case& c : cases) {
    config_.network_ok = c.network_ok;
    config_.is_pub_stream_have_screen = c.screen;
    ScopedSwitch<bool> x2(&QivGlobalConfig::qos_config.enable_dropframebpsx2_when_net_ok,
                          c.x2_switch);
    // Gain, config and switch are in place before SetPacingRates, so the rate read back reflects
    // the whole case.
    pacer_.SetPaceGain(c.gain);
    pacer_.SetPacingRates(1000000, 0);
    EXPECT_EQ(pacer_.GetStats().pacing_bitrate_kbps, c.kbps)
        << c.network_ok << c.screen << c.x2_switch << c.gain;
  }
}

TEST_F(PacedSenderTest, LossEndsTheFastDrainOfAGoodNetwork) {
  config_.network_ok = true;
  pacer_.SetPaceGain(1.0);
  ScopedSwitch<bool> x2(&QivGlobalConfig::qos_config.enable_dropframebpsx2_when_net_ok, false);
  // Loss of the last feedback; the pacing rate for 1 Mbit/s, and the bytes in flight taken off
  // in 5 ms at a feedback rate of 800 kbit/s (500 bytes at 1x).
  const struct {
    float loss;
    int64_t kbps;
    int64_t drained;
  } kCases[] = {{0.0f, 2000, 1000}, {0.05f, 2000, 1000}, {0.099f, 2000, 1000},
                {0.1f, 1000, 500},  {0.6f, 1000, 500}};
  // 0.099 and 0.1 pin the limit: a loss of exactly 10% already ends the fast drain.
  for (const auto& c : kCases) {
    config_.feedback_loss_ratio.store(c.loss);
    pacer_.SetPacingRates(1000000, 0);
    EXPECT_EQ(pacer_.GetStats().pacing_bitrate_kbps, c.kbps) << c.loss;
    pacer_.SetFeedbackBandwidth(800000);
    // Set anew for each case, so the difference below is one Step's drain; nothing is queued that
    // could add to the bytes in flight.
    pacer_.UpdateOutstandingData(100000);
    Step();
    EXPECT_EQ(100000 - pacer_.GetStats().outstanding_bytes, c.drained) << c.loss;
  }
}

// For ten seconds after the controller cut its estimate to what the link delivered, the queue
// drains at the estimate, however low the loss of the last feedback.
TEST_F(PacedSenderTest, ACutToTheDeliveredRateHoldsTheFastDrainOffForTenSeconds) {
  config_.network_ok = true;
  pacer_.SetPaceGain(1.0);
  ScopedSwitch<bool> x2(&QivGlobalConfig::qos_config.enable_dropframebpsx2_when_net_ok, false);
  config_.feedback_loss_ratio.store(0.0f);
  // Sets the same rate again before each reading, so that the age of the cut is judged at the
  // current simulated time.
  auto pacing_kbps = [this] {
    pacer_.SetPacingRates(1000000, 0);
    return pacer_.GetStats().pacing_bitrate_kbps;
  };
  EXPECT_EQ(pacing_kbps(), 2000);  // no cut yet
  config_.delivery_cut_ms.store(clock_.NowMillis());
  EXPECT_EQ(pacing_kbps(), 1000);
  // The hold covers 9999 ms after the cut and is over at exactly 10000 ms.
  clock_.AdvanceTimeMilliseconds(9999);
  EXPECT_EQ(pacing_kbps(), 1000);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(pacing_kbps(), 2000);
}

TEST_F(PacedSenderTest, PacketsLeaveAtThePacingRate) {
  config_.network_ok = false;
  pacer_.SetPacingRates(800000, 0);  // 800 kbps: 100 bytes per ms
  constexpr int kPackets = 50;       // 60000 bytes: 600 ms
  for (int i = 0; i < kPackets; ++i)
    Insert(kVideoSsrc, static_cast<uint16_t>(i), 4, false, false, 3, 1200);
  int64_t elapsed_ms = 0;
  // The 2000 ms limit ends the loop if the pacer stalls; the check below then fails instead of the
  // test hanging.
  while (sender_.sent.size() < kPackets && elapsed_ms < 2000) {
    Step();
    elapsed_ms += 5;
  }
  EXPECT_NEAR(elapsed_ms, 600, 60);
}

// The controller's rate steps up and down every few milliseconds as its gain cycles: over a
// second the packets take no more than the rates allowed, whatever each step down finds owed.
TEST_F(PacedSenderTest, ARateThatFallsAgainAndAgainIsStillKept) {
  config_.network_ok = false;
  constexpr size_t kPacketBytes = 1200;
  // 240000 bytes, far more than the rates allow in a second, so the queue never runs dry and the
  // budget alone limits sending.
  for (int i = 0; i < 200; ++i)
    Insert(kVideoSsrc, static_cast<uint16_t>(i), 4, false, false, 3, kPacketBytes);
  int64_t allowed_bytes = 0;
  for (int step = 0; step < 200; ++step) {
    const int64_t bps = step % 2 == 0 ? 200000 : 120000;
    pacer_.SetPacingRates(static_cast<uint32_t>(bps), 0);
    Step();
    // Bits per second times 5 ms, in bytes: 125 for the higher rate and 75 for the lower, 20000
    // over the 200 steps.
    allowed_bytes += bps * 5 / 8000;
  }
  const int64_t sent_bytes = static_cast<int64_t>(sender_.sent.size() * kPacketBytes);
  // What a full window at the higher rate and one packet past the budget add.
  EXPECT_LE(sent_bytes, allowed_bytes + 2500 + static_cast<int64_t>(kPacketBytes));
  // At least 18800 bytes, so 16 packets: a pacer that let each step down cost it budget would fall
  // short here.
  EXPECT_GE(sent_bytes, allowed_bytes - static_cast<int64_t>(kPacketBytes));
}

// Before the link has delivered anything, the start rate caps the pace whatever the factors of
// a good network make of the controller's rate, and no padding goes out; lifted, both return.
TEST_F(PacedSenderTest, TheStartRateCapsThePaceAndStopsPaddingUntilLifted) {
  config_.network_ok = true;
  ScopedSwitch<bool> x2(&QivGlobalConfig::qos_config.enable_dropframebpsx2_when_net_ok, true);
  const struct {
    uint32_t cap_bps;
    // At the 800 kbps cap, 100 bytes per ms take 600 ms; uncapped, 3 Mbit/s is 375 bytes per ms,
    // or 160 ms. The ranges lie around these and do not overlap.
    int64_t min_ms;  // to send 60000 bytes
    int64_t max_ms;
    bool pads;
  } kCases[] = {{800000, 560, 660, false}, {0, 100, 250, true}};
  // Runs on across the cases, so the second does not reuse sequence numbers of the first.
  uint16_t sequence_number = 0;
  for (const auto& c : kCases) {
    pacer_.SetStartRateCap(c.cap_bps);
    pacer_.SetPacingRates(1000000, 200000);  // 3 Mbit/s on a good network
    sender_.sent.clear();
    sender_.padding_requests.clear();
    for (int i = 0; i < 50; ++i) Insert(kVideoSsrc, sequence_number++, 4, false, false, 3, 1200);
    int64_t elapsed_ms = 0;
    while (sender_.sent.size() < 50 && elapsed_ms < 2000) {
      Step();
      elapsed_ms += 5;
    }
    EXPECT_GE(elapsed_ms, c.min_ms) << "cap " << c.cap_bps;
    EXPECT_LE(elapsed_ms, c.max_ms) << "cap " << c.cap_bps;
    // One second with an empty queue, the only state in which the pacer asks for padding.
    for (int i = 0; i < 200; ++i) Step();
    EXPECT_EQ(!sender_.padding_requests.empty(), c.pads) << "cap " << c.cap_bps;
  }
}

TEST_F(PacedSenderTest, RefusedPacketsEndTheRoundAndWaitAtTheTop) {
  pacer_.SetEstimatedBitrate(10000000);
  Insert(kVideoSsrc, 1, 4, false, false, 3);
  sender_.accept = false;
  Step();  // returns although nothing can leave
  EXPECT_EQ(pacer_.QueueSizePackets(), 1);
  // Nothing is inserted again: what leaves now is the packet refused before, so a refusal neither
  // loses nor duplicates it.
  sender_.accept = true;
  Step();
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(pacer_.QueueSizePackets(), 0);
  // Starts at -1, so a positive value shows that the send was recorded.
  EXPECT_GT(pacer_.FirstSentPacketTimeMs(), 0);
}

TEST_F(PacedSenderTest, FlushKeepsAudioAndEmptiesTheOtherQueues) {
  Insert(kAudioSsrc, 1, 1, false, false, 0);
  Insert(kAudioSsrc, 2, 1, true, false, 2);
  Insert(kVideoSsrc, 3, 4, false, false, 3);
  Insert(kScreenSsrc, 4, 4, true, true, 2);
  // Nonzero levels, so that the zeros found afterwards can only come from the clean.
  config_.pacer_queue_level_ms = 1500;
  config_.screen_pacer_queue_level_ms = 900;
  pacer_.CleanPacedAllVideoBuffer();
  sender_.accept = false;  // the round only carries out the request
  Step();
  // The queue is gone: the levels that asked for the clean do not ask again.
  EXPECT_EQ(config_.pacer_queue_level_ms.load(), 0);
  EXPECT_EQ(config_.screen_pacer_queue_level_ms.load(), 0);
  // Only audio packet 1 is left; the audio retransmission is flushed along with the video and
  // screen packets.
  EXPECT_EQ(pacer_.QueueSizePackets(), 1);
  EXPECT_GT(pacer_.AudioQueueOldestAgeMs(), 0);
  int64_t clean_time = 0;
  pacer_.GetLastCleanTimeMs(&clean_time);
  // The request is latched: the recorded time is that of the Process that carried it out, 5 ms
  // after the call.
  EXPECT_EQ(clean_time, clock_.NowMillis());
  EXPECT_EQ(config_.video_queue_clean_ms.load(), clock_.NowMillis());  // for the key frame hold
  // A flushed packet is not in the drop maps: its retransmission is queued.
  ScopedSwitch<bool> drop_t(&QivGlobalConfig::qos_config.enable_pace_sender_drop_t, true);
  Insert(kVideoSsrc, 3, 4, true, false, 2);
  EXPECT_EQ(pacer_.QueueSizePackets(), 2);
}

TEST_F(PacedSenderTest, RetransmissionOfADroppedLayerPacketIsRefusedWhileTheSwitchIsOn) {
  Insert(kVideoSsrc, 7, 4, false, false, 3, 100, 2);
  // Only latches the request; the packet leaves the queue in the next Step.
  pacer_.DropTemporalLayer(false, 2);
  Step();
  EXPECT_EQ(pacer_.QueueSizePackets(), 0);
  Insert(kVideoSsrc, 7, 4, true, false, 2, 100, 2);
  EXPECT_EQ(pacer_.QueueSizePackets(), 1);  // both switches off
  {
    ScopedSwitch<bool> drop_t(&QivGlobalConfig::qos_config.enable_pace_sender_drop_t, true);
    Insert(kVideoSsrc, 7, 4, true, false, 2, 100, 2);
    // No Process runs after the first resend was queued, so a count still at 1 means that this one
    // was refused at insertion.
    EXPECT_EQ(pacer_.QueueSizePackets(), 1);
  }
  // The other switch is off again after its block, so this parameter alone must cause the refusal.
  ScopedSwitch<int32_t> clean(&QivGlobalConfig::qos_config.key_and_ltr_clean_param, 1);
  Insert(kVideoSsrc, 7, 4, true, false, 2, 100, 2);
  EXPECT_EQ(pacer_.QueueSizePackets(), 1);
}

TEST_F(PacedSenderTest, PaddingOnlyAfterAFirstPacketAndOverAHundredBytes) {
  pacer_.SetPacingRates(1000000, 100000);  // 100 kbps padding: 62 bytes per 5 ms
  // No packet has been sent yet, so the padding rate alone must not lead to a request.
  Step();
  EXPECT_TRUE(sender_.padding_requests.empty());
  Insert(kAudioSsrc, 1, 1, false, false, 0);
  Step();
  ASSERT_EQ(sender_.sent.size(), 1u);
  // Padding need adds up over rounds: one step's 62 bytes are below kMinPaddingBytes, two steps'
  // 124 or so exceed it.
  Step();
  Step();
  ASSERT_FALSE(sender_.padding_requests.empty());
  EXPECT_GT(sender_.padding_requests[0], 100u);
  // Holds while a single request has gone out; further idle steps would add to the total.
  EXPECT_EQ(pacer_.PaddingBytesSent(), static_cast<int64_t>(sender_.padding_requests[0]));
}

TEST_F(PacedSenderTest, ProbeClusterSendsItsPacketsAsProbesUntilComplete) {
  pacer_.SetEstimatedBitrate(1000000);
  pacer_.CreateProbeCluster(2000000);  // 3750 bytes, 5 probes
  // Four packets of 1000 bytes cover the 3750 bytes, but the cluster also wants five probes.
  // Twenty packets outlast it, so the last ones must leave as ordinary media.
  for (uint16_t i = 0; i < 20; ++i) Insert(kVideoSsrc, i, 4, false, false, 3, 1000);
  EXPECT_EQ(pacer_.TimeUntilNextProcess(), 0);  // a probe is due
  Step();                                       // probes, too, wait for media budget
  ASSERT_FALSE(sender_.sent.empty());
  EXPECT_EQ(sender_.sent[0].probe_cluster_id, 0);
  // Even at an unscaled 1 Mbit/s, 20000 bytes take 160 ms, within the 200 ms these 40 steps allow.
  for (int i = 0; i < 40 && pacer_.QueueSizePackets() > 0; ++i) Step();
  int probes = 0;
  for (const auto& sent : sender_.sent) probes += sent.probe_cluster_id == 0 ? 1 : 0;
  EXPECT_GE(probes, 5);
  EXPECT_EQ(sender_.sent.back().probe_cluster_id, PacedPacketInfo::kNotAProbe);
}

TEST_F(PacedSenderTest, UnknownFrameTypeIsDiscarded) {
  // 0 and 5 lie just outside the types 1 and 4 that the other tests queue; the packets are
  // discarded at insertion, without a Process.
  Insert(kVideoSsrc, 1, 0, false, false, 3);
  Insert(kVideoSsrc, 2, 5, false, false, 3);
  EXPECT_EQ(pacer_.QueueSizePackets(), 0);
}

}  // namespace
}  // namespace rtcore_qos

namespace rtcore_qos {
namespace {

// Counts sends from the pacer thread and calls back into the pacer while it is unlocked.
class ReentrantPacketSender : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacedPacketInfo&) override {
    // Takes the pacer's lock from inside a send. It comes before `mutex` is locked, so the two are
    // not nested here.
    pacer->QueueSizePackets();
    std::lock_guard<std::mutex> lock(mutex);
    ++sent;
    changed.notify_all();
    return true;
  }
  size_t TimeToSendPadding(size_t, const PacedPacketInfo&) override { return 0; }

  // Set after construction, because the pacer's constructor itself needs the sender; it must be
  // set before the thread starts, as every send uses it.
  PacedSender* pacer = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  int sent = 0;
};

TEST(PacedSenderThreadTest, PacerThreadSendsWhatAnotherThreadInserts) {
  constexpr int kPackets = 200;
  ReentrantPacketSender sender;
  // Runs on the real clock and without a config, which the constructor permits. Declared after the
  // sender, so it is destroyed first.
  PacedSender pacer(rtcore::Clock::SystemClock(), &sender, nullptr, nullptr);
  sender.pacer = &pacer;
  // 100000 bytes at 50 Mbit/s take 16 ms even unscaled, so the 5 s wait below leaves ample room on
  // a slow machine.
  pacer.SetEstimatedBitrate(50000000);
  std::unique_ptr<ProcessThread> thread = ProcessThread::Create("ZAMO_PacerThread");
  thread->RegisterModule(&pacer, RTC_FROM_HERE);
  thread->Start();
  std::thread producer([&pacer] {
    for (int i = 0; i < kPackets; ++i) {
      pacer.InsertPacket(3, 1, static_cast<uint16_t>(i), -1, 500, false, 0, 4,
                         FrameLayerInfo{0, false}, false, true);
    }
  });
  producer.join();
  {
    // The block frees the mutex before Stop: the pacer thread locks it for each send, and stopping
    // the thread with the mutex held could hang after a timeout.
    std::unique_lock<std::mutex> lock(sender.mutex);
    // The predicate is checked before waiting, so packets that were all sent before this point are
    // not missed.
    EXPECT_TRUE(sender.changed.wait_for(lock, std::chrono::seconds(5),
                                        [&sender] { return sender.sent == kPackets; }));
  }
  // Stopped and deregistered while the pacer still exists, since the thread calls Process through
  // a plain pointer.
  thread->Stop();
  thread->DeRegisterModule(&pacer);
  EXPECT_EQ(pacer.QueueSizePackets(), 0);
}

}  // namespace
}  // namespace rtcore_qos
