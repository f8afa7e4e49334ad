/*
 * Tests the level chain from the envelope follower through the noise floor to the activity
 * detector, then the overlap window, the DC remover, the neural network layers and small signal
 * helpers. Small factories build zeroed states, fill in their inputs, configure and reset them, so
 * each test starts from a known point. Many expected values are worked out by hand from the update
 * rules, so changing a constant in the code under test means recomputing them here.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/dsp_helpers.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/envelope.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/nn_layers.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/noise_level.h"
#include "common/audio/signal_processing_library.h"

namespace pelmor_apm {
namespace {

// Channel count, rate and release time must be in place before envelope_cfg, which derives the
// decay from them. The channel count is not refused here; EnvelopeDeathTest relies on that.
EnvelopeState MakeEnvelope(int channels, int rate, float release_ms) {
  EnvelopeState env = {};
  env.channels = channels;
  env.rate = rate;
  env.param2 = 0.5f;
  env.release_ms = release_ms;
  envelope_cfg(&env);
  envelope_reset(&env);
  return env;
}

// The table is indexed by sample magnitude, from 0 (minus infinity) to 32768 (0 dB). It needs that
// last entry because -32768 has no positive 16-bit counterpart; 32767 lands just below 0 dB, at
// about -0.0003.
TEST(EnvelopeTest, DecibelTableEnds) {
  EnvelopeState env = MakeEnvelope(1, 16000, 300);
  const float* table = apm_db_table();
  EXPECT_EQ(table[0], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(table[32768], 0.f);
  EXPECT_NEAR(table[16384], -6.0206f, 1e-4);
  const int16_t samples[] = {-32768, 32767};
  float out[2];
  envelope_proc(&env, samples, 1, out);
  EXPECT_EQ(out[0], 0.f);
  envelope_reset(&env);
  envelope_proc(&env, samples + 1, 1, out);
  EXPECT_LT(out[0], 0.f);
  EXPECT_GT(out[0], -0.001f);
}

TEST(EnvelopeTest, SilenceFallsByTheDecayPerSample) {
  EnvelopeState env = MakeEnvelope(1, 16000, 300);
  // 80000 / (16000 * 300) is 1/60 dB per sample, so 160 zero samples lower the level by about 2.67
  // dB and 4800 samples, or 300 ms, by 80 dB.
  EXPECT_FLOAT_EQ(env.decay, 80000.f / (16000.f * 300.f));
  env.level = -20.f;
  std::vector<int16_t> zeros(160, 0);
  std::vector<float> out(160);
  envelope_proc(&env, zeros.data(), 160, out.data());
  for (int i = 0; i < 160; ++i) EXPECT_NEAR(out[i], -20.f - env.decay * (i + 1), 1e-3) << i;
  EXPECT_EQ(env.level, out[159]);
  // 80 dB over the release time.
  env.level = 0.f;
  std::vector<int16_t> long_zeros(4800, 0);
  std::vector<float> long_out(4800);
  envelope_proc(&env, long_zeros.data(), 4800, long_out.data());
  EXPECT_NEAR(long_out[4799], -80.f, 0.05f);
}

TEST(EnvelopeTest, StereoTakesLargerMagnitudeAndAverageCountsPairs) {
  EnvelopeState env = MakeEnvelope(2, 48000, 300);
  // Two interleaved pairs. The first must follow the right channel's 16384, half of full scale and
  // so -6.02 dB, and ignore the 100 on the left.
  const int16_t pairs[] = {100, -16384, 0, 0};
  float out[2];
  envelope_proc(&env, pairs, 4, out);
  EXPECT_NEAR(out[0], -6.0206f, 1e-4);
  envelope_reset(&env);
  int values = 0;
  const float mean = envelopeagvdb_proc(&env, pairs, 4, &values);
  EXPECT_EQ(values, 2);
  EXPECT_NEAR(mean, (out[0] + out[1]) / 2, 1e-4);
}

TEST(EnvelopeDeathTest, RefusesChannelModes) {
  EnvelopeState env = MakeEnvelope(3, 16000, 300);
  int16_t x[2] = {0, 0};
  float out[2];
  EXPECT_DEATH(envelope_proc(&env, x, 2, out), "envelope_proc");
}

// One channel and a 100-frame window; noisefloor_cfg supplies the 16000 Hz rate and the -56 dB
// threshold itself.
NoiseFloorState MakeFloor() {
  NoiseFloorState nf = {};
  nf.channels = 1;
  nf.noiseupthreshold = 100;
  EXPECT_EQ(noisefloor_cfg(&nf), 0);
  noisefloor_reset(&nf);
  return nf;
}

// Here phase is a frame number: phase * n + i is the running sample index, so consecutive frames
// join into one unbroken 440 Hz tone at 16 kHz.
std::vector<int16_t> Tone(double dbfs, int n, int phase) {
  std::vector<int16_t> x(n);
  const double amp = 32768 * std::pow(10.0, dbfs / 20);
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * 440 * (phase * n + i) / 16000));
  return x;
}

TEST(NoiseFloorTest, ConfigurationChecks) {
  NoiseFloorState nf = {};
  nf.channels = 3;
  nf.noiseupthreshold = 100;
  EXPECT_EQ(noisefloor_cfg(&nf), kNoiseFloorConfigError);
  nf.channels = 2;
  // 200 frames is the longest window accepted, so 201 is just past the limit.
  nf.noiseupthreshold = 201;
  EXPECT_EQ(noisefloor_cfg(&nf), kNoiseFloorConfigError);
  nf.noiseupthreshold = 200;
  EXPECT_EQ(noisefloor_cfg(&nf), 0);
  EXPECT_EQ(nf.boostnoiseThreshold, -56.f);
  EXPECT_EQ(nf.env.rate, 16000);
  // Both sides of the threshold range are tried: -35 and -60 dB are refused, while the detector's
  // own -36 and -56 dB are accepted.
  EXPECT_EQ(noisefloor_configure(&nf, 16000, -35.f), kNoiseFloorConfigError);
  EXPECT_EQ(noisefloor_configure(&nf, 16000, -60.f), kNoiseFloorConfigError);
}

// The envelope starts at -150 dB and sinks further with each zero sample, but the floor stops at
// its lower limit of -80 dB. It gets there from 0 dB in one frame, because the limit on large
// drops does not apply to a floor that high.
TEST(NoiseFloorTest, DigitalSilenceDrivesFloorToMinus80) {
  NoiseFloorState nf = MakeFloor();
  EXPECT_EQ(nf.noise, 0.f);
  std::vector<int16_t> zeros(160, 0);
  GetNoiseLevel_proc(&nf, zeros.data(), 160);
  EXPECT_EQ(nf.noise, -80.f);
  EXPECT_NEAR(nf.env.level, -150.f - 160 * nf.env.decay, 1e-3);
}

TEST(NoiseFloorTest, ToneAfterSilenceRisesSevenDbPerWindowUntilSpeechRule) {
  NoiseFloorState nf = MakeFloor();
  std::vector<int16_t> zeros(160, 0);
  GetNoiseLevel_proc(&nf, zeros.data(), 160);
  // A -30 dBFS tone: the floor climbs -80, -73, -66, -59, -52, then the tone is more than 21 dB
  // above a floor above -56 dB and counts as speech.
  const float expected[] = {-73.f, -66.f, -59.f, -52.f, -52.f, -52.f};
  int frame = 0;
  for (float e : expected) {
    for (int f = 0; f < 100; ++f) {
      const std::vector<int16_t> tone = Tone(-30, 160, frame++);
      GetNoiseLevel_proc(&nf, tone.data(), 160);
    }
    EXPECT_FLOAT_EQ(nf.noise, e);
  }
  // A tone close to the floor is tracked up to its level.
  NoiseFloorState quiet = MakeFloor();
  GetNoiseLevel_proc(&quiet, zeros.data(), 160);
  // Three windows would do: the floor goes from -80 to -73 to -66 dB, and the third step is cut
  // short at the tone's own level. The remaining frames check that it stays there.
  for (int f = 0; f < 600; ++f) {
    const std::vector<int16_t> tone = Tone(-62, 160, f);
    GetNoiseLevel_proc(&quiet, tone.data(), 160);
  }
  EXPECT_NEAR(quiet.noise, -62.f, 0.5f);
}

TEST(NoiseFloorTest, UpdateRule) {
  float history[200];
  int32_t index = 0;
  float noise = -50.f;
  // A drop of more than 10 dB below a floor under -40 dB is ignored.
  EXPECT_EQ(estnoise_db(&noise, &index, history, 100, -61.f, -56.f), 0);
  EXPECT_EQ(noise, -50.f);
  // A smaller drop follows at once and restarts the window.
  index = 5;
  EXPECT_EQ(estnoise_db(&noise, &index, history, 100, -55.f, -56.f), 1);
  EXPECT_EQ(noise, -55.f);
  EXPECT_EQ(index, 0);
  // From a floor of -30 dB any drop follows, but not below -80.
  noise = -30.f;
  EXPECT_EQ(estnoise_db(&noise, &index, history, 100, -95.f, -56.f), 1);
  EXPECT_EQ(noise, -80.f);
  // Loud frame over a high floor: speech, ignored.
  noise = -50.f;
  EXPECT_EQ(estnoise_db(&noise, &index, history, 100, -20.f, -56.f), 0);
  EXPECT_EQ(index, 0);
  // A short window rises to its minimum, at most 7 dB.
  noise = -60.f;
  // The first frame is only stored. The second fills the window of 2, and the floor becomes the
  // smaller of -58 and -57, a rise of 2 dB and so within the limit of 7.
  EXPECT_EQ(estnoise_db(&noise, &index, history, 2, -58.f, -56.f), 0);
  EXPECT_EQ(estnoise_db(&noise, &index, history, 2, -57.f, -56.f), 1);
  EXPECT_EQ(noise, -58.f);
}

// The reset has to follow the configuration and belongs to the fixture, so tests begin in the
// active state with a full hangover.
LevelVadState MakeVad(int rate) {
  LevelVadState vad = {};
  vad.channels = 1;
  vad.rate = rate;
  EXPECT_EQ(levelvad_cfg(&vad), 0);
  levelvad_reset(&vad);
  return vad;
}

TEST(LevelVadTest, ConfigurationAndReset) {
  LevelVadState vad = MakeVad(16000);
  EXPECT_EQ(vad.boostnoiseThreshold, -56.f);
  EXPECT_EQ(vad.noise_level.noiseupthreshold, 100);
  EXPECT_EQ(vad.noise_level.env.rate, 16000);
  EXPECT_EQ(vad.active, 1);
  EXPECT_EQ(vad.hangover, 11);
  EXPECT_EQ(vad.last_peak, -95.f);
  LevelVadState ns = {};
  ns.channels = 2;
  ns.rate = 48000;
  EXPECT_EQ(levelvad_cfg_ns(&ns), 0);
  EXPECT_EQ(ns.boostnoiseThreshold, -36.f);
  ns.channels = 0;
  // The channel count is copied into the nested noise floor state, whose configuration refuses 0,
  // and the detector returns that error unchanged.
  EXPECT_EQ(levelvad_cfg(&ns), kNoiseFloorConfigError);
}

TEST(LevelVadTest, LoudFrameIsActiveWhateverTheFloor) {
  LevelVadState vad = MakeVad(16000);
  // The floor first follows the tone's peak down to about -17 dB, which puts the adaptive
  // threshold above -16 dB. The mean near -20 dB is under it, so only the fixed -22 dB rule can
  // report activity.
  vad.noise_level.noise = -10.f;
  const std::vector<int16_t> tone = Tone(-17, 160, 0);  // envelope mean near -20 dB
  EXPECT_EQ(levelvad_proc(&vad, tone.data(), 160), 1);
  EXPECT_GE(vad.last_mean, -22.f);
}

TEST(LevelVadTest, HangoverAllowsAtMostTenMoreFrames) {
  LevelVadState vad = MakeVad(16000);
  std::vector<int16_t> quiet(160, 0);
  // Silence pulls the floor down before the loud frame, so the threshold later rests on its lower
  // bound of -50 dB.
  for (int f = 0; f < 50; ++f) levelvad_proc(&vad, quiet.data(), 160);
  const std::vector<int16_t> loud = Tone(-10, 160, 0);
  ASSERT_EQ(levelvad_proc(&vad, loud.data(), 160), 1);
  // Quiet frames near the floor after the activity: the hangover counts down.
  std::vector<int16_t> low(160);
  // A magnitude of 3 is about -80.8 dB, so the envelope falls freely after the loud frame. With
  // the threshold held at -50 dB, the hangover thresholds run from about -53.6 dB back up to -50.4
  // dB, and the falling level must cross that band for the path to be exercised.
  for (int i = 0; i < 160; ++i) low[i] = static_cast<int16_t>(i % 2 ? 3 : -3);
  // While the envelope decays the level itself is above the threshold; once it is not, the
  // hangover path can still report activity for at most 10 frames.
  int hangover_active = 0;
  for (int f = 0; f < 60; ++f) {
    const int result = levelvad_proc(&vad, low.data(), 160);
    if (vad.active == 0 && result == 1) {
      ++hangover_active;
      EXPECT_GE(vad.hangover, 1) << f;  // the frame that reaches 0 returns 0
    }
  }
  EXPECT_GT(hangover_active, 0);
  EXPECT_LE(hangover_active, 10);
  EXPECT_EQ(vad.hangover, 0);
  EXPECT_EQ(vad.active, 0);
}

TEST(OverlapWindowTest, WindowsAndOverlaps) {
  OverlapWindowState st = {};
  st.N = 8;
  st.Offset = 4;
  st.type = kWindowHann;
  winopt_cfg(&st);
  winopt_reset(&st);
  // Both ends are zero because the cosine period spans N - 1 = 7 steps.
  EXPECT_NEAR(st.window[0], 0.f, 1e-7);
  EXPECT_NEAR(st.window[7], 0.f, 1e-7);
  EXPECT_NEAR(st.window[3], 0.5 - 0.5 * std::cos(2 * M_PI * 3 / 7), 1e-7);
  // Use a flat window to see the data order.
  for (int i = 0; i < 8; ++i) st.window[i] = 1.f;
  const int16_t a[] = {1, 2, 3, 4};
  const int16_t b[] = {5, 6, 7, 8};
  float out[8];
  // The first call has only the cleared history in its first half; the second call must put the
  // first block there, oldest sample first.
  winopt_proc(&st, a, out);
  EXPECT_EQ(out[0], 0.f);
  EXPECT_EQ(out[4], 1.f);
  winopt_proc(&st, b, out);
  const float expected[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  // Hop smaller than half the window.
  OverlapWindowState s2 = {};
  s2.N = 6;
  s2.Offset = 2;
  s2.type = kWindowTriangular;
  winopt_cfg(&s2);
  // With N = 6 the slopes meet between samples 2 and 3, and both are 0.8.
  EXPECT_NEAR(s2.window[2], 2.0 * 2 / 5, 1e-7);
  EXPECT_NEAR(s2.window[3], 2.0 - 2.0 * 3 / 5, 1e-7);
  winopt_reset(&s2);
  for (int i = 0; i < 6; ++i) s2.window[i] = 1.f;
  float o2[6];
  // Feeds {1, 2}, {3, 4}, {1, 2}. Four samples of history hold two hops, so the last output shows
  // all three calls in order.
  for (int k = 0; k < 3; ++k) winopt_proc(&s2, a + (k % 2) * 2, o2);
  const float e2[] = {1, 2, 3, 4, 1, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(o2[i], e2[i]) << i;
  OverlapWindowState s3 = {};
  s3.N = 4;
  s3.Offset = 4;
  s3.type = kWindowHamming;
  winopt_cfg(&s3);
  // The Hamming window ends at 0.54 - 0.46 = 0.08. With Offset equal to N there is no overlap at
  // all.
  EXPECT_NEAR(s3.window[0], 0.08f, 1e-6);
}

TEST(OverlapWindowDeathTest, RefusesBadConfigurations) {
  OverlapWindowState st = {};
  st.type = kWindowHann;
  st.N = 2048;
  st.Offset = 1;
  // The largest accepted setup: 2048 - 1 = 2047 old samples exactly fill the history.
  winopt_cfg(&st);
  st.Offset = 0;
  EXPECT_DEATH(winopt_cfg(&st), "Offset > 0");
  st.Offset = 2;
  // With Offset 2, N = 2049 still keeps 2047 samples, so the overlap check passes and the window
  // size check is the one that fires.
  st.N = 2049;
  EXPECT_DEATH(winopt_cfg(&st), "WIN_MAX >= state->N");
  st.N = 16;
  st.type = 3;
  EXPECT_DEATH(winopt_cfg(&st), "type");
}

TEST(DcRemoverTest, ConstantFrameConverges) {
  DcRemoverState dc = {};
  dc.channels = 1;
  dc.rate = 16000;
  rmdc_cfg(&dc);
  rmdc_reset(&dc);
  EXPECT_EQ(dc.samples_20ms, 320);
  std::vector<int16_t> frame(160, 1000), out(160);
  // The estimate is updated before it is subtracted: it becomes 0.1 * 1000 = 100, so even the
  // first output is 900.
  rmdc_proc(&dc, frame.data(), 160, out.data());
  EXPECT_EQ(out[0], 900);
  EXPECT_FLOAT_EQ(dc.dc[0], 100.f);
  // The estimate approaches 1000 geometrically: the remaining gap shrinks by 0.9 per frame.
  float gap = 1000.f - dc.dc[0];
  for (int f = 0; f < 60; ++f) {
    rmdc_proc(&dc, frame.data(), 160, out.data());
    const float next_gap = 1000.f - dc.dc[0];
    EXPECT_NEAR(next_gap, 0.9f * gap, 0.01f) << f;
    gap = next_gap;
  }
  // After 60 more frames the gap is about 900 * 0.9^60 = 1.6, which truncates to 1.
  EXPECT_LE(std::abs(out[0]), 1);
}

TEST(DcRemoverTest, StereoChannelsKeepOwnEstimatesAndClamp) {
  DcRemoverState dc = {};
  dc.channels = 2;
  dc.rate = 48000;
  rmdc_reset(&dc);
  std::vector<int16_t> frame(8);
  for (int i = 0; i < 4; ++i) {
    frame[2 * i] = 1000;
    frame[2 * i + 1] = -32768;
  }
  rmdc_proc(&dc, frame.data(), 8, frame.data());  // in place
  EXPECT_EQ(frame[0], 900);
  EXPECT_EQ(frame[1], -29491);  // -32768 + 3276.8, toward zero
  EXPECT_FLOAT_EQ(dc.dc[1], -3276.8f);
  // A positive estimate pushes -32768 below the range: clamped.
  DcRemoverState d2 = {};
  d2.channels = 1;
  rmdc_reset(&d2);
  // Set after the reset, which would clear it. The frame moves the estimate to 9000 - 3276.8 =
  // 5723.2, so the difference is about -38491: clamped in the 16-bit version, kept as it is in the
  // float one.
  d2.dc[0] = 10000.f;
  std::vector<int16_t> low(4, -32768);
  rmdc_proc(&d2, low.data(), 4, low.data());
  EXPECT_EQ(low[0], -32768);
  std::vector<float> fin(4, -32768.f), fout(4);
  DcRemoverState d3 = {};
  d3.channels = 1;
  rmdc_reset(&d3);
  d3.dc[0] = 10000.f;
  rmdc_procf(&d3, fin.data(), 4, fout.data());
  EXPECT_LT(fout[0], -32768.f);  // floats are not clamped
}

TEST(NnLayersTest, TanhApproximation) {
  // Multiples of 0.04 fall on table entries, so the results must match exactly, and negative
  // inputs must mirror them. Values in between are only held to 2e-4.
  for (int i = 0; i < 200; i += 7) {
    const float x = 0.04f * static_cast<float>(i);
    EXPECT_EQ(tansig_approx(x), kTanhTable[i]) << i;
    EXPECT_EQ(tansig_approx(-x), -kTanhTable[i]) << i;
  }
  EXPECT_EQ(tansig_approx(8.f), 1.f);
  EXPECT_EQ(tansig_approx(100.f), 1.f);
  EXPECT_EQ(tansig_approx(-8.f), -1.f);
  // Not-a-number must come out as 1, like a large positive input.
  EXPECT_EQ(tansig_approx(std::nanf("")), 1.f);
  for (float x = -7.9f; x < 7.9f; x += 0.013f) EXPECT_NEAR(tansig_approx(x), std::tanh(x), 2e-4);
  // The sigmoid saturates at 16, twice the tanh limit, in line with sigmoid(x) = 0.5 + 0.5 tanh(x
  // / 2).
  EXPECT_EQ(sigmoid_approx(16.f), 1.f);
  EXPECT_EQ(sigmoid_approx(-16.f), 0.f);
  EXPECT_NEAR(sigmoid_approx(1.f), 1 / (1 + std::exp(-1.f)), 2e-4);
}

TEST(NnLayersTest, DenseAndGruLayers) {
  // Two inputs, two neurons; weights [input][neuron].
  const int8_t bias[] = {0, 64};
  const int8_t weights[] = {64, 0, 0, -128};
  // Weights and biases count in units of 1/128. Neuron 0 sums to 64 / 128 = 0.5; in neuron 1 the
  // bias 64 cancels -128 * 0.5, giving 0.
  DenseLayer dense = {bias, weights, 2, 2, 0};
  const float in[] = {1.f, 0.5f};
  float out[2];
  dense_layer(&dense, out, in);
  EXPECT_NEAR(out[0], std::tanh(0.5f), 2e-4);
  EXPECT_NEAR(out[1], std::tanh(0.0f), 2e-4);
  dense.sigmoid = 1;
  dense_layer(&dense, out, in);
  EXPECT_NEAR(out[0], 1 / (1 + std::exp(-0.5f)), 2e-4);

  // One neuron, one input: z = sigmoid(0) = 0.5, r irrelevant, candidate tanh(in).
  const int8_t gbias[] = {0, 0, 0};
  const int8_t gw[] = {0, 0, 127};
  const int8_t gu[] = {0, 0, 0};
  // Each array holds the update gate, reset gate and candidate in turn. The zero recurrent weights
  // keep the old state out of the candidate, so the new state is 0.1 + 0.5 * tanh(0.992), about
  // 0.479.
  GruLayer gru = {gbias, gw, gu, 1, 1};
  float state[1] = {0.2f};
  const float gin[] = {1.f};
  gru_layer(&gru, state, gin);
  EXPECT_NEAR(state[0], 0.5f * 0.2f + 0.5f * std::tanh(127.f / 128), 2e-4);
}

TEST(DspHelpersTest, SmallHelpers) {
  const int16_t x[] = {2, -4, 6, 8};
  EXPECT_FLOAT_EQ(EXmath(x, 4), 3.f);
  EXPECT_DEATH(EXmath(x, 0), "EXmath");
  const int16_t with_min[] = {5, -32768, 9};
  // The magnitude of -32768 does not fit in 16 bits and saturates to 32767; an empty input gives
  // 0.
  EXPECT_EQ(maxabs_s16(with_min, 3), 32767);
  EXPECT_EQ(maxabs_s16(with_min, 0), 0);

  std::vector<int16_t> periodic(200);
  for (int i = 0; i < 200; ++i)
    periodic[i] = static_cast<int16_t>(1000 * std::sin(2 * M_PI * i / 20));
  // The pointer starts 40 samples in because the lagged copy reads backwards. A full period of 20
  // correlates perfectly, and half a period inverts the sign.
  EXPECT_NEAR(normcorr_lag(periodic.data() + 40, 20, 100), 1.f, 1e-5);
  EXPECT_NEAR(normcorr_lag(periodic.data() + 40, 10, 100), -1.f, 1e-5);
  std::vector<int16_t> zeros(60, 0);
  // Silence has no energy to normalise by, and the result must be 0 instead of 0 / 0.
  EXPECT_EQ(normcorr_lag(zeros.data() + 20, 5, 40), 0.f);

  RunningSum rs = {};
  rs.length = 3;
  runsum_reset(&rs);
  runsum_set_length(&rs);
  EXPECT_FLOAT_EQ(rs.inv_length, 1.f / 3);
  EXPECT_EQ(runsum_push(&rs, 5), 5);
  EXPECT_EQ(runsum_push(&rs, 6), 11);
  EXPECT_EQ(runsum_push(&rs, 7), 18);
  // The fourth value pushes out the first: 6 + 7 + 1 = 14.
  EXPECT_EQ(runsum_push(&rs, 1), 14);

  uint32_t seed = 0;
  int16_t noise[3];
  EXPECT_EQ(lcg_noise(noise, 3, &seed), 3);
  EXPECT_EQ(noise[0], 0);  // seed 1
  // The state goes from 0 to 1 to 69070 and then to this value, and the output is its upper bits.
  // The caller's seed is updated, so the next call continues the sequence.
  EXPECT_EQ(seed, ((69070u * 69069u + 1u) & 0x7fffffffu));
  EXPECT_EQ(noise[2], static_cast<int16_t>(seed >> 16));
  EXPECT_EQ(lcg_noise(noise, -1, &seed), 0);

  EXPECT_EQ(sqrt_fix(0), 0);
  // The root is an approximation, 32792 where the exact value is 32768, and must agree bit for bit
  // with SigProc_Sqrt. Negative inputs give the root of their magnitude, and the list stops at
  // INT32_MIN + 1 because INT32_MIN cannot be negated in 32 bits.
  EXPECT_EQ(sqrt_fix(1 << 30), 32792);
  EXPECT_EQ(sqrt_fix(-1000000), 1000);
  for (int32_t v : {7, 1234, 99999, 123456789, INT32_MAX, INT32_MIN + 1})
    EXPECT_EQ(sqrt_fix(v), SigProc_Sqrt(v)) << v;

  const float f[] = {40000.f, -40000.f, 1.9f, -1.9f};
  int16_t s[4];
  float_to_s16(f, 4, s);
  EXPECT_EQ(s[0], 32767);
  EXPECT_EQ(s[1], -32768);
  EXPECT_EQ(s[2], 1);
  EXPECT_EQ(s[3], -1);

  const int16_t inter[] = {1, 2, 3, 4, 5};
  int16_t l[3] = {0, 0, 0}, r[3] = {0, 0, 0};
  // An odd count of 5 ends on a left sample, so r[2] keeps its initial 0. Merging then takes 3
  // samples per channel and shows that 0 at the end.
  interleave_s16(1, 2, 5, inter, nullptr, l, r);
  EXPECT_EQ(l[2], 5);
  EXPECT_EQ(r[1], 4);
  EXPECT_EQ(r[2], 0);
  int16_t merged[6];
  interleave_s16(2, 1, 3, l, r, merged, nullptr);
  const int16_t expected[] = {1, 2, 3, 4, 5, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(merged[i], expected[i]);
}

}  // namespace
}  // namespace pelmor_apm
