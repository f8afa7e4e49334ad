/*
 * Checks payload parsing through the decoder's accessors and noise generation through its samples.
 * The parsing test puts full, partial, level-only and empty payloads through one decoder in
 * sequence, so stale coefficients would show. The generation tests compare either loudness with
 * the level table or two decoders sample by sample, which works because both start from the same
 * seed.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace rtcore_qos {
namespace {

std::vector<int16_t> Noise(ComfortNoiseDecoder* decoder, size_t length, bool new_period) {
  std::vector<int16_t> out(length);
  EXPECT_TRUE(decoder->Generate(out.data(), length, new_period));
  return out;
}

double Rms(const std::vector<int16_t>& v) {
  double energy = 0;
  for (int16_t s : v) energy += static_cast<double>(s) * s;
  return std::sqrt(energy / v.size());
}

TEST(ComfortNoiseDecoderTest, ReadsLevelAndReflectionCoefficients) {
  ComfortNoiseDecoder decoder;
  EXPECT_EQ(decoder.order(), 5);
  // This points into the decoder, so each later UpdateSid shows through it without fetching it
  // again.
  const int16_t* k = decoder.target_reflection_coefficients();

  std::vector<uint8_t> full = {0, 0x80, 0x7F, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x55};
  decoder.UpdateSid(full.data(), full.size());  // bytes past the thirteenth are ignored
  EXPECT_EQ(decoder.order(), 12);
  EXPECT_EQ(decoder.target_energy(), (1081109975 >> 1) + (1081109975 >> 3));
  EXPECT_EQ(k[0], -32768);
  EXPECT_EQ(k[1], 32512);
  EXPECT_EQ(k[2], 256);
  EXPECT_EQ(k[3], -256);
  EXPECT_EQ(k[11], 0x4000);

  // Four bytes mean order 3 and the offset-127 coding: 127 gives 0, 254 gives 127 * 256 and 0
  // gives -127 * 256.
  const uint8_t partial[] = {30, 127, 254, 0};
  decoder.UpdateSid(partial, sizeof(partial));
  EXPECT_EQ(decoder.order(), 3);
  EXPECT_EQ(decoder.target_energy(), (1081110 >> 1) + (1081110 >> 3));
  EXPECT_EQ(k[0], 0);
  EXPECT_EQ(k[1], 127 * 256);
  EXPECT_EQ(k[2], -127 * 256);
  for (int j = 3; j < 12; ++j) EXPECT_EQ(k[j], 0) << j;

  decoder.UpdateSid(full.data(), full.size());
  const uint8_t level_only = 200;  // above the table: taken as 93
  decoder.UpdateSid(&level_only, 1);
  EXPECT_EQ(decoder.order(), 0);
  EXPECT_EQ(decoder.target_energy(), 0);  // 93 dB below overload: (1 >> 1) + (1 >> 3)
  for (int j = 0; j < 12; ++j) EXPECT_EQ(k[j], 0) << j;

  decoder.UpdateSid(nullptr, 0);
  EXPECT_EQ(decoder.order(), 0);
}

TEST(ComfortNoiseDecoderTest, LevelAboveTheTableSoundsLikeTheLast) {
  ComfortNoiseDecoder a, b;
  const uint8_t high = 200, last = 93;
  a.UpdateSid(&high, 1);
  b.UpdateSid(&last, 1);
  EXPECT_EQ(Noise(&a, 160, true), Noise(&b, 160, true));
}

TEST(ComfortNoiseDecoderTest, FlatNoiseFollowsTheSidLevel) {
  for (uint8_t level : {20, 30, 50}) {
    ComfortNoiseDecoder decoder;
    decoder.UpdateSid(&level, 1);
    Noise(&decoder, 160, true);
    for (int i = 0; i < 10; ++i) Noise(&decoder, 160, false);  // settle the smoothing
    const double expected = std::sqrt(0.625 * ComfortNoiseDecoder::kDbov[level]);
    // At level 30 the expected value is about 822, so the accepted range is roughly 658 to 1069.
    // By this twelfth call the smoothed energy's distance from its target has been halved twelve
    // times.
    const double rms = Rms(Noise(&decoder, 640, false));
    EXPECT_GT(rms, 0.8 * expected) << int{level};
    EXPECT_LT(rms, 1.3 * expected) << int{level};
  }
}

TEST(ComfortNoiseDecoderTest, RefusesMoreThan640SamplesAndKeepsItsState) {
  ComfortNoiseDecoder refused, fresh;
  const uint8_t sid[] = {25, 140, 100, 127, 127, 127};
  refused.UpdateSid(sid, sizeof(sid));
  fresh.UpdateSid(sid, sizeof(sid));
  std::vector<int16_t> out(641, 7);
  EXPECT_FALSE(refused.Generate(out.data(), 641, true));
  EXPECT_EQ(out[0], 7);
  // Equal output shows that the refused call advanced neither the seed nor the smoothing, as the
  // fresh decoder had no such call.
  EXPECT_EQ(Noise(&refused, 640, true), Noise(&fresh, 640, true));
  // Reset starts the noise sequence again.
  refused.Reset();
  fresh.Reset();
  refused.UpdateSid(sid, sizeof(sid));
  fresh.UpdateSid(sid, sizeof(sid));
  EXPECT_EQ(Noise(&refused, 80, true), Noise(&fresh, 80, true));
}

}  // namespace
}  // namespace rtcore_qos
