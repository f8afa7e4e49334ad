/*
 * Checks how updates are cut into blocks, when comfort noise stops and restarts the detector, and
 * that a disabled one reports no power. The expected power comes from a second detector driven
 * directly with the block sizes listed by hand.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/post_decode_vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/audio/vad.h"

namespace rtcore_qos {
namespace {

constexpr auto kSpeech = AudioDecoder::kSpeech;

// A fixed seed makes the samples repeatable; they range from -4000 to 4000.
std::vector<int16_t> Noise(size_t n) {
  std::vector<int16_t> out(n);
  uint32_t seed = 12345;
  for (int16_t& s : out) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>(static_cast<int>((seed >> 16) % 8001) - 4000);
  }
  return out;
}

// The largest frame power of a fresh detector fed `blocks` (sample counts) in order.
int16_t ReferenceMaxPower(const std::vector<int16_t>& signal, int fs_hz,
                          const std::vector<size_t>& blocks) {
  // Set up with the same mode 0 as the class under test, otherwise the powers could not be
  // compared.
  VadInstance* vad = Vad_Create();
  Vad_Init(vad);
  Vad_SetMode(vad, 0);
  int16_t max_power = 0;
  size_t position = 0;
  for (size_t block : blocks) {
    int16_t power = 0;
    // A negative result would mean the detector refused the rate or block length.
    EXPECT_GE(Vad_Process(vad, fs_hz, signal.data() + position, block, &power), 0);
    max_power = std::max(max_power, power);
    position += block;
  }
  Vad_Free(vad);
  return max_power;
}

// At 16 kHz the blocks are 480, 320 and 160 samples. For 1279 samples, two of 480 leave 319, one
// short of a 20 ms block, so one of 160 follows. At 48 kHz, 480 samples are just 10 ms.
TEST(PostDecodeVadTest, SplitsUpdatesInto30And20And10MsBlocks) {
  struct Case {
    int fs_hz;
    size_t length;
    std::vector<size_t> blocks;
  } cases[] = {
      {16000, 160, {160}},           {16000, 960, {480, 480}}, {16000, 800, {480, 320}},
      {16000, 1279, {480, 480, 160}},  // the last 159 samples are not analysed
      {48000, 480, {480}},
  };
  for (const Case& c : cases) {
    const std::vector<int16_t> signal = Noise(c.length);
    // A new detector for each case, since it carries state from block to block and the reference
    // starts fresh too.
    PostDecodeVad vad;
    vad.Enable();
    vad.Update(signal.data(), signal.size(), kSpeech, false, c.fs_hz);
    EXPECT_GT(vad.max_power(), 0) << c.length;
    EXPECT_EQ(vad.max_power(), ReferenceMaxPower(signal, c.fs_hz, c.blocks)) << c.length;
  }
  // Too short for any block: nothing analysed.
  PostDecodeVad vad;
  vad.Enable();
  const std::vector<int16_t> short_signal = Noise(159);
  vad.Update(short_signal.data(), short_signal.size(), kSpeech, false, 16000);
  EXPECT_EQ(vad.max_power(), 0);
}

// Power serves as the sign of analysis: it stays 0 for 2999 ordinary updates and rises on the
// 3000th, which restarts the detector.
TEST(PostDecodeVadTest, ComfortNoiseStopsTheDetectorFor2999Updates) {
  const std::vector<int16_t> signal = Noise(160);
  PostDecodeVad vad;
  vad.Enable();
  vad.Update(signal.data(), signal.size(), kSpeech, false, 16000);
  EXPECT_TRUE(vad.running());

  vad.Update(signal.data(), signal.size(), AudioDecoder::kComfortNoise, false, 16000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
  EXPECT_EQ(vad.max_power(), 0);
  for (int i = 0; i < 2999; ++i) {
    vad.Update(signal.data(), signal.size(), kSpeech, false, 16000);
    ASSERT_EQ(vad.max_power(), 0) << i;
  }
  EXPECT_FALSE(vad.running());
  vad.Update(signal.data(), signal.size(), kSpeech, false, 16000);
  EXPECT_TRUE(vad.running());
  EXPECT_GT(vad.max_power(), 0);

  // A SID frame stops it the same way.
  vad.Update(signal.data(), signal.size(), kSpeech, true, 16000);
  EXPECT_FALSE(vad.running());
}

// Covers both ways to be disabled: no detector created yet, and one created but switched off.
TEST(PostDecodeVadTest, DisabledReportsNoPower) {
  const std::vector<int16_t> signal = Noise(480);
  PostDecodeVad vad;
  vad.Update(signal.data(), signal.size(), kSpeech, false, 16000);  // never enabled
  EXPECT_EQ(vad.max_power(), 0);
  vad.Enable();
  vad.Disable();
  vad.Update(signal.data(), signal.size(), kSpeech, false, 16000);
  EXPECT_EQ(vad.max_power(), 0);
  EXPECT_FALSE(vad.enabled());
}

}  // namespace
}  // namespace rtcore_qos
