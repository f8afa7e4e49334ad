/*
 * Drives the suppressor core block by block and checks both its output samples and the NsCoreState
 * fields, some of which the tests plant or clear themselves. MakeCore supplies a configured core
 * that frees itself, and Noise supplies repeatable input. Tests that process audio call
 * nscore_analyze before nscore_proc for each block, because processing builds on the estimates and
 * the spectrum left by the analysis. Expected values are mostly worked out from the block length,
 * the analysis length and the delay between them.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/ns_core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace pelmor_apm {
namespace {

// The state is released with free(), so the default deleter of unique_ptr, which uses delete,
// would not match its allocation.
struct FreeCore {
  void operator()(NsCoreState* s) const { std::free(s); }
};
using CorePtr = std::unique_ptr<NsCoreState, FreeCore>;

CorePtr MakeCore(int rate) {
  CorePtr core(nscore_create());
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot stand
  // in a function that returns a CorePtr.
  EXPECT_EQ(nscore_cfg(core.get(), rate), 0);
  return core;
}

// The fixed seed repeats the same samples on each run; a different seed per band or signal keeps
// them from being copies of one another.
std::vector<float> Noise(size_t n, float sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.f, sigma);
  std::vector<float> x(n);
  for (float& v : x) v = gauss(rng);
  return x;
}

TEST(NsCoreTest, PoliciesSetOverdriveFloorAndMusicModeAndRefuseOthers) {
  struct Case {
    int policy;
    float overdrive, floor;
    int music;
  };
  CorePtr core = MakeCore(16000);
  // Policies 3 and 0 share overdrive, floor and music mode, so only nscore_get_policy tells them
  // apart here.
  for (const Case& c : {Case{1, 1.0f, 0.25f, 0}, Case{2, 1.1f, 0.125f, 1}, Case{3, 1.5f, 0.045f, 0},
                        Case{0, 1.5f, 0.045f, 0}}) {
    ASSERT_EQ(nscore_set_policy(core.get(), c.policy), 0);
    EXPECT_EQ(nscore_get_policy(core.get()), c.policy);
    EXPECT_FLOAT_EQ(core->overdrive, c.overdrive);
    EXPECT_FLOAT_EQ(core->gain_floor, c.floor);
    EXPECT_EQ(core->music_mode, c.music);
  }
  // Policy 2 is the starting point because its floor of 0.125 belongs to no other policy: a
  // refused call that still wrote a floor would show.
  nscore_set_policy(core.get(), 2);
  for (int bad : {4, -1, 100}) {
    EXPECT_EQ(nscore_set_policy(core.get(), bad), -1);
    EXPECT_EQ(nscore_get_policy(core.get()), 2);
    EXPECT_FLOAT_EQ(core->gain_floor, 0.125f);
  }
}

TEST(NsCoreTest, ConfigurationRefusesOtherRatesAndKeepsHeldQuantileAndMusicCounter) {
  EXPECT_EQ(nscore_cfg(nullptr, 16000), -1);
  CorePtr core = MakeCore(32000);
  EXPECT_EQ(nscore_cfg(core.get(), 22050), -1);
  EXPECT_EQ(core->rate, 32000);
  EXPECT_EQ(core->blockLen, 320u);
  EXPECT_EQ(core->bins, 257u);
  // Planted values separate what configuration keeps from what it resets: the quantile and the
  // music counter must survive, while the block counter must go from 40 back to -1.
  core->held_quantile[7] = 3.f;
  core->music_counter = 9;
  core->block_counter = 40;
  ASSERT_EQ(nscore_cfg(core.get(), 8000), 0);
  EXPECT_EQ(core->blockLen, 160u);
  EXPECT_EQ(core->anaLen, 256u);
  EXPECT_EQ(core->block_counter, -1);
  EXPECT_EQ(core->held_quantile[7], 3.f);
  EXPECT_EQ(core->music_counter, 9);
}

TEST(NsCoreTest, FrameModeChangesSizesWithoutClearingExceptAtEightKilohertz) {
  CorePtr narrow = MakeCore(8000);
  nscore_set_frame_mode(narrow.get(), 1);
  EXPECT_EQ(narrow->blockLen, 160u);
  EXPECT_EQ(narrow->anaLen, 256u);

  CorePtr core = MakeCore(16000);
  // Blocks are 320 samples after configuration, so one noisy block lifts block_counter from -1 to
  // 0.
  const std::vector<float> x = Noise(320, 500.f, 1);
  nscore_analyze(core.get(), x.data(), 0, 0, 0);
  ASSERT_EQ(core->block_counter, 0);
  nscore_set_frame_mode(core.get(), 0);
  EXPECT_EQ(core->blockLen, 160u);
  EXPECT_EQ(core->anaLen, 256u);
  EXPECT_EQ(core->bins, 129u);
  EXPECT_EQ(core->block_counter, 0);
  // With a 512-sample analysis buffer the block landed at 192..511, so its last sample sits at
  // 511. It must still be there although the analysis length is now 256.
  EXPECT_EQ(core->analysis_buffer[511], x[319]);
}

// A silent block changes no estimate and passes the synthesis tail and the delayed upper band
// through unscaled.
TEST(NsCoreTest, SilentBlockSkipsAnalysisAndDelaysUpperBandsUnscaled) {
  CorePtr core = MakeCore(32000);
  nscore_set_frame_mode(core.get(), 0);  // 160-sample blocks, delay 96
  const std::vector<float> zeros(160, 0.f);
  const std::vector<float> upper = Noise(160, 1000.f, 2);
  // Outputs start at 1 so that the expected zeros prove the core wrote them.
  std::vector<float> out0(160, 1.f), out1(160, 1.f);
  const float* in[2] = {zeros.data(), upper.data()};
  float* out[2] = {out0.data(), out1.data()};
  nscore_analyze(core.get(), zeros.data(), 0, 0, 0);
  EXPECT_EQ(core->block_counter, -1);
  EXPECT_EQ(core->update_count, 0);
  nscore_proc(core.get(), in, 2, out);
  for (int i = 0; i < 160; ++i) {
    EXPECT_EQ(out0[i], 0.f);
    // The delay is 256 - 160 = 96 samples: output 95 is still zero, output 96 is upper[0] and
    // output 159 is upper[63].
    EXPECT_EQ(out1[i], i < 96 ? 0.f : upper[i - 96]) << i;
  }
}

// Upper bands get one gain per block, the mean low-band gain of the top quarter of the bins,
// and the same delay as band 0.
TEST(NsCoreTest, UpperBandsGetTheMeanTopGainAndTheLowBandDelay) {
  CorePtr core = MakeCore(48000);
  // At 320-sample blocks the delay is 512 - 320 = 192 samples.
  const size_t n = 320, delay = 192;
  const std::vector<float> low = Noise(40 * n, 300.f, 3);
  const std::vector<float> high = Noise(40 * n, 300.f, 4);
  std::vector<float> outs[3] = {std::vector<float>(n), std::vector<float>(n),
                                std::vector<float>(n)};
  for (size_t block = 0; block < 40; ++block) {
    // Both upper bands get the same input, so their outputs must later match exactly, which shows
    // that one gain serves both.
    const float* in[3] = {&low[block * n], &high[block * n], &high[block * n]};
    float* out[3] = {outs[0].data(), outs[1].data(), outs[2].data()};
    nscore_analyze(core.get(), in[0], 0, 0, 0);
    nscore_proc(core.get(), in, 3, out);
  }
  float expected = 0.f;
  // Averages the 64 bins 192..255; the last bin, 256, is left out.
  for (size_t i = 257 - 1 - 64; i <= 257 - 2; ++i) expected += core->smoothed_gain[i] / 64;
  // With a gain near 1 the comparison below would pass even if the upper bands were not scaled at
  // all.
  ASSERT_LT(expected, 0.9f);
  // The last output block starts at 39 * 320 - 192 = 12288 in the input, so it spans 12288..12607
  // and crosses a block boundary.
  const size_t start = 39 * n - delay;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(outs[1][i], expected * high[start + i], 1e-2f) << i;
    EXPECT_EQ(outs[1][i], outs[2][i]);
  }
}

// Policy 1: music flagged for 125 blocks (net) zeroes the noise estimate, so nothing is
// suppressed while the music lasts.
TEST(NsCoreTest, PersistentMusicUnderPolicyOneStopsSuppression) {
  const std::vector<float> x = Noise(320 * 200, 300.f, 5);
  float gains[2];
  // Both runs hear identical noise and differ only in the music_now flag, so a difference in gain
  // comes from the flag alone. The loop value also indexes gains.
  for (int music : {0, 1}) {
    CorePtr core = MakeCore(16000);
    ASSERT_EQ(nscore_set_policy(core.get(), 1), 0);
    std::vector<float> out(320);
    for (int block = 0; block < 200; ++block) {
      const float* in[1] = {&x[block * 320]};
      float* o[1] = {out.data()};
      nscore_analyze(core.get(), in[0], 0, 0, music);
      nscore_proc(core.get(), in, 1, o);
    }
    // All 200 blocks are flagged in the music run, yet the counter reads 125: it stops there
    // instead of counting on.
    EXPECT_EQ(core->music_counter, music ? 125 : 0);
    float sum = 0.f;
    for (int i = 0; i < 257; ++i) sum += core->smoothed_gain[i];
    gains[music] = sum / 257;
    if (music) {
      for (int i = 0; i < 257; ++i) ASSERT_EQ(core->noise[i], 0.f);
    }
  }
  EXPECT_LT(gains[0], 0.5f);
  EXPECT_GT(gains[1], 0.99f);
}

TEST(NsCoreTest, UpdateBufferShiftsAndAppendsOrZeroFills) {
  std::vector<float> buf = {1, 2, 3, 4, 5, 6};
  const float block[2] = {7, 8};
  nscore_update_buffer(block, 2, 6, buf.data());
  EXPECT_EQ(buf, (std::vector<float>{3, 4, 5, 6, 7, 8}));
  // Only the last 6 - 4 = 2 samples, 7 and 8, move to the front; the null block fills the other
  // four places with zeros.
  nscore_update_buffer(nullptr, 4, 6, buf.data());
  EXPECT_EQ(buf, (std::vector<float>{7, 8, 0, 0, 0, 0}));
}

// The processing takes over the analysis's spectrum only for the very same samples: a core that
// may reuse it and one that is made to take its own give the same bits, whether the processed
// band equals the analysed one or differs from it (as after echo cancellation).
TEST(NsCoreTest, ReusingTheAnalysedSpectrumChangesNoBit) {
  const std::vector<float> x = Noise(320 * 80, 800.f, 21);
  const std::vector<float> y = Noise(320 * 80, 300.f, 22);
  for (bool differ : {false, true}) {
    SCOPED_TRACE(differ);
    CorePtr reuse = MakeCore(16000), own = MakeCore(16000);
    std::vector<float> a(320), b(320);
    for (size_t pos = 0; pos + 320 <= x.size(); pos += 320) {
      // A copy, so that changing the processed band leaves the analysed samples in x as they were.
      std::vector<float> processed(x.begin() + pos, x.begin() + pos + 320);
      // Every other block differs when asked, so both paths meet a shared history.
      if (differ && (pos / 320) % 2 == 1)
        for (size_t i = 0; i < 320; ++i) processed[i] += y[pos + i];
      const float* in[1] = {processed.data()};
      float* out_reuse[1] = {a.data()};
      float* out_own[1] = {b.data()};
      nscore_analyze(reuse.get(), &x[pos], 1, 0, 0);
      nscore_analyze(own.get(), &x[pos], 1, 0, 0);
      // A length of 0 marks that no analysed spectrum is held, which forces this core to transform
      // its own buffer in nscore_proc. It is cleared after each analysis because the analysis sets
      // it again.
      own->analysed_len = 0;
      nscore_proc(reuse.get(), in, 1, out_reuse);
      nscore_proc(own.get(), in, 1, out_own);
      // Compares bit patterns, so even 0 against -0, which == calls equal, would fail.
      ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * 320), 0) << pos;
    }
  }
}

}  // namespace
}  // namespace pelmor_apm
