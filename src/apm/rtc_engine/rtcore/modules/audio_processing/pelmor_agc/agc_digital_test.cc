#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/agc_digital.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/all_pass_down_by_2.h"

namespace pelmor_apm {
namespace {

double Db(int32_t q16) { return 20 * std::log10(q16 / 65536.0); }

// The table is indexed by the leading zero bits of the envelope energy: 3 dB per entry.
// Loud entries limit the output to the target, quiet ones get the full gain.
TEST(AgcDigitalTest, GainTableLimitsToTheTargetAndGivesTheGainBelow) {
  struct Case {
    int16_t gain, target;
    double near_full_scale_db, quiet_db;
  };
  for (const Case& c : {Case{9, 9, -9.0, 0.0}, Case{15, 3, -3.0, 12.0}, Case{30, 1, -1.0, 29.0}}) {
    int32_t curve[kAgcGainCurveSize];
    ASSERT_EQ(agcdigital_gaintable(curve, c.gain, c.target, 1, c.gain), 0);
    EXPECT_NEAR(Db(curve[1]), c.near_full_scale_db, 0.2) << c.gain;
    EXPECT_NEAR(Db(curve[31]), c.quiet_db, 0.2) << c.gain;
    for (int i = 1; i < kAgcGainCurveSize; ++i) EXPECT_GE(Db(curve[i]), Db(curve[i - 1]) - 0.01);
  }
}

TEST(AgcDigitalTest, DifferenceGainMustFitTheGeneratorTable) {
  int32_t curve[kAgcGainCurveSize];
  EXPECT_EQ(agcdigital_gaintable(curve, 191, 0, 1, 191), 0);  // difference gain 127
  std::vector<int32_t> before(curve, curve + kAgcGainCurveSize);
  EXPECT_EQ(agcdigital_gaintable(curve, 192, 0, 1, 192), -1);  // 128
  EXPECT_EQ(std::vector<int32_t>(curve, curve + kAgcGainCurveSize), before);
  EXPECT_EQ(agcdigital_gaintable(curve, -3, 0, 1, 0), -1);
}

struct Compressor {
  explicit Compressor(int gain_db, int target = 3) {
    agcdigital_init(&state);
    EXPECT_EQ(agcdigital_gaintable(state.gainCurve, static_cast<int16_t>(gain_db),
                                   static_cast<int16_t>(target), 1, static_cast<int16_t>(gain_db)),
              0);
  }
  int Run(std::vector<int16_t>* band, int rate) {
    int16_t* bands[1] = {band->data()};
    return agcdigital_proc(&state, bands, 1, bands, rate);
  }
  AgcCompressorState state;
};

TEST(AgcDigitalTest, SilenceStaysSilentAndRefusedRateLeavesAudioAlone) {
  Compressor c(12);
  std::vector<int16_t> band(160, 0);
  for (int frame = 0; frame < 50; ++frame) {
    ASSERT_EQ(c.Run(&band, 16000), 0);
    for (int16_t v : band) ASSERT_EQ(v, 0);
  }
  EXPECT_EQ(c.state.fastEnvelope, 0);
  std::vector<int16_t> loud(160, 1000);
  EXPECT_EQ(c.Run(&loud, 44100), -1);
  EXPECT_EQ(loud, std::vector<int16_t>(160, 1000));
}

// A full-scale square wave under 12 dB of gain: every output keeps the input's sign and the
// peaks stay at full scale.
TEST(AgcDigitalTest, FullScaleInputSaturatesInsteadOfWrapping) {
  for (int rate : {8000, 16000}) {
    Compressor c(12);
    const int n = rate == 8000 ? 80 : 160;
    for (int frame = 0; frame < 30; ++frame) {
      std::vector<int16_t> band(n);
      for (int i = 0; i < n; ++i) band[i] = (i / 4) % 2 ? 32767 : -32768;
      std::vector<int16_t> in = band;
      ASSERT_EQ(c.Run(&band, rate), 0);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(band[i] > 0, in[i] > 0) << rate << " frame " << frame << " sample " << i;
      }
    }
  }
}

// Quiet bursts (200 ms of tone, 100 ms of pause, as syllables) get at least half of the 12 dB; a
// steady tone at the same level is taken for noise and the gate holds its gain lower. At 8 kHz the
// frame is 80 samples and nothing past it is touched.
TEST(AgcDigitalTest, RaisesQuietBurstsMoreThanASteadyToneAndTouchesOnlyTheFrame) {
  double gain_db[2];
  for (int bursts : {0, 1}) {
    Compressor c(15);
    std::vector<int16_t> band(80 + 16, 7);
    double in_e = 0, out_e = 0;
    for (int frame = 0; frame < 300; ++frame) {
      const bool on = !bursts || frame % 30 < 20;
      for (int i = 0; i < 80; ++i)
        band[i] = on ? static_cast<int16_t>(300 * std::sin(0.5 * (frame * 80 + i))) : 0;
      const bool measured = frame >= 150 && on;
      if (measured)
        for (int i = 0; i < 80; ++i) in_e += band[i] * band[i];
      ASSERT_EQ(c.Run(&band, 8000), 0);
      if (measured)
        for (int i = 0; i < 80; ++i) out_e += band[i] * band[i];
    }
    gain_db[bursts] = 10 * std::log10(out_e / in_e);
    for (int i = 80; i < 96; ++i) EXPECT_EQ(band[i], 7);
  }
  EXPECT_GT(gain_db[1], 6.0);
  EXPECT_LT(gain_db[0], gain_db[1] - 2.0);
}

TEST(AllPassDownBy2Test, KeepsLowFrequenciesAndRemovesHighOnes) {
  struct Case {
    double cycles_per_sample;  // at the input rate
    double min_gain, max_gain;
  };
  for (const Case& c : {Case{0.0, 0.98, 1.02}, Case{0.05, 0.95, 1.05}, Case{0.45, 0.0, 0.05}}) {
    int32_t state[8] = {0};
    std::vector<int16_t> in(4000), out(2000);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<int16_t>(c.cycles_per_sample == 0.0
                                       ? 10000
                                       : 10000 * std::cos(2 * M_PI * c.cycles_per_sample * i));
    AllPassDownBy2(in.data(), 4000, out.data(), state);
    double e_in = 0, e_out = 0;
    for (size_t i = 1000; i < 2000; ++i) {
      e_in += static_cast<double>(in[2 * i]) * in[2 * i];
      e_out += static_cast<double>(out[i]) * out[i];
    }
    const double gain = std::sqrt(e_out / e_in);
    EXPECT_GE(gain, c.min_gain) << c.cycles_per_sample;
    EXPECT_LE(gain, c.max_gain) << c.cycles_per_sample;
  }
}

}  // namespace
}  // namespace pelmor_apm
