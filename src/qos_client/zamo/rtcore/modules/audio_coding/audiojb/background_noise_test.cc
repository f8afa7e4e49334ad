/*
 * Checks when a noise estimate is accepted and when the defaults stay. The VAD is never started,
 * so energy and spectral flatness alone decide. Quiet noise is learned, a quiet tone fails on
 * flatness, and loud noise stays above the energy threshold.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/post_decode_vad.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

namespace rtcore_qos {
namespace {

constexpr size_t kLength = 480;

std::vector<int16_t> WhiteNoise(int amplitude) {
  std::vector<int16_t> out(kLength);
  uint32_t seed = 777;
  for (int16_t& s : out) {
    // A fixed seed makes the noise the same on every run; the modulo below spreads it over
    // -amplitude to amplitude.
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int>((seed >> 8) % (2 * amplitude + 1)) - amplitude);
  }
  return out;
}

std::vector<int16_t> Sine(int amplitude) {
  std::vector<int16_t> out(kLength);
  for (size_t i = 0; i < kLength; ++i) {
    out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 400 * i / 8000.0));
  }
  return out;
}

void Fill(SyncBuffer* buffer, const std::vector<int16_t>& signal) {
  AudioMultiVector input(1);
  input.PushBackInterleaved(signal.data(), signal.size());
  buffer->PushBack(input);
}

TEST(BackgroundNoiseTest, StartsUninitialisedWithIdentityFilter) {
  BackgroundNoise noise(2);
  EXPECT_FALSE(noise.initialized());
  for (size_t channel = 0; channel < 2; ++channel) {
    EXPECT_EQ(noise.Energy(channel), 2500);
    EXPECT_EQ(noise.Filter(channel)[0], 4096);
    for (size_t i = 1; i <= BackgroundNoise::kMaxLpcOrder; ++i)
      EXPECT_EQ(noise.Filter(channel)[i], 0);
  }
}

TEST(BackgroundNoiseTest, LearnsFlatNoiseButNotATone) {
  PostDecodeVad vad;  // not running: every block may be noise
  {
    SyncBuffer buffer(1, kLength);
    // Evenly spread values up to 1000 have a mean energy near 1000 * 1000 / 3, about 333000, which
    // is under the starting threshold of 500000.
    Fill(&buffer, WhiteNoise(1000));
    BackgroundNoise noise(1);
    noise.Update(buffer, vad);
    EXPECT_TRUE(noise.initialized());
    EXPECT_NE(noise.Energy(0), 2500);
    EXPECT_GT(noise.Scale(0), 0);
    // The filter state is the last eight samples.
    for (size_t i = 0; i < BackgroundNoise::kMaxLpcOrder; ++i) {
      EXPECT_EQ(noise.FilterState(0)[i], buffer[0][kLength - 8 + i]);
    }
  }
  {
    SyncBuffer buffer(1, kLength);
    // The mean energy of about 125000 passes the threshold, but a sine is so predictable that
    // hardly any residual remains.
    Fill(&buffer, Sine(500));
    BackgroundNoise noise(1);
    noise.Update(buffer, vad);
    EXPECT_FALSE(noise.initialized());
    EXPECT_EQ(noise.Energy(0), 2500);
  }
}

TEST(BackgroundNoiseTest, LoudInputOnlyRaisesTheThreshold) {
  PostDecodeVad vad;
  SyncBuffer buffer(1, kLength);
  Fill(&buffer, WhiteNoise(8000));
  BackgroundNoise noise(1);
  // The mean energy is about 21 million, while ten increases of 0.35 percent lift the threshold
  // only to roughly 518000, so no block is analysed.
  for (int i = 0; i < 10; ++i) noise.Update(buffer, vad);
  EXPECT_FALSE(noise.initialized());
  EXPECT_EQ(noise.Energy(0), 2500);
  // A short buffer is ignored.
  SyncBuffer short_buffer(1, 100);
  noise.Update(short_buffer, vad);
  EXPECT_FALSE(noise.initialized());
}

}  // namespace
}  // namespace rtcore_qos
