/*
 * Tests a speech/music classifier, from its constant tables up to its decisions on whole clips.
 * The fixture tests share one state that Init prepares and TearDown frees; they feed it 10 ms
 * frames or write its history by hand to pin down timing, flags and resampler gain. The last test
 * goes through Classify, which runs a clip on its own state and reduces it to two shares, and
 * compares both selectors on spoken text and on the synthetic clip from Music.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/music_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testing/ci_skip/ci_skip.h"
#include "testing/spoken_text.h"

namespace pelmor_apm {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

class MusicDetTest : public ::testing::Test {
 protected:
  void Init(int selector) { ASSERT_EQ(musicdet_init(&state_, kRate, selector), 0); }
  void TearDown() override { musicdet_free(&state_); }
  // Value-initialised because TearDown also runs after the table test, which never calls Init, and
  // musicdet_free would otherwise get indeterminate values.
  MusicDetState state_{};
};

TEST_F(MusicDetTest, TablesHaveTheGivenValuesAndProperties) {
  EXPECT_NEAR(kMusicDetWindow[0], 0.000043f, 5e-7f);
  EXPECT_NEAR(kMusicDetWindow[1], 0.000171f, 5e-7f);
  EXPECT_NEAR(kMusicDetWindow[2], 0.000385f, 5e-7f);
  EXPECT_NEAR(kMusicDetWindow[238], 0.999957f, 5e-7f);
  for (int i = 1; i < 240; ++i) EXPECT_GT(kMusicDetWindow[i], kMusicDetWindow[i - 1]);
  // Rows of the band DCT are orthonormal; the first is flat at 0.25.
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      double dot = 0;
      for (int n = 0; n < 16; ++n) dot += kMusicDetDct[a * 16 + n] * kMusicDetDct[b * 16 + n];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-6) << a << " " << b;
    }
  }
  // The squares sum to 16 * 0.0625 = 1, so the flat row has unit length too.
  for (int n = 0; n < 16; ++n) EXPECT_FLOAT_EQ(kMusicDetDct[n], 0.25f);
}

TEST_F(MusicDetTest, AnalysesOnEverySecondTenMillisecondCall) {
  Init(0);
  std::vector<int16_t> frame(kFrame, 0);
  MusicDetOutput out;
  const double first = musicdet_proc(&state_, frame.data(), kFrame, kFrame, kRate, &out);
  EXPECT_TRUE(std::isnan(first));  // nothing analysed yet
  EXPECT_EQ(out.musicNow, 0);
  EXPECT_EQ(out.musicHeld, 0);
  EXPECT_EQ(state_.count, 0);
  // Two calls complete one analysis, so the counter is call / 2 rounded down: 1 after calls 2 and
  // 3, 4 after calls 8 and 9.
  for (int call = 2; call <= 9; ++call) {
    musicdet_proc(&state_, frame.data(), kFrame, kFrame, kRate, &out);
    EXPECT_EQ(state_.count, call / 2) << call;
  }
}

TEST_F(MusicDetTest, SilenceKeepsFeaturesFinite) {
  Init(1);
  std::vector<int16_t> frame(kFrame, 0);
  float features[kMusicDetFeatures];
  for (int call = 0; call < 200; ++call) {
    if (musicdet_analyze(&state_, frame.data(), kFrame, 0, features) == 1) {
      for (float f : features) ASSERT_TRUE(std::isfinite(f)) << call;
    }
  }
  MusicDetOutput out;
  EXPECT_TRUE(std::isfinite(musicdet_getinfo(&state_, &out)));
  EXPECT_TRUE(std::isfinite(out.prob));
}

// The summary alone: a mean of the last 25 music probabilities above 0.65 sets both flags;
// once it drops, the held flag lasts 298 more calls.
TEST_F(MusicDetTest, MusicFlagIsHeldForThreeSecondsAfterTheMeanDrops) {
  Init(0);
  // The history is filled by hand, so no network runs and the mean is known: slots 0 to 24, with
  // the write position just behind them.
  state_.count = 25;
  for (int k = 0; k < 25; ++k) state_.info[k].music_prob = 0.7f;
  state_.write_pos = 25;
  MusicDetOutput out;
  EXPECT_NEAR(musicdet_getinfo(&state_, &out), 0.7, 1e-6);
  EXPECT_EQ(out.musicNow, 1);
  EXPECT_EQ(out.musicHeld, 1);
  EXPECT_FLOAT_EQ(out.prob, 0.7f);
  // A mean of 0.6 is below 0.65, so musicNow drops at once; the 299th call from here is the first
  // to find musicHeld cleared.
  for (int k = 0; k < 25; ++k) state_.info[k].music_prob = 0.6f;
  for (int call = 1; call <= 298; ++call) {
    musicdet_getinfo(&state_, &out);
    ASSERT_EQ(out.musicNow, 0);
    ASSERT_EQ(out.musicHeld, 1) << call;
  }
  musicdet_getinfo(&state_, &out);
  EXPECT_EQ(out.musicHeld, 0);
}

TEST_F(MusicDetTest, ResamplerPassesTheSpeechBandAtUnitGain) {
  Init(0);
  struct Case {
    float freq;
    float min_gain, max_gain;
  };
  // 3200 samples at 16 kHz and 4800 output samples both last 0.2 s, so the output rate is 24 kHz.
  for (const Case& c : {Case{1000.f, 0.97f, 1.03f}, Case{6000.f, 0.9f, 1.1f}}) {
    std::vector<float> in(3200), out(4800);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(2 * M_PI * c.freq * i / kRate);
    // Clearing the filter memory keeps the tail of the 1 kHz tone out of the 6 kHz measurement.
    std::fill(state_.downmix_state, state_.downmix_state + 3, 0.f);
    musicdet_resample(&state_, in.data(), 3200, out.data());
    // A sine of amplitude A has mean square A * A / 2, hence the factor 2 below. The first 2400
    // outputs are skipped as filter start-up; the other 0.1 s holds whole periods of both tones,
    // 100 and 600.
    double e = 0;
    for (size_t i = 2400; i < 4800; ++i) e += out[i] * out[i];
    const double gain = std::sqrt(e / 2400 * 2);
    EXPECT_GT(gain, c.min_gain) << c.freq;
    EXPECT_LT(gain, c.max_gain) << c.freq;
  }
}

// --- discrimination on clips that training never saw -----------------------------------------

// Chords of harmonic tones over a bass line and a drum pattern, 120 beats per minute.
std::vector<int16_t> Music(int seconds) {
  const int n = seconds * kRate;
  std::vector<float> x(n, 0.f);
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0.f, 1.f);
  const int beat = kRate / 2;
  const int chords[4][3] = {{57, 60, 64}, {53, 57, 60}, {55, 59, 62}, {52, 55, 59}};
  for (int i = 0; i < n; ++i) {
    // A bar is four beats of 8000 samples, or 2 s, so the chords repeat after 8 s and a 12 s clip
    // plays the first two again.
    const int bar = (i / (4 * beat)) % 4;
    const float t = static_cast<float>(i % beat) / kRate;
    float v = 0.f;
    for (int note : chords[bar]) {
      // Note 69 is 440 Hz and 12 steps are an octave: note 57 gives 220 Hz, and the bass below it
      // 110 Hz.
      const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
      for (int h = 1; h <= 5; ++h)
        v += 0.3f / h * std::sin(2 * M_PI * f * h * i / kRate) * std::exp(-1.5f * t);
    }
    const double bass = 440.0 * std::pow(2.0, (chords[bar][0] - 12 - 69) / 12.0);
    v += 0.4f * std::sin(2 * M_PI * bass * i / kRate) * std::exp(-3.f * t);
    const int step = (i / beat) % 4;
    if (step == 0 || step == 2)
      v += std::sin(2 * M_PI * (50 + 100 * std::exp(-30 * t)) * t) * std::exp(-20 * t);
    if (step == 1 || step == 3) v += 0.5f * gauss(rng) * std::exp(-30 * t);
    x[i] = v;
  }
  double e = 0;
  for (float v : x) e += v * v;
  const float scale = static_cast<float>(0.05 * 32768 / std::sqrt(e / n));  // -26 dBFS RMS
  std::vector<int16_t> pcm(n);
  // Scaling by RMS does not bound the peaks, and converting an out-of-range float to int16_t is
  // undefined, so clamp first.
  for (int i = 0; i < n; ++i)
    pcm[i] = static_cast<int16_t>(std::max(-32768.f, std::min(32767.f, x[i] * scale)));
  return pcm;
}

struct Shares {
  double prob_above_half;  // share of analyses with a probability above 0.5
  double music_now;        // share of calls with musicNow set
};

// Runs the clip in 10 ms calls; counts from the second second on.
Shares Classify(int selector, const std::vector<int16_t>& pcm) {
  MusicDetState st;
  EXPECT_EQ(musicdet_init(&st, kRate, selector), 0);
  int analyses = 0, above = 0, calls = 0, now = 0;
  for (size_t pos = 0; pos + kFrame <= pcm.size(); pos += kFrame) {
    MusicDetOutput out;
    // The counter moves only when an analysis ran; comparing it keeps one probability from being
    // counted on two calls.
    const int before = st.count;
    musicdet_proc(&st, &pcm[pos], kFrame, kFrame, kRate, &out);
    if (pos < static_cast<size_t>(kRate)) continue;
    ++calls;
    now += out.musicNow;
    if (st.count != before) {
      ++analyses;
      above += out.prob > 0.5f;
    }
  }
  musicdet_free(&st);
  // Without an analysis after the first second the share is 0 / 0, a NaN that fails the caller's
  // comparisons.
  return {static_cast<double>(above) / analyses, static_cast<double>(now) / calls};
}

TEST(MusicDetDiscriminationTest, TellsVoiceFromMusic) {
  std::vector<int16_t> speech;
  const char* voices[] = {"en+f2", "en-us+m3", "en+m1"};
  const char* texts[] = {
      "The harbour lights came on one by one as the fishing boats returned after sunset.",
      "Please check that every window is closed before you switch off the heating tonight.",
      "Our guest today has travelled across three continents to talk about desert plants."};
  for (int i = 0; i < 3; ++i) {
    const std::vector<int16_t> clip = morvo_testing::SpokenText(voices[i], 150 + 15 * i, texts[i]);
    speech.insert(speech.end(), clip.begin(), clip.end());
  }
  if (speech.size() < 5 * static_cast<size_t>(kRate)) MORVO_SKIP_OR_FAIL_IN_CI() << "espeak-ng or ffmpeg missing";
  const std::vector<int16_t> music = Music(12);

  // Selector 1 must give high probabilities on speech and low ones on music; selector 0 must do so
  // on music, and its musicNow flag must stay mostly clear on speech.
  const Shares voice_on_speech = Classify(1, speech);
  const Shares voice_on_music = Classify(1, music);
  const Shares music_on_music = Classify(0, music);
  const Shares music_on_speech = Classify(0, speech);
  EXPECT_GE(voice_on_speech.prob_above_half, 0.9);
  EXPECT_LE(voice_on_music.prob_above_half, 0.1);
  EXPECT_GE(music_on_music.prob_above_half, 0.9);
  EXPECT_GE(music_on_music.music_now, 0.9);
  EXPECT_LE(music_on_speech.music_now, 0.1);
}

}  // namespace
}  // namespace pelmor_apm
