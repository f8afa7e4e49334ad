/*
 * Checks the linear buffers and the delay line by pushing numbered ramps through them, so a lost,
 * repeated or shifted sample shows as a wrong value. Takes are checked together with the count
 * they leave, because later appends and takes start from it. The large records live on the heap,
 * since each holds at least 96000 entries.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/bufopt_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

std::vector<int16_t> Ramp(int n, int start = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), static_cast<int16_t>(start));
  return v;
}

// The result counts the padding, not the samples taken: 100 asked with 60 held gives 40. The
// output starts as sevens, so the zeros must come from the call.
TEST(BufoptBufferTest, TakeOrZeroPadsAfterTheHeldSamples) {
  auto buf = std::make_unique<bufopt_buffer>();
  buf->count = 0;
  const auto in = Ramp(60);
  putinbuf2(buf.get(), in.data(), 60);
  std::vector<int16_t> out(100, 7);
  EXPECT_EQ(putoutbuf2(buf.get(), out.data(), 100), 40);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 60), in);
  EXPECT_EQ(std::vector<int16_t>(out.begin() + 60, out.end()), std::vector<int16_t>(40, 0));
  EXPECT_EQ(buf->count, 0);
}

TEST(BufoptBufferTest, ReframeTakesWholeFramesOnly) {
  auto buf = std::make_unique<bufopt_buffer>();
  buf->count = 0;
  const auto in = Ramp(250);
  putinbuf2(buf.get(), in.data(), 250);
  int16_t frame[100];
  EXPECT_EQ(putoutAPI_ForReframe2(buf.get(), frame, 100), 1);
  EXPECT_EQ(frame[0], 1);
  EXPECT_EQ(putoutAPI_ForReframe2(buf.get(), frame, 100), 1);
  EXPECT_EQ(frame[0], 101);
  EXPECT_EQ(putoutAPI_ForReframe2(buf.get(), frame, 100), 0);
  EXPECT_EQ(buf->count, 50);
  // The second full frame left 200 in frame[99], so the zero found there shows the padding, while
  // the 50 held samples stay for a later frame.
  EXPECT_EQ(putout_forReframe_02(buf.get(), frame, 100), 0);
  EXPECT_EQ(frame[99], 0);
  EXPECT_EQ(buf->count, 50);
}

// Only two slots are free, so 1.0 and 0.25 are dropped. 0.5 x 32768 is 16384, and -1.5 x 32768 =
// -49152 saturates to -32768.
TEST(BufoptBufferTest, AppendStopsAtCapacityAndNormalisesWithSaturation) {
  auto buf = std::make_unique<bufopt_buffer>();
  buf->count = kBufoptSize - 2;
  const float src[4] = {0.5f, -1.5f, 1.0f, 0.25f};
  putinbuf_iNormalize2(buf.get(), src, 4);
  EXPECT_EQ(buf->count, kBufoptSize);
  EXPECT_EQ(buf->samples[kBufoptSize - 2], 16384);
  EXPECT_EQ(buf->samples[kBufoptSize - 1], -32768);
}

TEST(BufoptBufferTest, SizedBufferLifecycle) {
  bufopt_sized buf = {};
  EXPECT_EQ(Bufcreateloc2(&buf, 0), 0);
  ASSERT_EQ(Bufcreateloc2(&buf, 8), 8);
  const auto in = Ramp(10);
  putinloc2(&buf, in.data(), 10);
  EXPECT_EQ(buf.count, 8);
  putout_onlymoveloc2(&buf, 3);
  EXPECT_EQ(buf.count, 5);
  EXPECT_EQ(buf.samples[0], 4);
  discardloc2(&buf);
  EXPECT_EQ(buf.count, 0);
  EXPECT_EQ(Buffreeloc2(&buf), 1);
  EXPECT_EQ(Buffreeloc2(&buf), 0);
}

TEST(BufoptBufferTest, Int32BufferAppendsAndDrops) {
  auto buf = std::make_unique<bufopt_buffer_32>();
  buf->count = 0;
  const int32_t in[3] = {7, 8, 9};
  EXPECT_EQ(putin_32uint2(buf.get(), in, 3), 3);
  putout_32uint_nottooutput2(buf.get(), 2);
  EXPECT_EQ(buf->count, 1);
  EXPECT_EQ(buf->entries[0], 9);
  putout_32uint_nottooutput2(buf.get(), 5);
  EXPECT_EQ(buf->count, 0);
}

// Blocks of 4 are shorter than the delay of 6, so samples must survive in the history between
// calls. Of the 12 fed in, 7 to 12 are still held at the end.
TEST(Au2DelayTest, DelaysAcrossCallsAndInPlace) {
  auto delay = std::make_unique<au2_delay>();
  delay->channels = 2;
  delay->sample_rate = 1000;
  delay->delay_ms = 3;  // 3 frames = 6 interleaved samples
  AU2_delay_clear(delay.get());
  ASSERT_EQ(AU2_delay_timein_cfg(delay.get()), 6);
  std::vector<int16_t> all;
  for (int call = 0; call < 3; ++call) {
    auto block = Ramp(4, 1 + 4 * call);
    ASSERT_EQ(AU2_delay_proc(delay.get(), block.data(), 4, block.data()), 0);
    all.insert(all.end(), block.begin(), block.end());
  }
  const std::vector<int16_t> want = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(all, want);
}

TEST(Au2DelayTest, RefusesDelaysAtOrAboveTheHistory) {
  auto delay = std::make_unique<au2_delay>();
  delay->tao = 10;
  delay->channels = 2;
  delay->delay_samples = kAu2MaxDelay / 2;
  EXPECT_EQ(AU2_delay_cfg(delay.get()), -2);
  EXPECT_EQ(delay->tao, 10);
  // 52799 x 2 = 105598 is the largest stereo delay below the limit; 52800 x 2 = 105600 equals it
  // and is refused.
  delay->delay_samples = kAu2MaxDelay / 2 - 1;
  EXPECT_EQ(AU2_delay_cfg(delay.get()), kAu2MaxDelay - 2);
}

}  // namespace
