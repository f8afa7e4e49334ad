/*
 * Drives the ring through full, empty, wrapped and rewound states and checks the counts and the
 * order of elements in each. The fixture gives every test that uses it a fresh, empty ring of 4096
 * samples.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/effect_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

class EffectRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EffectRing_Create(&ring_, kSize, sizeof(int16_t)), 0);
    ASSERT_EQ(EffectRing_Init(ring_), 0);
  }
  void TearDown() override { EffectRing_Free(ring_); }

  static constexpr size_t kSize = 4096;
  EffectRing* ring_ = nullptr;
};

TEST_F(EffectRingTest, FillsThenRefusesThenWrapsInOrder) {
  std::vector<int16_t> data(kSize);
  std::iota(data.begin(), data.end(), 0);
  EXPECT_EQ(EffectRing_Write(ring_, data.data(), kSize), kSize);
  EXPECT_EQ(EffectRing_AvailableWrite(ring_), 0u);
  EXPECT_EQ(EffectRing_Write(ring_, data.data(), 1), 0u);

  int16_t copy[kSize];
  void* ptr = nullptr;
  EXPECT_EQ(EffectRing_Read(ring_, &ptr, copy, 10), 10u);
  // This read is contiguous, so ptr leads into the ring itself and must be used before the next
  // write reuses slots 0 to 9.
  EXPECT_EQ(static_cast<int16_t*>(ptr)[9], 9);
  const int16_t more[10] = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10};
  EXPECT_EQ(EffectRing_Write(ring_, more, 10), 10u);
  EXPECT_EQ(ring_->wrap, 1);
  EXPECT_EQ(EffectRing_AvailableRead(ring_), kSize);

  // The read across the end comes back contiguous in the copy buffer.
  EXPECT_EQ(EffectRing_Read(ring_, &ptr, copy, kSize), kSize);
  const auto* got = static_cast<int16_t*>(ptr);
  EXPECT_EQ(got, copy);
  EXPECT_EQ(got[0], 10);
  // The 4086 ramp values 10 to 4095 fill indexes 0 to 4085, and the ten negative ones follow from
  // 4086.
  EXPECT_EQ(got[kSize - 11], static_cast<int16_t>(kSize - 1));
  EXPECT_EQ(got[kSize - 10], -1);
  EXPECT_EQ(got[kSize - 1], -10);
  EXPECT_EQ(EffectRing_AvailableRead(ring_), 0u);
}

TEST_F(EffectRingTest, MoveReadPtrClampsBothWays) {
  int16_t data[100] = {};
  EffectRing_Write(ring_, data, 100);
  EXPECT_EQ(EffectRing_MoveReadPtr(ring_, 150), 100);
  EXPECT_EQ(EffectRing_AvailableRead(ring_), 0u);
  EXPECT_EQ(EffectRing_MoveReadPtr(ring_, -50), -50);
  EXPECT_EQ(EffectRing_AvailableRead(ring_), 50u);
  // With 50 readable, 4096 - 50 = 4046 slots are free, so the step back stops at -4046 and leaves
  // the ring full.
  EXPECT_EQ(EffectRing_MoveReadPtr(ring_, -5000), -static_cast<int>(kSize - 50));
  EXPECT_EQ(EffectRing_AvailableWrite(ring_), 0u);
}

TEST(EffectRingNullTest, NullArgumentsAreRefused) {
  EXPECT_EQ(EffectRing_Create(nullptr, 16, 2), -1);
  EXPECT_EQ(EffectRing_Init(nullptr), -1);
  EXPECT_EQ(EffectRing_Free(nullptr), -1);
  EXPECT_EQ(EffectRing_AvailableRead(nullptr), 0u);
  EXPECT_EQ(EffectRing_AvailableWrite(nullptr), 0u);
}

}  // namespace
