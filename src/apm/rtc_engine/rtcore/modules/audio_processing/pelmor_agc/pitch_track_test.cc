/*
 * Checks the pitch tracker, its voice activity state and the linear prediction helpers against
 * signals whose answer is known in advance, then against synthesised speech. Track cuts a signal
 * into 160-sample frames, 10 ms at 16 kHz, and collects one period in milliseconds for each, where
 * 0 means unvoiced. One state runs through all frames of a signal, so it is initialised once
 * before the first frame and not between frames.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/pitch_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "testing/ci_skip/ci_skip.h"
#include "testing/spoken_text.h"

namespace pelmor_apm {
namespace {

// A vowel-like signal: a band-limited glottal source (harmonics of f0 up to 4 kHz falling by
// 6 dB per octave) through two formant resonators.
std::vector<int16_t> Voiced(double f0, int n, double amplitude) {
  std::vector<int16_t> out(n);
  double y1[2] = {0, 0}, y2[2] = {0, 0};
  auto resonator = [](double x, double* y, double f, double bw) {
    // The pole radius r stays below 1 for a positive bandwidth, so the resonance decays: 130 Hz
    // gives exp(-0.0255), about 0.975. The pole angle sets the centre frequency.
    const double r = std::exp(-M_PI * bw / 16000), c = 2 * r * std::cos(2 * M_PI * f / 16000);
    const double v = x + c * y[0] - r * r * y[1];
    y[1] = y[0];
    y[0] = v;
    return v;
  };
  for (int i = 0; i < n; ++i) {
    double source = 0;
    for (int h = 1; h * f0 < 4000; ++h) source += std::cos(2 * M_PI * h * f0 * i / 16000) / h;
    const double v = resonator(resonator(0.05 * source, y1, 700, 130), y2, 1200, 150);
    // Clamping comes before the cast because converting an out-of-range double to int16_t is
    // undefined.
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, amplitude * v)));
  }
  return out;
}

std::vector<float> Track(const std::vector<int16_t>& x) {
  PitchTrackState st{};
  pitchtrack_init(&st);
  std::vector<float> ms;
  // A trailing part shorter than 160 samples is dropped; 16000 samples give 100 periods.
  for (size_t pos = 0; pos + 160 <= x.size(); pos += 160) {
    float p;
    pitchtrack_proc(&x[pos], &p, &st);
    ms.push_back(p);
  }
  return ms;
}

TEST(PitchTrackTest, FindsThePeriodOfVoicedSignalsWithinTwoPercent) {
  for (double f0 : {90.0, 120.0, 160.0, 210.0, 280.0}) {
    const std::vector<float> ms = Track(Voiced(f0, 16000, 2000));
    const double expected = 1000 / f0;
    int good = 0, total = 0;
    // The first 10 frames are left out as settling time, so 90 of 100 are judged. At 120 Hz the
    // target is 8.33 ms, give or take 0.17 ms.
    for (size_t i = 10; i < ms.size(); ++i, ++total)
      good += std::fabs(ms[i] - expected) <= 0.02 * expected;
    // Integer arithmetic: 90 * 95 / 100 asks for 85 good frames.
    EXPECT_GE(good, total * 95 / 100) << f0 << " Hz";
  }
}

TEST(PitchTrackTest, NoiseAndSilenceAreUnvoiced) {
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0.f, 1000.f);
  std::vector<int16_t> noise(16000);
  for (auto& v : noise) v = static_cast<int16_t>(gauss(rng));
  int voiced = 0;
  for (float p : Track(noise)) voiced += p > 0;
  EXPECT_LE(voiced, 5);
  for (float p : Track(std::vector<int16_t>(8000, 0))) EXPECT_EQ(p, 0.f);
}

TEST(PitchTrackTest, ActivityRisesOnVoiceAndStaysLowInSilence) {
  PitchVadState vad{};
  PitchTrackState st{};
  pitchtrack_init(&st);
  // The detector runs on its own here, from a copy of the initialised sub-state.
  vad = st.vad;
  std::vector<int16_t> quiet(160, 0);
  for (int i = 0; i < 100; ++i) pitch_vad_proc(&vad, quiet.data(), 160);
  EXPECT_LT(vad.speech_activity, 64);
  const std::vector<int16_t> voice = Voiced(140, 16000, 3000);
  int high = 0;
  for (int f = 0; f < 50; ++f) {
    pitch_vad_proc(&vad, &voice[f * 160], 160);
    high += vad.speech_activity > 192;
  }
  EXPECT_GE(high, 40);
  EXPECT_GT(vad.input_tilt, 0);  // low bands dominate in voiced sound
}

// Spoken sentences: activity on most frames and a pitch in the voice range on many; in the
// silence after them activity falls back.
TEST(PitchTrackTest, SpeechIsActiveAndVoiced) {
  std::vector<int16_t> speech = morvo_testing::SpokenText(
      "en+m2", 140, "Seven old boats were waiting in the harbour for the morning tide");
  if (speech.size() < 32000) MORVO_SKIP_OR_FAIL_IN_CI() << "espeak-ng or ffmpeg missing";
  speech.resize(speech.size() + 32000, 0);
  PitchTrackState st{};
  pitchtrack_init(&st);
  int frames = 0, active = 0, voiced = 0, active_in_silence = 0;
  const size_t speech_end = speech.size() - 32000;
  for (size_t pos = 0; pos + 160 <= speech.size(); pos += 160) {
    float ms;
    pitchtrack_proc(&speech[pos], &ms, &st);
    if (pos < speech_end) {
      ++frames;
      active += st.vad.speech_activity > 128;
      // Periods of 3.5 to 15 ms correspond to about 286 down to 67 Hz.
      voiced += ms > 3.5f && ms < 15.f;
    } else if (pos > speech_end + 8000) {
      // The first half second of silence is not judged, which leaves the activity time to decay.
      active_in_silence += st.vad.speech_activity > 128;
    }
  }
  EXPECT_GE(active, frames * 6 / 10);
  EXPECT_GE(voiced, frames * 3 / 10);
  EXPECT_EQ(active_in_silence, 0);
}

TEST(PitchTrackTest, SchurAndStepUpGiveThePredictorOfAnArProcess) {
  // x[n] = 1.2 x[n-1] - 0.5 x[n-2] + e: autocorrelation from a long realisation.
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<double> x(200000);
  for (size_t n = 2; n < x.size(); ++n) x[n] = 1.2 * x[n - 1] - 0.5 * x[n - 2] + gauss(rng);
  float r[3];
  for (int lag = 0; lag < 3; ++lag) {
    double s = 0;
    for (size_t n = lag; n < x.size(); ++n) s += x[n] * x[n - lag];
    // Dividing by the same size at each lag leaves the ratios that determine the predictor almost
    // untouched.
    r[lag] = static_cast<float>(s / x.size());
  }
  float k[2], a[2];
  pitch_schur(k, r, 2);
  // In theory the lag-1 correlation is 1.2 / (1 + 0.5) = 0.8, and stepping up to order 2 gives 0.8
  // * (1 + 0.5) = 1.2 again.
  pitch_k2a(a, k, 2);
  EXPECT_NEAR(a[0], 1.2f, 0.02f);
  EXPECT_NEAR(a[1], -0.5f, 0.02f);
}

}  // namespace
}  // namespace pelmor_apm
