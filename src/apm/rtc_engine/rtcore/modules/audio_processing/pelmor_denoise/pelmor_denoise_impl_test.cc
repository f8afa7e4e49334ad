#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/ns_core.h"

namespace pelmor_apm {
namespace {

std::vector<std::string> g_lines;
void Capture(const char* line, int /*length*/) { g_lines.emplace_back(line); }

class PelmorNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ApmLogSetSink(Capture);
  }
  void TearDown() override {
    PelmorNs_Free(inst_);
    ApmLogSetSink(nullptr);
  }
  NsInstance* Make(int rate) {
    inst_ = PelmorNs_Create();
    EXPECT_NE(inst_, nullptr);
    EXPECT_EQ(PelmorNs_Init(inst_, rate), 0);
    g_lines.clear();
    return inst_;
  }
  NsInstance* inst_ = nullptr;
};

// One 10 ms step as the APM runs it: analysis of band 0, then processing in place.
void Step(NsInstance* inst, std::vector<std::vector<float>>* bands) {
  float* ptrs[kNsMaxBands];
  for (size_t b = 0; b < bands->size(); ++b) ptrs[b] = (*bands)[b].data();
  PelmorNs_Analyze(inst, ptrs[0]);
  ASSERT_EQ(PelmorNs_Process(inst, ptrs, static_cast<int>(bands->size()), ptrs), 0);
}

TEST_F(PelmorNsTest, InitSetsBandsByRateAndRefusesOtherRates) {
  struct Case {
    int rate, bands, band_size;
  };
  for (const Case& c :
       {Case{8000, 1, 80}, Case{16000, 1, 160}, Case{32000, 2, 160}, Case{48000, 3, 160}}) {
    NsInstance* inst = PelmorNs_Create();
    ASSERT_EQ(PelmorNs_Init(inst, c.rate), 0);
    EXPECT_EQ(inst->num_bands, c.bands) << c.rate;
    EXPECT_EQ(inst->band_size, c.band_size) << c.rate;
    EXPECT_EQ(inst->policy, -1);
    EXPECT_EQ(PelmorNs_Init(inst, 44100), -2);
    EXPECT_EQ(inst->rate, c.rate);  // untouched
    PelmorNs_Free(inst);
  }
  EXPECT_EQ(PelmorNs_Init(nullptr, 16000), -1);
  EXPECT_EQ(g_lines.back().rfind("[PelmorApm]: (pelmor_denoise_impl: ", 0), 0u);
  EXPECT_EQ(g_lines.back().substr(g_lines.back().find(')') + 2), "[PelmerApm]::PelmorNs_Free.\n");
}

TEST_F(PelmorNsTest, SetPolicyLogsOnChangeAndIgnoresTheStoredPolicy) {
  NsInstance* inst = Make(16000);
  EXPECT_EQ(PelmorNs_set_policy(inst, 1, 1.7f), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find(") PelmorNs_set_policy, set mode: 1, 1.\n"), std::string::npos);
  EXPECT_EQ(nscore_get_policy(inst->core), 1);
  // A value without an int value is logged as 0.
  for (const float value : {NAN, 1e30f}) {
    g_lines.clear();
    EXPECT_EQ(PelmorNs_set_policy(inst, inst->policy == 1 ? 2 : 1, value), 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find(", 0.\n"), std::string::npos) << g_lines[0];
  }
  EXPECT_EQ(PelmorNs_set_policy(inst, 1, 1.f), 0);

  EXPECT_EQ(PelmorNs_set_policy(inst, 4, 1.f), -1);
  EXPECT_EQ(PelmorNs_set_policy(inst, -1, 1.f), -1);
  EXPECT_EQ(inst->policy, 1);
  EXPECT_EQ(nscore_get_policy(inst->core), 1);

  // The core switched to music meanwhile: asking again for the stored policy changes nothing.
  EXPECT_EQ(PelmorNs_set_policy(inst, 0, 1.f), 0);
  nscore_set_policy(inst->core, 2);
  g_lines.clear();
  EXPECT_EQ(PelmorNs_set_policy(inst, 0, 1.f), 0);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(nscore_get_policy(inst->core), 2);
}

TEST_F(PelmorNsTest, ProcessRefusesAWrongBandCountAndANullInstance) {
  NsInstance* inst = Make(48000);
  std::vector<float> band(160, 100.f), out(160, 7.f);
  const float* in[2] = {band.data(), band.data()};
  float* outs[2] = {out.data(), out.data()};
  EXPECT_EQ(PelmorNs_Process(inst, in, 2, outs), -2);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].substr(g_lines[0].find(')') + 2),
            "[PelmerApm]::PelmorNs_Process num bands error: 3.\n");
  EXPECT_EQ(g_lines[0].rfind("[PelmorApm]: (pelmor_denoise_impl: ", 0), 0u);
  EXPECT_EQ(out[0], 7.f);  // output left unwritten

  EXPECT_EQ(PelmorNs_Process(nullptr, in, 2, outs), -1);
  EXPECT_EQ(g_lines.back().substr(g_lines.back().find(')') + 2),
            "[PelmerApm]::PelmorNs_Process handle id null.\n");
}

TEST_F(PelmorNsTest, SilenceInGivesSilenceOutAtEveryRateAndFrameMode) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (int frame_mode : {0, 1}) {
      NsInstance* inst = PelmorNs_Create();
      ASSERT_EQ(PelmorNs_Init(inst, rate), 0);
      PelmorNs_set_frame_mode(inst, frame_mode);
      std::vector<std::vector<float>> bands(inst->num_bands,
                                            std::vector<float>(inst->band_size, 0.f));
      for (int step = 0; step < 60; ++step) {
        for (auto& b : bands) std::fill(b.begin(), b.end(), 0.f);
        Step(inst, &bands);
        for (const auto& b : bands)
          for (float v : b) ASSERT_EQ(v, 0.f) << rate << " " << frame_mode << " " << step;
      }
      PelmorNs_Free(inst);
    }
  }
}

TEST_F(PelmorNsTest, FirstOutputOfTwentyMsModeIsZeros) {
  NsInstance* inst = Make(32000);
  PelmorNs_set_frame_mode(inst, 1);
  std::vector<std::vector<float>> bands(2, std::vector<float>(160, 1000.f));
  Step(inst, &bands);
  for (const auto& b : bands)
    for (float v : b) EXPECT_EQ(v, 0.f);
}

// Music held while the level detector sees activity moves a policy-0 core to the music
// policy, once, and leaves the stored policy alone.
TEST_F(PelmorNsTest, HeardMusicSwitchesPolicyZeroToMusicMode) {
  NsInstance* inst = Make(16000);
  ASSERT_EQ(PelmorNs_set_policy(inst, 0, 1.f), 0);
  // A classifier history of confident music: the summary of the next call holds the flag.
  inst->music.count = 25;
  for (int k = 0; k < kMusicDetRing; ++k) inst->music.info[k].music_prob = 0.9f;
  g_lines.clear();
  std::vector<std::vector<float>> bands(1, std::vector<float>(160));
  for (int step = 0; step < 4; ++step) {
    for (int i = 0; i < 160; ++i) bands[0][i] = 8000.f * std::sin(0.3f * (step * 160 + i));
    Step(inst, &bands);
  }
  EXPECT_EQ(inst->activity, 1);
  EXPECT_EQ(inst->music_held, 1);
  EXPECT_EQ(nscore_get_policy(inst->core), 2);
  EXPECT_EQ(inst->policy, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].substr(g_lines[0].find(')') + 2),
            "PelmorNs_Process, change to musicmode\xEF\xBC\x9A"
            "0=\xE3\x80\x8B"
            "2, \n");
}

std::vector<float> Tone(int n, float amplitude, float freq, int rate) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = amplitude * std::sin(2 * M_PI * freq * i / rate);
  return x;
}

std::vector<float> RunMono(NsInstance* inst, const std::vector<float>& x) {
  const int n = inst->band_size;
  std::vector<float> out;
  std::vector<std::vector<float>> bands(1);
  for (size_t pos = 0; pos + n <= x.size(); pos += n) {
    bands[0].assign(x.begin() + pos, x.begin() + pos + n);
    Step(inst, &bands);
    out.insert(out.end(), bands[0].begin(), bands[0].end());
  }
  return out;
}

// At 8 kHz the core's block is two frames: without pairing it would take 80 stale samples per
// block. Frame mode off must give what frame mode on gives.
TEST_F(PelmorNsTest, EightKilohertzPairsFramesWhateverTheFrameMode) {
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.f, 300.f);
  std::vector<float> x = Tone(8000, 3000.f, 440.f, 8000);
  for (float& v : x) v += gauss(rng);
  std::vector<float> outs[2];
  for (int mode : {0, 1}) {
    NsInstance* inst = PelmorNs_Create();
    ASSERT_EQ(PelmorNs_Init(inst, 8000), 0);
    PelmorNs_set_frame_mode(inst, mode);
    outs[mode] = RunMono(inst, x);
    PelmorNs_Free(inst);
  }
  EXPECT_EQ(outs[0], outs[1]);
  double energy = 0;
  for (float v : outs[0]) energy += v * v;
  EXPECT_GT(energy, 0.0);
}

double PowerDb(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e / static_cast<double>(to - from) + 1e-12);
}

// White noise at -40 dBFS for 3 s, then a 1 kHz tone at -20 dBFS over the same noise for 1 s.
// Music mode has no start-up noise model, so it is entered the way the automatic switch enters
// it: once the estimator has settled under policy 0 (1.5 s). A stationary tone is taken for
// noise within a second of 10 ms blocks, so the tone is checked with 20 ms blocks.
TEST_F(PelmorNsTest, SuppressesStationaryNoiseAndKeepsTheTone) {
  constexpr int kRate = 16000;
  constexpr float kFullScale = 32768.f;
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.f, 0.01f * kFullScale);
  std::vector<float> x(4 * kRate);
  for (float& v : x) v = gauss(rng);
  const std::vector<float> tone = Tone(kRate, 0.1f * kFullScale, 1000.f, kRate);
  for (int i = 0; i < kRate; ++i) x[3 * kRate + i] += tone[i];
  const size_t settled = kRate * 3 / 2;

  struct Case {
    int policy;
    int frame_mode;
    double min_reduction_db;
    bool check_tone;
  };
  for (const Case& c : {Case{0, 1, 20.0, true}, Case{0, 0, 20.0, false}, Case{2, 1, 12.0, true},
                        Case{2, 0, 12.0, false}}) {
    NsInstance* inst = PelmorNs_Create();
    ASSERT_EQ(PelmorNs_Init(inst, kRate), 0);
    ASSERT_EQ(PelmorNs_set_policy(inst, 0, 1.f), 0);
    PelmorNs_set_frame_mode(inst, c.frame_mode);
    std::vector<float> y = RunMono(inst, std::vector<float>(x.begin(), x.begin() + settled));
    ASSERT_EQ(PelmorNs_set_policy(inst, c.policy, 1.f), 0);
    const std::vector<float> rest = RunMono(inst, std::vector<float>(x.begin() + settled, x.end()));
    y.insert(y.end(), rest.begin(), rest.end());
    PelmorNs_Free(inst);
    // Noise only: the last 1.5 s before the tone (the output lags by less than 40 ms).
    const double reduction = PowerDb(x, settled, 3 * kRate) - PowerDb(y, settled, 3 * kRate);
    EXPECT_GE(reduction, c.min_reduction_db) << "policy " << c.policy << " mode " << c.frame_mode;
    if (!c.check_tone) continue;
    // Tone: its last half second, well after the onset.
    const double change = PowerDb(y, 3 * kRate + kRate / 2, 4 * kRate - kRate / 10) -
                          PowerDb(x, 3 * kRate + kRate / 2, 4 * kRate - kRate / 10);
    EXPECT_NEAR(change, 0.0, 1.5) << "policy " << c.policy << " mode " << c.frame_mode;
  }
}

}  // namespace
}  // namespace pelmor_apm
