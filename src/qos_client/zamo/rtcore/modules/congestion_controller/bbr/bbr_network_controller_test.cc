// The BBR controller against a simulated bottleneck (fixed capacity, FIFO, fixed one-way delay,
// feedback every 50 ms), and its constraint handling.
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/bbr_network_controller.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"

namespace rtcore_qos {
namespace bbr {
namespace {

constexpr int64_t kPacketBytes = 1200;
constexpr int64_t kFeedbackIntervalMs = 50;

NetworkControllerConfig Config(EngineConfig* shared, std::optional<int64_t> max_bps) {
  NetworkControllerConfig config;
  config.constraints.at_time = Timestamp::Millis(0);
  config.constraints.min_data_rate = DataRate::Bps(30000);
  if (max_bps) config.constraints.max_data_rate = DataRate::Bps(*max_bps);
  config.constraints.starting_rate = DataRate::Bps(800000);
  config.shared_state = shared;
  return config;
}

// Sends at the controller's pacing rate within its window through a bottleneck of
// `capacity_bps` and `one_way_ms` each way; feedback every 50 ms of the receiver. The
// bottleneck's queue is unbounded unless a limit is set; then what would wait longer is dropped.
class BottleneckSim {
 public:
  BottleneckSim(int64_t capacity_bps, int64_t one_way_ms, std::optional<int64_t> max_bps)
      : capacity_bps_(capacity_bps),
        one_way_ms_(one_way_ms),
        bbr_(Config(&shared_, max_bps)) {}

  // One millisecond at a time; `check` sees every update.
  void Run(int64_t ms, const std::function<void(const NetworkControlUpdate&)>& check = nullptr) {
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMilliseconds(1);
      const int64_t now_ms = clock_.NowMillis();
      budget_bytes_ += static_cast<double>(std::min(pacing_bps_, media_limit_bps_)) / 8000.0;
      budget_bytes_ = std::min(budget_bytes_, 10.0 * kPacketBytes);
      while (budget_bytes_ >= kPacketBytes && in_flight_ + kPacketBytes <= window_bytes_) {
        SendPacket(now_ms);
        budget_bytes_ -= kPacketBytes;
      }
      if (audio_interval_ms_ > 0 && now_ms % audio_interval_ms_ == 0) {
        SendPacket(now_ms, audio_bytes_);
        budget_bytes_ -= static_cast<double>(audio_bytes_);
      }
      if (now_ms % kFeedbackIntervalMs == 0) Feedback(now_ms, check);
    }
  }

  // `packets` sent at once, past the pace and the window (a key frame leaving a full budget).
  void Burst(int packets) {
    for (int i = 0; i < packets; ++i) SendPacket(clock_.NowMillis());
  }

  BbrNetworkController& bbr() { return bbr_; }
  rtcore::SimulatedClock& clock() { return clock_; }
  EngineConfig& shared() { return shared_; }
  int64_t pacing_bps() const { return pacing_bps_; }
  void set_capacity_bps(int64_t bps) { capacity_bps_ = bps; }
  // Every n-th packet is reported lost (0: none).
  void set_lose_every(int64_t n) { lose_every_ = n; }
  // Each packet is lost with this probability, from a fixed seed.
  void set_random_loss(double share) { random_loss_ = share; }
  void set_queue_limit_ms(int64_t ms) { queue_limit_ms_ = ms; }
  // A dropped packet is reported once a later packet arrives, as a receiver sees it, not with
  // the packet ahead of it. The window holds the sender until then.
  void set_drops_seen_late(bool late) { drops_seen_late_ = late; }
  // The link passes a packet as soon as it is free and then stays busy for the packet's time, as
  // a token bucket does, instead of delivering it at the end of that time.
  void set_passes_at_once(bool at_once) { passes_at_once_ = at_once; }
  // The paced packets follow the pace up to this rate: a sender with less to send.
  void set_media_limit_bps(int64_t bps) { media_limit_bps_ = bps; }
  // Besides the paced packets, one of `bytes` every `interval_ms`, sent whatever the pace and the
  // window allow and charged to the pace.
  void set_audio(int64_t bytes, int64_t interval_ms) {
    audio_bytes_ = bytes;
    audio_interval_ms_ = interval_ms;
  }

 private:
  struct Packet {
    int64_t sequence_number;
    int64_t send_ms;
    int64_t arrival_ms;  // at the receiver
    bool dropped;
    int64_t bytes;
  };

  bool Lost(const Packet& packet) {
    if (packet.dropped) return true;
    if (lose_every_ > 0 && packet.sequence_number % lose_every_ == 0) return true;
    return random_loss_ > 0 &&
           static_cast<double>(random_()) < random_loss_ * static_cast<double>(random_.max());
  }

  bool LaterPacketArrived(int64_t now_ms) const {
    for (const Packet& later : in_network_) {
      if (!later.dropped) return later.arrival_ms <= now_ms - one_way_ms_;
    }
    return false;
  }

  void SendPacket(int64_t now_ms, int64_t bytes = kPacketBytes) {
    const int64_t serialise_us = bytes * 8 * 1000000 / capacity_bps_;
    const int64_t start_us = std::max(link_free_us_, now_ms * 1000);
    Packet packet{++sequence_number_, now_ms, 0, false, bytes};
    if (queue_limit_ms_ > 0 && start_us - now_ms * 1000 > queue_limit_ms_ * 1000) {
      // Dropped: reported with the packet ahead of it.
      packet.dropped = true;
      packet.arrival_ms = start_us / 1000 + one_way_ms_;
    } else {
      link_free_us_ = start_us + serialise_us;
      packet.arrival_ms = (passes_at_once_ ? start_us : link_free_us_) / 1000 + one_way_ms_;
    }
    in_flight_ += bytes;
    SentPacket sent;
    sent.send_time = Timestamp::Millis(now_ms);
    sent.size = DataSize::Bytes(bytes);
    sent.sequence_number = packet.sequence_number;
    sent.data_in_flight = DataSize::Bytes(in_flight_);
    bbr_.OnSentPacket(sent);
    in_network_.push_back(packet);
  }

  // The feedback the receiver sent one way ago, covering what had arrived by then.
  void Feedback(int64_t now_ms, const std::function<void(const NetworkControlUpdate&)>& check) {
    TransportPacketsFeedback feedback;
    feedback.feedback_time = Timestamp::Millis(now_ms);
    feedback.prior_in_flight = DataSize::Bytes(in_flight_);
    while (!in_network_.empty() && in_network_.front().arrival_ms <= now_ms - one_way_ms_) {
      const Packet& packet = in_network_.front();
      if (drops_seen_late_ && packet.dropped && !LaterPacketArrived(now_ms)) break;
      PacketResult result;
      result.sent_packet.send_time = Timestamp::Millis(packet.send_ms);
      result.sent_packet.size = DataSize::Bytes(packet.bytes);
      result.sent_packet.sequence_number = packet.sequence_number;
      result.receive_time =
          Lost(packet) ? Timestamp::PlusInfinity() : Timestamp::Millis(packet.arrival_ms);
      feedback.packet_feedbacks.push_back(result);
      in_flight_ -= packet.bytes;
      in_network_.pop_front();
    }
    feedback.data_in_flight = DataSize::Bytes(in_flight_);
    feedback.feedback_sequence_number = static_cast<uint8_t>(++feedback_count_);
    const NetworkControlUpdate update = bbr_.OnTransportPacketsFeedback(feedback);
    if (!update.pacer_config) return;
    pacing_bps_ = update.pacer_config->data_rate().bps();
    window_bytes_ = update.congestion_window->bytes();
    if (check) check(update);
  }

  rtcore::SimulatedClock clock_{1000000000};
  EngineConfig shared_;
  int64_t capacity_bps_;
  const int64_t one_way_ms_;
  BbrNetworkController bbr_;
  std::deque<Packet> in_network_;
  int64_t sequence_number_ = 0;
  int64_t in_flight_ = 0;
  int64_t link_free_us_ = 0;
  double budget_bytes_ = 0;
  int64_t pacing_bps_ = 300000;
  int64_t window_bytes_ = 4300;
  int feedback_count_ = 0;
  int64_t lose_every_ = 0;
  double random_loss_ = 0;
  std::mt19937 random_{7};
  int64_t queue_limit_ms_ = 0;
  bool drops_seen_late_ = false;
  bool passes_at_once_ = false;
  int64_t media_limit_bps_ = std::numeric_limits<int64_t>::max();
  int64_t audio_bytes_ = 0;
  int64_t audio_interval_ms_ = 0;
};

TEST(BbrNetworkControllerTest, FeedbackBeforeAnySentPacketIsLoggedAndStillProcessed) {
  rtcore::SimulatedClock clock;
  rtc::LogCaptureForTest log;
  EngineConfig shared;
  BbrNetworkController bbr(Config(&shared, std::nullopt));
  TransportPacketsFeedback feedback;
  feedback.feedback_time = Timestamp::Millis(1000);
  PacketResult result;
  result.sent_packet.send_time = Timestamp::Millis(900);
  result.sent_packet.size = DataSize::Bytes(1000);
  result.sent_packet.sequence_number = 1;
  result.receive_time = Timestamp::Millis(950);
  feedback.packet_feedbacks.push_back(result);
  const NetworkControlUpdate update = bbr.OnTransportPacketsFeedback(feedback);
  EXPECT_EQ(log.Matching("Received feedback before information about sent packets.").size(), 1u);
  EXPECT_TRUE(update.target_rate.has_value());
  // A feedback without packets changes nothing.
  EXPECT_FALSE(bbr.OnTransportPacketsFeedback(TransportPacketsFeedback()).target_rate);
}

TEST(BbrNetworkControllerTest, RatesAndWindowsStayInBoundsAndTheModesFollowEachOther) {
  BottleneckSim sim(1000000, 20, std::nullopt);
  std::vector<BbrNetworkController::Mode> modes{sim.bbr().mode()};
  int updates = 0;
  sim.Run(20000, [&](const NetworkControlUpdate& update) {
    ++updates;
    const int64_t pacing = update.pacer_config->data_rate().bps();
    EXPECT_GE(pacing, 50000);
    EXPECT_LE(pacing, 6000000);
    EXPECT_GE(update.congestion_window->bytes(), 200);
    EXPECT_LE(update.congestion_window->bytes(), 1250000);
    if (modes.back() != sim.bbr().mode()) modes.push_back(sim.bbr().mode());
  });
  EXPECT_GT(updates, 300);
  using M = BbrNetworkController::Mode;
  EXPECT_EQ(modes, (std::vector<M>{M::STARTUP, M::DRAIN, M::PROBE_BW}));
  EXPECT_TRUE(sim.bbr().is_at_full_bandwidth());
  // The estimate found the bottleneck.
  std::optional<TargetTransferRate> last;
  sim.Run(1000, [&](const NetworkControlUpdate& update) { last = update.target_rate; });
  ASSERT_TRUE(last);
  EXPECT_GT(last->target_rate.bps(), 600000);
  EXPECT_LT(last->target_rate.bps(), 1400000);
}

TEST(BbrNetworkControllerTest, StartupIsCappedUntilFullBandwidthAndEndsAfterThreeFlatRounds) {
  ScopedSwitch<bool> limit(&QivGlobalConfig::qos_config.enable_limit_for_bbr_startup, true);
  rtc::LogCaptureForTest log(0, rtc::kLogInfo);
  BottleneckSim sim(8000000, 20, std::nullopt);
  bool checked_in_startup = false;
  sim.Run(10000, [&](const NetworkControlUpdate& update) {
    if (sim.bbr().is_at_full_bandwidth()) return;
    checked_in_startup = true;
    EXPECT_LE(update.best_bandwidth->bps(), 2500000);
    EXPECT_LE(update.target_rate->target_rate.bps(), 2500000);
    EXPECT_LE(update.pacer_config->data_rate().bps(), 2500000);
  });
  EXPECT_TRUE(checked_in_startup);
  ASSERT_TRUE(sim.bbr().is_at_full_bandwidth());
  // The check that ended STARTUP was the third without 25 % growth.
  const auto lines = log.Matching("CheckIfFullBandwidthReachedis_at_full_bandwidth 1");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("rounds_without_bandwidth_gain_ 3"), std::string::npos)
      << lines.front();
}

TEST(BbrNetworkControllerTest, ARoundAlsoStartsAfter2001MsWithoutNewAcknowledgements) {
  rtcore::SimulatedClock clock;
  EngineConfig shared;
  BbrNetworkController bbr(Config(&shared, std::nullopt));
  for (int64_t n = 1; n <= 2; ++n) {
    SentPacket sent;
    sent.send_time = Timestamp::Millis(clock.NowMillis());
    sent.size = DataSize::Bytes(1000);
    sent.sequence_number = n;
    sent.data_in_flight = DataSize::Bytes(1000 * n);
    bbr.OnSentPacket(sent);
  }
  auto ack_first = [&] {
    TransportPacketsFeedback feedback;
    feedback.feedback_time = Timestamp::Millis(clock.NowMillis());
    PacketResult result;
    result.sent_packet.send_time = Timestamp::Millis(0);
    result.sent_packet.size = DataSize::Bytes(1000);
    result.sent_packet.sequence_number = 1;
    result.receive_time = Timestamp::Millis(clock.NowMillis() - 10);
    feedback.packet_feedbacks.push_back(result);
    bbr.OnTransportPacketsFeedback(feedback);
  };
  ack_first();
  EXPECT_EQ(bbr.round_trip_count(), 1);  // 1 is past the end of round 0
  clock.AdvanceTimeMilliseconds(2000);
  ack_first();
  EXPECT_EQ(bbr.round_trip_count(), 1);
  clock.AdvanceTimeMilliseconds(1);
  ack_first();
  EXPECT_EQ(bbr.round_trip_count(), 2);
}

// With feedback every 50 ms the data in flight before a feedback covers the round trip and the
// feedback interval, more than the drain target: the 0.75 phase is held while the offset moves
// on each round, and phase 0 still probes at 1.25 once every eight rounds.
TEST(BbrNetworkControllerTest, TheHeldDrainPhaseStillProbesEveryEighthRound) {
  BottleneckSim sim(1000000, 20, std::nullopt);
  sim.Run(20000);
  ASSERT_EQ(sim.bbr().mode(), BbrNetworkController::Mode::PROBE_BW);
  int held = 0;      // updates at 0.75 with the offset past 1
  int probes = 0;    // updates at 1.25, always at offset 0
  int64_t run = 0;   // rounds spent below 1 since the last probe
  int64_t longest = 0;
  int32_t offset = sim.bbr().cycle_current_offset();
  int64_t round = sim.bbr().round_trip_count();
  sim.Run(10000, [&](const NetworkControlUpdate& update) {
    const int32_t next = sim.bbr().cycle_current_offset();
    EXPECT_TRUE(next == offset || next == (offset + 1) % 8) << offset << " -> " << next;
    offset = next;
    const int64_t rounds = sim.bbr().round_trip_count() - round;
    round = sim.bbr().round_trip_count();
    if (update.pacing_gain > 1) {
      ++probes;
      EXPECT_EQ(update.pacing_gain, 1.25);
      EXPECT_EQ(offset, 0);
    }
    if (update.pacing_gain < 1 && offset >= 2) ++held;
    run = update.pacing_gain < 1 ? run + rounds : 0;
    longest = std::max(longest, run);
  });
  EXPECT_GT(held, 0);
  EXPECT_GT(probes, 10);
  EXPECT_LE(longest, 7);  // offsets 1 to 7
}

// Padding is how the controller probes for more than the media sends: in the probing phase of
// the gain cycle (and in STARTUP), never in the cruise phases, with or without a maximum rate.
TEST(BbrNetworkControllerTest, PaddingOnlyWhileProbing) {
  for (std::optional<int64_t> max_bps : {std::optional<int64_t>(), std::optional<int64_t>(900000)}) {
    BottleneckSim sim(321000, 20, max_bps);
    sim.Run(10000);
    ASSERT_EQ(sim.bbr().mode(), BbrNetworkController::Mode::PROBE_BW);
    int cruise = 0;
    int cruise_padded = 0;
    int probing = 0;
    sim.Run(10000, [&](const NetworkControlUpdate& update) {
      if (update.pacing_gain > 1) {
        ++probing;
        return;
      }
      ++cruise;
      if (update.pacer_config->pad_rate().bps() > 0) ++cruise_padded;
    });
    EXPECT_GT(cruise, 0);
    EXPECT_GT(probing, 0);
    EXPECT_EQ(cruise_padded, 0) << "of " << cruise << ", max " << max_bps.value_or(0);
  }
}

// A link that drops a quarter or half of what crosses it is full: padding would only take from
// media and repair. Scattered loss of a few percent leaves probing as it was.
TEST(BbrNetworkControllerTest, NoPaddingWhileTheLinkLosesATenthOrMore) {
  const struct {
    int64_t lose_every;
    bool pads;
  } kCases[] = {{0, true}, {30, true}, {4, false}, {2, false}};
  for (std::optional<int64_t> max_bps : {std::optional<int64_t>(), std::optional<int64_t>(900000)}) {
    for (const auto& c : kCases) {
      BottleneckSim sim(321000, 20, max_bps);
      sim.set_lose_every(c.lose_every);
      sim.Run(1000);  // the first feedbacks fill the loss window
      int padded = 0;
      int updates = 0;
      sim.Run(14000, [&](const NetworkControlUpdate& update) {
        ++updates;
        if (update.pacer_config->pad_rate().bps() > 0) ++padded;
      });
      EXPECT_GT(updates, 0);
      EXPECT_EQ(padded > 0, c.pads) << "lose every " << c.lose_every << ": padded " << padded
                                    << " of " << updates << ", max " << max_bps.value_or(0);
    }
  }
}

// A link that queues what is sent and loses some of it is full, however little it loses: padding
// would wait in its queue ahead of the repairs. The same link without the loss is probed as before.
TEST(BbrNetworkControllerTest, NoPaddingIntoALinkThatQueuesAndLoses) {
  for (std::optional<int64_t> max_bps : {std::optional<int64_t>(), std::optional<int64_t>(900000)}) {
    int padded[2] = {0, 0};
    for (const bool lossy : {false, true}) {
      BottleneckSim sim(321000, 20, max_bps);
      if (lossy) sim.set_random_loss(0.03);
      sim.Run(6000);
      sim.Run(20000, [&](const NetworkControlUpdate& update) {
        if (update.pacer_config->pad_rate().bps() > 0) ++padded[lossy];
      });
    }
    SCOPED_TRACE(testing::Message() << "max " << max_bps.value_or(0));
    EXPECT_GT(padded[false], 20);
    EXPECT_LT(padded[true], padded[false] / 5) << padded[true] << " of " << padded[false];
  }
}

// A narrow link behind a short first round trip (a nearby hop): the initial window over it
// would pace at megabits. STARTUP paces and pads at no more than its gain over what the link
// delivered, and pads only once something was delivered.
TEST(BbrNetworkControllerTest, StartupIsBoundedByWhatTheLinkDelivered) {
  for (std::optional<int64_t> max_bps : {std::optional<int64_t>(), std::optional<int64_t>(900000)}) {
    EngineConfig shared;
    BbrNetworkController fresh(Config(&shared, max_bps));
    TargetRateConstraints constraints;
    constraints.at_time = Timestamp::Millis(0);
    constraints.max_data_rate = DataRate::Bps(max_bps.value_or(1000000));
    if (max_bps) {
      EXPECT_EQ(fresh.OnTargetRateConstraints(constraints).pacer_config->pad_rate().bps(), 0);
    }
    ProcessInterval interval;
    interval.at_time = Timestamp::Millis(0);
    EXPECT_EQ(fresh.OnProcessInterval(interval).pacer_config->pad_rate().bps(), 0);

    BottleneckSim sim(321000, 1, max_bps);
    int checked = 0;
    int over = 0;
    int64_t delivered = 50000;  // the highest estimate so far, at least the lowest pace
    int64_t highest_pace = 0;
    sim.Run(3000, [&](const NetworkControlUpdate& update) {
      if (sim.bbr().mode() != BbrNetworkController::Mode::STARTUP) return;
      ++checked;
      delivered = std::max(delivered, update.best_bandwidth->bps());
      const int64_t pace = std::max(update.pacer_config->data_rate().bps(),
                                    update.pacer_config->pad_rate().bps());
      highest_pace = std::max(highest_pace, pace);
      if (pace > 2.885 * static_cast<double>(delivered) + 1000) ++over;
    });
    EXPECT_GT(checked, 0);
    EXPECT_EQ(over, 0) << "highest pace " << highest_pace << " over a delivered " << delivered
                       << ", max " << max_bps.value_or(0);
  }
}

// Before any feedback the link has shown nothing: STARTUP paces at no more than the start rate,
// without its gain and without padding. Once delivery is seen its gain applies, and a clean
// link wider than the stream is still found.
TEST(BbrNetworkControllerTest, StartupPacesWithinTheStartRateUntilTheLinkDelivers) {
  for (std::optional<int64_t> max_bps : {std::optional<int64_t>(), std::optional<int64_t>(900000)}) {
    EngineConfig shared;
    BbrNetworkController fresh(Config(&shared, max_bps));
    ProcessInterval interval;
    interval.at_time = Timestamp::Millis(0);
    const NetworkControlUpdate first = fresh.OnProcessInterval(interval);
    EXPECT_LE(first.pacer_config->data_rate().bps(), 800000) << "max " << max_bps.value_or(0);
    EXPECT_EQ(first.pacer_config->pad_rate().bps(), 0);
    EXPECT_EQ(first.pacing_gain, 1.0);

    BottleneckSim sim(2000000, 20, max_bps);
    bool gained = false;  // STARTUP's gain seen
    int over_start = 0;   // paces over the start rate before it
    int64_t best = 0;
    sim.Run(10000, [&](const NetworkControlUpdate& update) {
      if (sim.bbr().mode() == BbrNetworkController::Mode::STARTUP && update.pacing_gain > 2.8) {
        gained = true;
      }
      if (!gained && update.pacer_config->data_rate().bps() > 800000) ++over_start;
      best = std::max(best, update.target_rate->target_rate.bps());
    });
    EXPECT_TRUE(gained);
    EXPECT_EQ(over_start, 0);
    EXPECT_GE(best, 900000) << "max " << max_bps.value_or(0);
  }
}

// A link narrower than the pace, with a short queue in front, drops most of what is sent: the
// estimate falls within a second to what crosses it, not after the maximum filter's rounds, and
// stays near it (the link is still used). Once the link widens again the estimate climbs back.
// Random loss on a wide link cuts nothing. The start is as the sending side sets it, 800 kbit/s.
TEST(BbrNetworkControllerTest, SustainedLossCutsTheEstimateToWhatTheLinkDelivers) {
  constexpr int64_t kWide = 1200000;
  constexpr int64_t kNarrow = 321000;
  const struct {
    const char* name;
    int64_t change_at_ms;  // when the link takes its capacity
    int64_t capacity_bps;  // from then on; before, kWide
    double random_loss;
  } kCases[] = {
      {"narrowed to a third at 10 s", 10000, kNarrow, 0},
      {"a third from the start", 0, kNarrow, 0},
      {"wide, clean", 10000, kWide, 0},
      {"wide, 5 % random loss", 10000, kWide, 0.05},
      {"wide, 12 % random loss", 10000, kWide, 0.12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BottleneckSim sim(c.change_at_ms > 0 ? kWide : c.capacity_bps, 20, 900000);
    sim.bbr().SetStartBitrate(800000);
    sim.set_queue_limit_ms(100);
    sim.set_random_loss(c.random_loss);
    if (c.change_at_ms > 0) sim.Run(c.change_at_ms);
    sim.set_capacity_bps(c.capacity_bps);
    const int64_t changed_ms = sim.clock().NowMillis();
    int64_t before_bps = 0;  // the target at the change
    sim.Run(1, [&](const NetworkControlUpdate& u) { before_bps = u.target_rate->target_rate.bps(); });
    sim.Run(1000 - 1);
    // From a second after the change on: five seconds of targets and pacing rates.
    int64_t max_target = 0;
    int64_t min_target = std::numeric_limits<int64_t>::max();
    int64_t max_pacing = 0;
    int64_t sum_target = 0;
    int updates = 0;
    sim.Run(5000, [&](const NetworkControlUpdate& u) {
      const int64_t target = u.target_rate->target_rate.bps();
      max_target = std::max(max_target, target);
      min_target = std::min(min_target, target);
      max_pacing = std::max(max_pacing, u.pacer_config->data_rate().bps());
      sum_target += target;
      ++updates;
    });
    ASSERT_GT(updates, 0);
    // The cut is published for the pacer, with its time.
    const int64_t cut_ms = sim.shared().delivery_cut_ms.load();
    if (c.capacity_bps < kWide) {
      EXPECT_GE(cut_ms, changed_ms);
      EXPECT_LE(cut_ms, sim.clock().NowMillis());
      EXPECT_LE(max_target, c.capacity_bps * 5 / 4);
      EXPECT_LE(max_pacing, c.capacity_bps * 3 / 2);
      EXPECT_GE(sum_target / updates, c.capacity_bps * 4 / 5);
      // Widened again: the estimate climbs back to what the sending side asks for.
      sim.set_capacity_bps(kWide);
      int64_t back_after_ms = -1;
      const int64_t widened_ms = sim.clock().NowMillis();
      sim.Run(20000, [&](const NetworkControlUpdate& u) {
        if (back_after_ms < 0 && u.target_rate->target_rate.bps() >= 900000) {
          back_after_ms = sim.clock().NowMillis() - widened_ms;
        }
      });
      EXPECT_GE(back_after_ms, 0) << "never back at 900 kbit/s";
    } else {
      EXPECT_GE(min_target, before_bps * 9 / 10) << "from " << before_bps;
      // A minute more of the same link: random loss makes no cut.
      sim.Run(60000);
      EXPECT_LT(sim.shared().delivery_cut_ms.load(), changed_ms)
          << "the start's overshoot may have made one";
    }
  }
}

// A start that loses much of what it sends is cut to what crosses within its first feedbacks:
// until then the start rate is a guess, and what it sends past the link is lost, the first key
// frame and its repairs with it. A link wider than the start's pace, lossy or not, cuts nothing.
TEST(BbrNetworkControllerTest, AStartThatLosesMuchIsCutWithinItsFirstFeedbacks) {
  const struct {
    const char* name;
    int64_t capacity_bps;
    int lose_every;  // every n-th packet lost (0: none)
    double random_loss;
    int64_t cut_by_ms;  // -1: no cut in the first 10 s
  } kCases[] = {
      {"every second packet lost", 1200000, 2, 0, 400},
      {"a third of the start rate", 321000, 0, 0, 1500},
      {"wide, clean", 3000000, 0, 0, -1},
      {"wide, 12 % random loss", 3000000, 0, 0.12, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BottleneckSim sim(c.capacity_bps, 20, 900000);
    sim.bbr().SetStartBitrate(800000);
    sim.set_queue_limit_ms(100);
    sim.set_lose_every(c.lose_every);
    sim.set_random_loss(c.random_loss);
    const int64_t start_ms = sim.clock().NowMillis();
    // Loss shares near or over 100 % (a drain cycle can count more lost than it sent) must not
    // turn the loss compensation's gains negative or without bound.
    int64_t min_pacing = std::numeric_limits<int64_t>::max();
    int64_t max_pacing = 0;
    int64_t cut_ms = 0;  // the first cut
    sim.Run(10000, [&](const NetworkControlUpdate& u) {
      min_pacing = std::min(min_pacing, u.pacer_config->data_rate().bps());
      max_pacing = std::max(max_pacing, u.pacer_config->data_rate().bps());
      if (cut_ms == 0) cut_ms = sim.shared().delivery_cut_ms.load();
    });
    EXPECT_GT(min_pacing, 0);
    EXPECT_LE(max_pacing, 4 * 900000);
    if (c.cut_by_ms < 0) {
      EXPECT_LE(cut_ms, 0) << "cut " << cut_ms - start_ms << " ms after the start";
    } else {
      EXPECT_GT(cut_ms, start_ms);
      EXPECT_LE(cut_ms - start_ms, c.cut_by_ms);
    }
  }
}

// Where the narrowing tests start: 10 s of sending at the sending side's 800 kbit/s start on a
// link of kWideLink with a 100 ms queue.
constexpr int64_t kWideLink = 1200000;
void SendOnTheWideLink(BottleneckSim& sim) {
  sim.bbr().SetStartBitrate(800000);
  sim.set_queue_limit_ms(100);
  sim.Run(10000);
}
// The link narrows to `bps` as a key frame's 30 packets leave; returns when.
int64_t NarrowUnderAKeyFrame(BottleneckSim& sim, int64_t bps) {
  sim.set_capacity_bps(bps);
  sim.Burst(30);
  return sim.clock().NowMillis();
}

// The targets from `after_ms` past the first cut after the narrowing at `changed_ms`, over the
// next `ms` of the sim.
struct TargetsPastTheCut {
  int64_t cut_ms = 0;  // 0: no cut came
  int64_t max = 0;
  int64_t last = 0;
};
TargetsPastTheCut RunPastTheCut(BottleneckSim& sim, int64_t changed_ms, int64_t ms,
                                int64_t after_ms) {
  TargetsPastTheCut targets;
  sim.Run(ms, [&](const NetworkControlUpdate& u) {
    if (sim.shared().delivery_cut_ms.load() < changed_ms) return;
    if (targets.cut_ms == 0) targets.cut_ms = sim.clock().NowMillis();
    if (sim.clock().NowMillis() - targets.cut_ms < after_ms) return;
    targets.last = u.target_rate->target_rate.bps();
    targets.max = std::max(targets.max, targets.last);
  });
  return targets;
}

// A key frame leaving at the moment the link narrows fills the queue in front at once: the cut
// comes within a few feedbacks, whose delivered rate still holds what crossed before the
// narrowing. The estimate settles on what the feedbacks after the cut delivered well before the
// cut rule could act again, and the link stays used.
TEST(BbrNetworkControllerTest, ACutMadeAtTheNarrowingSettlesOnWhatCrossesAfterIt) {
  constexpr int64_t kNarrow = 321000;
  for (int64_t one_way_ms : {1, 20, 40}) {
    SCOPED_TRACE(one_way_ms);
    BottleneckSim sim(kWideLink, one_way_ms, 900000);
    SendOnTheWideLink(sim);
    const int64_t changed_ms = NarrowUnderAKeyFrame(sim, kNarrow);
    int64_t first_cut_bps = 0;  // the target just after the first cut
    sim.Run(900, [&](const NetworkControlUpdate& u) {
      if (first_cut_bps == 0 && sim.shared().delivery_cut_ms.load() >= changed_ms) {
        first_cut_bps = u.target_rate->target_rate.bps();
      }
    });
    // The fault shows: the first cut lands over the link.
    EXPECT_GT(first_cut_bps, kNarrow * 5 / 4);
    int64_t max_target = 0;
    int64_t sum_target = 0;
    int updates = 0;
    sim.Run(2100, [&](const NetworkControlUpdate& u) {
      max_target = std::max(max_target, u.target_rate->target_rate.bps());
      sum_target += u.target_rate->target_rate.bps();
      ++updates;
    });
    ASSERT_GT(updates, 0);
    EXPECT_LE(max_target, kNarrow * 11 / 10);
    EXPECT_GE(sum_target / updates, kNarrow * 4 / 5);
  }
}

// The link drops most of a burst as it narrows. The window holds the sender until a later packet
// shows the drops, and meanwhile the link sits idle: the cut measures what the link delivered
// while busy, leaving the idle time out, and the link stays used. For two seconds the target does
// not rise over the cut's, whatever the delivery samples read as the link drains; a cut that
// still lands over the link settles while its queue holds the excess, before it drops any.
TEST(BbrNetworkControllerTest, ACutLeavesOutTheTimeTheSenderStalled) {
  constexpr int64_t kNarrow = 321000;
  for (int64_t stall_ms : {150, 300, 500}) {
    for (int64_t one_way_ms : {1, 20, 40}) {
      SCOPED_TRACE(testing::Message() << "stall " << stall_ms << " ms, one way " << one_way_ms);
      BottleneckSim sim(kWideLink, one_way_ms, 900000);
      SendOnTheWideLink(sim);
      sim.set_drops_seen_late(true);
      const int64_t changed_ms = NarrowUnderAKeyFrame(sim, kNarrow);
      sim.Run(stall_ms);
      sim.Burst(1);  // what the sender sends past its window (audio, a probe)
      // From the cut on, the target stays near the link; a second on, at most a tenth over it.
      int64_t cut_ms = 0;
      int64_t cut_target = 0;
      int64_t min_target = std::numeric_limits<int64_t>::max();
      int64_t held_max_target = 0;
      int64_t late_max_target = 0;
      sim.Run(3000, [&](const NetworkControlUpdate& u) {
        if (sim.shared().delivery_cut_ms.load() < changed_ms) return;
        const int64_t target = u.target_rate->target_rate.bps();
        if (cut_ms == 0) {
          cut_ms = sim.clock().NowMillis();
          cut_target = target;
        }
        min_target = std::min(min_target, target);
        const int64_t since_cut_ms = sim.clock().NowMillis() - cut_ms;
        if (since_cut_ms < 2000) held_max_target = std::max(held_max_target, target);
        if (since_cut_ms >= 1000) late_max_target = std::max(late_max_target, target);
      });
      ASSERT_GT(cut_ms, 0);
      EXPECT_GE(min_target, kNarrow * 9 / 10);
      EXPECT_LE(held_max_target, cut_target);
      EXPECT_LE(late_max_target, kNarrow * 11 / 10);
    }
  }
}

// A link of 150 kbit/s narrows under a key frame, on a link that delivers a packet at the end of
// its time and on one that passes it at once and then owes the time (a token bucket). Behind the
// cut, feedbacks that received nothing (every packet of theirs dropped) leave the delivered rate
// with no receive time to measure from: the cut's checks read no rate there, and the estimate ends
// at or under the link.
TEST(BbrNetworkControllerTest, FeedbacksThatReceivedNothingGiveTheCutNoRate) {
  constexpr int64_t kNarrow = 150000;
  for (bool at_once : {false, true}) {
    for (int64_t one_way_ms : {1, 20, 40}) {
      SCOPED_TRACE(testing::Message() << "at once " << at_once << ", one way " << one_way_ms);
      BottleneckSim sim(kWideLink, one_way_ms, 900000);
      sim.set_passes_at_once(at_once);
      SendOnTheWideLink(sim);
      const int64_t changed_ms = NarrowUnderAKeyFrame(sim, kNarrow);
      const TargetsPastTheCut targets = RunPastTheCut(sim, changed_ms, 8000, 0);
      ASSERT_GT(targets.cut_ms, 0);
      EXPECT_LE(targets.last, kNarrow);
    }
  }
}

// A link of 150 kbit/s narrows under a key frame, with audio beside the video (a packet every 60
// ms, outside the pace), on a link that delivers a packet at the end of its time and on one that
// passes it at once and then owes its time (a token bucket). The video follows the pace from a
// backlog, or is a sender with little to send (60 kbit/s, a packet every 200 ms). The estimate
// stays within 15 % of the link from a second after the cut (from two seconds after the narrowing
// with little video). Delivery samples over short spans and the maxima read a token bucket well
// above its rate, and an estimate that followed them reached a third over it. The cap's rises
// left out a span's first packet, whose bytes cross before the span on the first kind of link;
// on a token bucket it is the last packet's bytes that cross after it, and with audio between
// full packets the estimate reached 1.18 times the link behind a backlog and 1.27 times it with
// little video.
TEST(BbrNetworkControllerTest, ATokenBucketLinkIsNotReadFarAboveItsRate) {
  constexpr int64_t kNarrow = 150000;
  for (bool light_video : {false, true}) {
    for (int64_t audio_bytes : {300, 600}) {
      for (bool at_once : {false, true}) {
        for (int64_t one_way_ms : {1, 20, 40}) {
          SCOPED_TRACE(testing::Message()
                       << "light video " << light_video << ", audio " << audio_bytes
                       << " bytes, at once " << at_once << ", one way " << one_way_ms);
          BottleneckSim sim(kWideLink, one_way_ms, 900000);
          sim.set_passes_at_once(at_once);
          sim.set_audio(audio_bytes, 60);
          SendOnTheWideLink(sim);
          const int64_t changed_ms = NarrowUnderAKeyFrame(sim, kNarrow);
          int64_t max_target = 0;
          if (!light_video) {
            const TargetsPastTheCut targets = RunPastTheCut(sim, changed_ms, 10000, 1000);
            ASSERT_GT(targets.cut_ms, 0);
            max_target = targets.max;
          } else {
            sim.Run(2000);
            ASSERT_GE(sim.shared().delivery_cut_ms.load(), changed_ms);
            sim.set_media_limit_bps(60000);
            for (int i = 0; i < 45; ++i) {  // nine seconds
              sim.Burst(1);
              sim.Run(200, [&](const NetworkControlUpdate& u) {
                max_target = std::max(max_target, u.target_rate->target_rate.bps());
              });
            }
          }
          EXPECT_LE(max_target, kNarrow * 23 / 20);
        }
      }
    }
  }
}

// A cut that lands under the link (here the link widens again once the estimate has come down to
// it) rises while the cap holds, with what the link carried over half a second as the sender's
// backlog offers more than the cut rate; it does not rise over the link.
TEST(BbrNetworkControllerTest, AHeldCutRisesWithWhatTheLinkCarriesOverHalfASecond) {
  constexpr int64_t kLow = 200000;
  constexpr int64_t kLink = 321000;
  for (int64_t one_way_ms : {1, 20, 40}) {
    SCOPED_TRACE(one_way_ms);
    BottleneckSim sim(kWideLink, one_way_ms, 900000);
    SendOnTheWideLink(sim);
    const int64_t changed_ms = NarrowUnderAKeyFrame(sim, kLow);
    int64_t widened_ms = 0;  // at the cut that brought the target down to the narrow link
    int64_t max_target = 0;
    int64_t last_target = 0;
    for (int i = 0; i < 80; ++i) {  // four seconds
      sim.Run(50, [&](const NetworkControlUpdate& u) {
        const int64_t target = u.target_rate->target_rate.bps();
        if (widened_ms == 0 && sim.shared().delivery_cut_ms.load() >= changed_ms &&
            target <= kLow * 11 / 10) {
          widened_ms = sim.clock().NowMillis();
          sim.set_capacity_bps(kLink);
        }
        if (widened_ms > 0 && sim.clock().NowMillis() - widened_ms < 2000) {
          max_target = std::max(max_target, target);
          last_target = target;
        }
      });
      if (widened_ms > 0) sim.Burst(1);  // the backlog, past the pace
    }
    ASSERT_GT(widened_ms, 0);
    EXPECT_GE(last_target, kLink * 9 / 10);
    EXPECT_LE(max_target, kLink * 11 / 10);
  }
}

TEST(BbrNetworkControllerTest, ConstraintsSetTheRateLimitAndTheAudioMode) {
  rtcore::SimulatedClock clock;
  EngineConfig shared;
  BbrNetworkController bbr(Config(&shared, std::nullopt));
  EXPECT_EQ(bbr.GetConstraintRateLimit().bps(), 300000);

  TargetRateConstraints constraints;
  constraints.at_time = Timestamp::Millis(clock.NowMillis());
  constraints.max_data_rate = DataRate::Bps(1000000);
  EXPECT_TRUE(bbr.OnTargetRateConstraints(constraints).target_rate.has_value());
  EXPECT_FALSE(bbr.is_audio_mode());
  // Without loss: the maximum plus the default audio budget of 165400 bps.
  EXPECT_EQ(bbr.GetConstraintRateLimit().bps(), 1165400);
  EXPECT_EQ(bbr.GetMaxRateLimit().bps(), 1000000);

  struct Case {
    int64_t max_bps;
    bool audio;
  };
  for (const Case& c : {Case{20, true}, Case{21, false}, Case{1, true}, Case{800000, false}}) {
    constraints.max_data_rate = DataRate::Bps(c.max_bps);
    bbr.OnTargetRateConstraints(constraints);
    EXPECT_EQ(bbr.is_audio_mode(), c.audio) << c.max_bps;
  }
}

}  // namespace
}  // namespace bbr
}  // namespace rtcore_qos
