/*
 * Checks the conversions, the ramp and the peak search with small frames whose results can be
 * worked out by hand. The cases fix the size limit, the rounding of negative sums, the handling of
 * muted frames and the layouts that are refused or ignored. Most start from the Frame helper,
 * which fills a new heap frame with one value.
 */
#include "common/audio/pcm_frame_ops.h"

#include <memory>

#include "common/audio/pcm_frame.h"
#include "gtest/gtest.h"

namespace rtcore {
namespace {

// samples * channels must stay within the frame's 3840 values, as the fill loop does not check it.
std::unique_ptr<PcmFrame> Frame(size_t samples, size_t channels, int16_t value) {
  auto f = std::make_unique<PcmFrame>();
  f->samples_per_channel_ = samples;
  f->num_channels_ = channels;
  for (size_t i = 0; i < samples * channels; ++i) f->data_[i] = value;
  return f;
}

TEST(PcmFrameOpsTest, MonoToStereoRefusesFramesThatWouldNotFit) {
  auto f = Frame(1919, 1, 0);
  for (size_t i = 0; i < 1919; ++i) f->data_[i] = static_cast<int16_t>(i);
  ASSERT_EQ(0, PcmFrameOps::MonoToStereo(f.get()));
  EXPECT_EQ(2u, f->num_channels_);
  EXPECT_EQ(1918, f->data_[2 * 1918]);
  EXPECT_EQ(1918, f->data_[2 * 1918 + 1]);
  // Sample 5 lands at 10 and 11. An in-place expansion running forward would overwrite sample 1
  // before reading it and spread sample 0 over the whole frame.
  EXPECT_EQ(5, f->data_[10]);
  EXPECT_EQ(5, f->data_[11]);

  auto big = Frame(1920, 1, 3);
  EXPECT_EQ(-1, PcmFrameOps::MonoToStereo(big.get()));
  EXPECT_EQ(1u, big->num_channels_);
  EXPECT_EQ(-1, PcmFrameOps::MonoToStereo(f.get()));  // already stereo
}

TEST(PcmFrameOpsTest, StereoToMonoShiftsArithmetically) {
  auto f = Frame(2, 2, 0);
  f->data_[0] = -3;
  f->data_[1] = 0;
  f->data_[2] = 3;
  f->data_[3] = 0;
  ASSERT_EQ(0, PcmFrameOps::StereoToMono(f.get()));
  EXPECT_EQ(1u, f->num_channels_);
  // -3 >> 1 is -2, where a division by 2 would give -1.
  EXPECT_EQ(-2, f->data_[0]);
  EXPECT_EQ(1, f->data_[1]);
  EXPECT_EQ(-1, PcmFrameOps::StereoToMono(f.get()));
}

TEST(PcmFrameOpsTest, MutedFramesChangeLayoutButNotData) {
  auto f = Frame(4, 1, 9);
  f->muted_ = true;
  PcmFrameOps::RemixChannels(2, f.get());
  EXPECT_EQ(2u, f->num_channels_);
  // A real expansion would have put 9 here; only the channel count has changed.
  EXPECT_EQ(0, f->data_[7]);
  EXPECT_EQ(0, PcmFrameOps::MaxAbsSample(*f));
  EXPECT_EQ(0u, PcmFrameOps::ScaleWithRamp(f.get(), true, 0.f, 1.f));
  EXPECT_EQ(9, f->data_[0]);
}

TEST(PcmFrameOpsTest, DownmixWritesOnlyTheSupportedCombinations) {
  const int16_t quad[8] = {1, 3, -5, -7, 100, 100, 101, 102};
  int16_t out[4] = {42, 42, 42, 42};
  PcmFrameOps::DownmixChannels(quad, 4, 2, 2, out);
  EXPECT_EQ(2, out[0]);
  EXPECT_EQ(-6, out[1]);
  // The second group is 100, 100, 101, 102: the pairs give 200 >> 1 = 100 and 203 >> 1 = 101, and
  // all four give 403 >> 2 = 100.
  EXPECT_EQ(100, out[2]);
  EXPECT_EQ(101, out[3]);
  PcmFrameOps::DownmixChannels(quad, 4, 2, 1, out);
  EXPECT_EQ(-2, out[0]);  // (1 + 3 - 5 - 7) >> 2
  EXPECT_EQ(100, out[1]);
  int16_t untouched[4] = {42, 42, 42, 42};
  PcmFrameOps::DownmixChannels(quad, 2, 2, 2, untouched);
  PcmFrameOps::DownmixChannels(quad, 1, 2, 2, untouched);
  for (int16_t v : untouched) EXPECT_EQ(42, v);
  const int16_t mono[2] = {7, -8};
  int16_t stereo[4];
  PcmFrameOps::MonoToStereo(mono, 2, stereo);
  EXPECT_EQ(7, stereo[1]);
  EXPECT_EQ(-8, stereo[2]);
}

TEST(PcmFrameOpsTest, ScaleWithRampRampsAndMeasuresEnergy) {
  auto f = Frame(4, 1, 1000);
  // The scaled samples are 0, 250, 500 and 750, so the energy is 62500 + 250000 + 562500 = 875000.
  EXPECT_EQ(875000u, PcmFrameOps::ScaleWithRamp(f.get(), true, 0.f, 1.f));
  const int16_t expected[] = {0, 250, 500, 750};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expected[i], f->data_[i]);
  auto stereo = Frame(2, 2, 1000);
  EXPECT_EQ(0u, PcmFrameOps::ScaleWithRamp(stereo.get(), false, 1.f, 0.f));
  // Both channels of one sample period share a gain: 1 for the first pair, 0.5 for the second.
  EXPECT_EQ(1000, stereo->data_[1]);
  EXPECT_EQ(500, stereo->data_[2]);
  EXPECT_EQ(500, stereo->data_[3]);
  EXPECT_EQ(0u, PcmFrameOps::ScaleWithRamp(stereo.get(), true, 0.5f, 0.5f));
}

TEST(PcmFrameOpsTest, MaxAbsLooksAtTheFirstSamplesPerChannelValues) {
  auto f = Frame(3, 2, 0);
  f->data_[1] = -32768;
  f->data_[4] = 9000;
  // The magnitude 32768 does not fit 16 bits and is reported as 32767.
  EXPECT_EQ(32767, PcmFrameOps::MaxAbsSample(*f));
  f->data_[1] = 0;
  EXPECT_EQ(0, PcmFrameOps::MaxAbsSample(*f));
}

}  // namespace
}  // namespace rtcore
