#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/nack_tracker.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

using List = std::vector<std::pair<uint16_t, bool>>;

class NackTrackerTest : public ::testing::Test {
 protected:
  NackTrackerTest() : saved_(QivGlobalConfig::qos_config.enable_audio_arq_lag_opt.load()) {
    QivGlobalConfig::qos_config.enable_audio_arq_lag_opt.store(1);
    nack_->UpdateSampleRate(48000);
  }
  ~NackTrackerTest() override {
    QivGlobalConfig::qos_config.enable_audio_arq_lag_opt.store(saved_);
  }

  // 20 ms packets at 48 kHz.
  void Receive(uint16_t seq) { nack_->UpdateLastReceivedPacket(seq, seq * 960u); }
  void Decode(uint16_t seq) { nack_->OnPacketDecoded(seq, seq * 960u); }

  const int saved_;
  rtcore::SimulatedClock clock_{100000000};
  std::unique_ptr<NackTracker> nack_ = NackTracker::Create(2);
};

TEST_F(NackTrackerTest, GapsAreLateUntilTwoNewerPacketsArrive) {
  for (uint16_t seq : {10, 11, 14}) Receive(seq);
  EXPECT_EQ(nack_->ListForTest(), (List{{12, false}, {13, false}}));
  Receive(15);
  EXPECT_EQ(nack_->ListForTest(), (List{{12, true}, {13, false}}));
  Receive(16);
  EXPECT_EQ(nack_->ListForTest(), (List{{12, true}, {13, true}}));
  // A packet older than the last received adds nothing.
  Receive(13);
  EXPECT_EQ(nack_->ListForTest(), (List{{12, true}}));
}

TEST_F(NackTrackerTest, LateRetransmissionsSetTheTargetLagAndTheMaximumDelay) {
  Receive(10);
  Receive(13);  // 11 and 12 missing or late
  Decode(13);   // both given up now
  clock_.AdvanceTimeMilliseconds(150);
  Receive(11);
  EXPECT_EQ(nack_->TargetArqLag(), 150);

  // A retransmission of a missing packet measures how long it was missing.
  Receive(20);  // 14 to 19
  Receive(21);  // 18 missing now
  clock_.AdvanceTimeMilliseconds(30);
  Receive(18);
  EXPECT_EQ(nack_->max_arq_delay_ms(), 30);
  for (const auto& entry : nack_->ListForTest()) EXPECT_NE(entry.first, 18);
}

TEST_F(NackTrackerTest, TargetLagIsTheNinetiethPercentileOfTheLags) {
  const struct {
    int option;
    int target;
  } cases[] = {{1, 90}, {0, 0}};
  for (const auto& c : cases) {
    QivGlobalConfig::qos_config.enable_audio_arq_lag_opt.store(c.option);
    nack_->Reset();
    Receive(0);
    Receive(11);
    Decode(11);  // 1 to 10 given up
    for (uint16_t seq = 1; seq <= 10; ++seq) {
      clock_.AdvanceTimeMilliseconds(10);
      Receive(seq);  // lags 10, 20, ... 100
    }
    EXPECT_EQ(nack_->TargetArqLag(), c.target) << c.option;
  }
}

TEST_F(NackTrackerTest, ReRequestsAtMostOncePerThirdOfTheRoundTrip) {
  const struct {
    int64_t rtt;
    int64_t interval;
    uint16_t first_again;  // time to play 20 ms per sequence number
  } cases[] = {{90, 50, 5}, {300, 100, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    nack_->Reset();
    nack_->UpdateSampleRate(48000);
    Receive(0);
    Receive(100);
    EXPECT_EQ(nack_->CollectNackList(c.rtt).size(), 99u);
    clock_.AdvanceTimeMilliseconds(c.interval);
    EXPECT_TRUE(nack_->CollectNackList(c.rtt).empty());
    clock_.AdvanceTimeMilliseconds(1);
    const std::vector<uint16_t> again = nack_->CollectNackList(c.rtt);
    ASSERT_FALSE(again.empty());
    // Those due within the round trip are not asked for again.
    EXPECT_EQ(again.front(), c.first_again);
    EXPECT_EQ(again.back(), 99);
  }
}

TEST_F(NackTrackerTest, LatePacketsWaitFiftyMillisecondsBeforeTheFirstRequest) {
  Receive(10);
  Receive(12);  // 11 late, due in 20 ms
  EXPECT_TRUE(nack_->CollectNackList(100).empty());
  clock_.AdvanceTimeMilliseconds(50);
  EXPECT_EQ(nack_->CollectNackList(100), (std::vector<uint16_t>{11}));
}

TEST_F(NackTrackerTest, DecodingPastOrUpToAnEntryDropsIt) {
  Receive(0);
  Receive(4);  // 1 missing; 2 and 3 late, due 20 ms apart
  Decode(2);   // 1 is past; 2 is due now, 3 in 20 ms
  EXPECT_EQ(nack_->ListForTest(), (List{{2, false}, {3, false}}));
  Decode(2);  // 10 ms of 2 played: 2 is too late, 3 is due in 10 ms
  EXPECT_EQ(nack_->ListForTest(), (List{{3, false}}));
  Decode(2);
  EXPECT_TRUE(nack_->ListForTest().empty());
}

TEST_F(NackTrackerTest, ListSizeIsBoundedAndChecked) {
  EXPECT_EQ(nack_->SetMaxListSize(0), -1);
  EXPECT_EQ(nack_->SetMaxListSize(501), -1);
  EXPECT_EQ(nack_->SetMaxListSize(500), 0);
  EXPECT_EQ(nack_->SetMaxListSize(5), 0);
  Receive(0);
  Receive(20);
  const List list = nack_->ListForTest();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().first, 14);  // nothing older than 20 - 5 - 1
  EXPECT_EQ(list.back().first, 19);
}

TEST_F(NackTrackerTest, AfterResetTheFirstPacketOnlyInitialises) {
  Receive(0);
  Receive(5);
  nack_->Reset();
  Receive(50);
  EXPECT_TRUE(nack_->ListForTest().empty());
  Receive(53);
  EXPECT_EQ(nack_->ListForTest(), (List{{51, false}, {52, false}}));
}

}  // namespace
}  // namespace rtcore_qos
