/*
 * Checks the signal kernels and the random table against small inputs whose results can be worked
 * out by hand. The DspHelper cases pin exact integers, so a change in rounding, clamping or
 * tie-breaking shows up as a failure. The RandomVector cases check the table's statistics and the
 * order in which entries are drawn. The tests share no state and can run in any order.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dsp_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/random_vector.h"

namespace rtcore_qos {
namespace {

TEST(DspHelperTest, RampSignalClampsAtUnityAndZero) {
  std::vector<int16_t> up(8, 1000);
  EXPECT_EQ(DspHelper::RampSignal(up.data(), up.size(), 16384, 1000), 16384);
  EXPECT_EQ(up, std::vector<int16_t>(8, 1000));

  std::vector<int16_t> down(8, 1000);
  // The decrement is four times unity in Q20, so the first update already falls below zero and is
  // floored.
  EXPECT_EQ(DspHelper::RampSignal(down.data(), down.size(), 16384, -(1 << 22)), 0);
  EXPECT_EQ(down[0], 1000);  // the first sample takes the start gain
  EXPECT_EQ(down[1], 0);
  EXPECT_EQ(down[7], 0);

  // Half gain rising by 1/4 (Q20: 1 << 18) per sample: 0.5, 0.75, 1.0, 1.0.
  std::vector<int16_t> in(4, 1000), out(4);
  int16_t gain = 8192;
  DspHelper::UnmuteSignal(in.data(), in.size(), &gain, 1 << 18, out.data());
  EXPECT_EQ(out, (std::vector<int16_t>{500, 750, 1000, 1000}));
  EXPECT_EQ(gain, 16384);
}

TEST(DspHelperTest, MuteAndCrossFade) {
  std::vector<int16_t> muted(4, 1000);
  // The slope is a quarter of unity in Q20, so the gain would reach zero only after the fourth
  // sample.
  DspHelper::MuteSignal(muted.data(), 1 << 18, muted.size());
  EXPECT_EQ(muted, (std::vector<int16_t>{1000, 750, 500, 250}));

  const std::vector<int16_t> one(4, 1000), two(4, 0);
  std::vector<int16_t> out(4);
  int16_t mix = 16384;
  // The second input is silent, so the output shows the first input's weight directly; 16384 - 4 *
  // 4096 leaves a mix of 0.
  DspHelper::CrossFade(one.data(), two.data(), 4, &mix, 4096, out.data());
  EXPECT_EQ(out, (std::vector<int16_t>{1000, 750, 500, 250}));
  EXPECT_EQ(mix, 0);
}

TEST(DspHelperTest, MinDistortionFindsThePeriod) {
  std::vector<int16_t> constant(40, 300);
  int32_t distortion = -1;
  // Starting 20 samples in leaves room for the longest lag of 12. Every lag matches a constant
  // signal, so the shortest is expected.
  EXPECT_EQ(DspHelper::MinDistortion(constant.data() + 20, 4, 12, 20, &distortion), 4u);
  EXPECT_EQ(distortion, 0);

  std::vector<int16_t> periodic(60);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<int16_t>((i % 7) * 100);
  // The sawtooth repeats every 7 samples, and 7 is the only multiple of that within 4 to 12.
  EXPECT_EQ(DspHelper::MinDistortion(periodic.data() + 20, 4, 12, 30, &distortion), 7u);
  EXPECT_EQ(distortion, 0);
}

TEST(DspHelperTest, ParabolicFitRefinesToTheFullRateGrid) {
  for (int m : {1, 2, 4, 6}) {
    int16_t symmetric[] = {50, 100, 50};
    size_t index = 5;
    int16_t value = 0;
    // Here num is 200 and den is -100, putting the vertex at 120 * 200 / 100 = 240, exactly the
    // centre for each multiple.
    DspHelper::ParabolicFit(symmetric, m, &index, &value);
    EXPECT_EQ(value, 100) << m;
    EXPECT_EQ(index, 2u * m * 5) << m;
  }
  // Leaning right: num 310, den -110; the fit lands on row 16 one step right of centre.
  int16_t right[] = {0, 100, 90};
  size_t index = 5;
  int16_t value = 0;
  DspHelper::ParabolicFit(right, 1, &index, &value);
  EXPECT_EQ(index, 11u);
  EXPECT_EQ(value, 108);  // (-110 * 288 + 310 * 192) / 256
  // Mirrored: one step left, row 0, the same value.
  int16_t left[] = {90, 100, 0};
  index = 5;
  // t is 120 * 130 = 15600, below 180 * 110 = 19800, so the left branch is taken.
  DspHelper::ParabolicFit(left, 1, &index, &value);
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(value, 108);  // (-110 * 32 + 130 * 64 + 256 * 90) / 256
}

TEST(DspHelperTest, PeakDetection) {
  // One peak at the last searched position: the two top values are averaged.
  int16_t tail[] = {0, 1, 2, 3, 10, 12};
  size_t index = 0;
  int16_t value = 0;
  // The length passed is 5, but the sixth value, 12, is read as the neighbour of the 10 and is not
  // lower, so no fit is made.
  DspHelper::PeakDetection(tail, 5, 1, 2, &index, &value);
  EXPECT_EQ(value, 11);
  EXPECT_EQ(index, 18u);  // (2 * 4 + 1) * 2

  // Two peaks: the first is cleared before the second search.
  int16_t two[] = {0, 5, 40, 5, 0, 0, 3, 30, 3, 0, 0};
  size_t indexes[2];
  int16_t values[2];
  // The first peak at 2 clears samples 0 to 4, leaving the 30 at 7 as the next largest. Both are
  // symmetric, so each index simply doubles.
  DspHelper::PeakDetection(two, 11, 2, 1, indexes, values);
  EXPECT_EQ(indexes[0], 4u);
  EXPECT_EQ(values[0], 40);
  EXPECT_EQ(indexes[1], 14u);
  EXPECT_EQ(values[1], 30);

  int16_t first[] = {9, 1, 0, 0};
  // A peak at the first sample has no left neighbour, so its value is returned unrefined.
  DspHelper::PeakDetection(first, 4, 1, 1, &index, &value);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(value, 9);
}

TEST(DspHelperTest, DownsampleTo4kHzIsTheFirOfItsWindow) {
  std::vector<int16_t> in(160);
  // The subtraction wraps in size_t, but the cast to 16 bits restores the intended value between
  // -1000 and 999.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  const int16_t c[] = {614, 819, 1229, 819, 614};
  for (bool compensate : {false, true}) {
    // With compensation the last output reads up to input 7 + 4 * 38 = 159, so 160 samples are
    // just enough for 39 outputs.
    std::vector<int16_t> out(39);
    ASSERT_EQ(DspHelper::DownsampleTo4kHz(in.data(), in.size(), out.size(), 16000, compensate,
                                          out.data()),
              0);
    const size_t first = 4 + (compensate ? 3 : 0);
    for (size_t k = 0; k < out.size(); ++k) {
      // 2048 is half a unit in Q12, rounding the shift by 12.
      int32_t sum = 2048;
      for (size_t j = 0; j < 5; ++j) sum += c[j] * in[first + 4 * k - j];
      ASSERT_EQ(out[k], sum >> 12) << k;
    }
  }
  int16_t out[10];
  EXPECT_EQ(DspHelper::DownsampleTo4kHz(in.data(), in.size(), 10, 44100, false, out), -1);
}

TEST(DspHelperTest, CrossCorrelationScalesAgainstOverflow) {
  // Sequence 2 spans the length plus the lags.
  std::vector<int16_t> small(42, 10), loud(140, 32767);
  int32_t out[5];
  // The largest product is 100, far below the int32_t range divided by 40, so no shift is applied
  // and the sum is exact.
  EXPECT_EQ(DspHelper::CrossCorrelationWithAutoShift(small.data(), small.data(), 40, 3, 1, out), 0);
  EXPECT_EQ(out[0], 40 * 100);
  // 32767^2 / (2^31 / 100) = 49, six bits.
  EXPECT_EQ(
      DspHelper::CrossCorrelationWithAutoShift(loud.data() + 20, loud.data() + 20, 100, 5, -1, out),
      6);
  // Shifting each product first keeps the total near 1.68e9, within int32_t.
  EXPECT_EQ(out[0], 100 * ((32767 * 32767) >> 6));  // each product is shifted
}

TEST(RandomVectorTest, TableIsZeroMeanWithRms8192) {
  const int16_t head[] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
  int64_t sum = 0, energy = 0;
  int16_t lowest = 0, highest = 0;
  for (size_t i = 0; i < RandomVector::kRandomTableSize; ++i) {
    const int16_t v = RandomVector::kRandomTable[i];
    if (i < 8) {
      EXPECT_EQ(v, head[i]);
    }
    sum += v;
    // The total is about 256 * 8192 * 8192, too large for 32 bits, hence the 64-bit accumulator.
    energy += v * v;
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  EXPECT_EQ(sum, 0);
  EXPECT_NEAR(std::sqrt(energy / 256.0), 8192.0, 1.0);
  EXPECT_EQ(lowest, -22969);
  EXPECT_EQ(highest, 24340);
}

TEST(RandomVectorTest, StepsThroughTheTable) {
  RandomVector random;
  int16_t out[3];
  random.Generate(3, out);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], RandomVector::kRandomTable[10 + i]);
  // The step grows from 1 to 3, so the entries after 12 are 15 and 18.
  random.IncreaseSeedIncrement(2);
  random.Generate(2, out);
  EXPECT_EQ(out[0], RandomVector::kRandomTable[15]);
  EXPECT_EQ(out[1], RandomVector::kRandomTable[18]);
  // 3 + 255 = 258 is expected to wrap at 256, leaving a step of 2.
  random.IncreaseSeedIncrement(255);
  EXPECT_EQ(random.seed_increment(), 2);
  random.Reset();
  random.Generate(1, out);
  EXPECT_EQ(out[0], RandomVector::kRandomTable[10]);
}

}  // namespace
}  // namespace rtcore_qos
