/*
 * Exercises the gain control through its public C calls, checking return codes, log text, instance
 * fields and the samples it writes back. The fixture routes the module's log into a global list
 * and owns one instance, which Make creates, initialises and configures in that order. Frame then
 * pushes 10 ms through the raw, analyse and process calls, each working in place on the same
 * buffer, so the later calls see what the earlier ones wrote. Tests that need more than one band
 * or channel make those three calls themselves, in the same order.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/pelmor_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"
#include "testing/allocation_counter/allocation_counter.h"
#include "testing/ci_skip/ci_skip.h"
#include "testing/spoken_text.h"

namespace pelmor_apm {
namespace {

// Global because Capture takes no context argument through which it could reach the fixture. SetUp
// empties it, so lines never carry over from one test to the next.
std::vector<std::string> g_lines;
void Capture(const char* line, int /*length*/) { g_lines.emplace_back(line); }

// Drops the prefix up to the first ')' and the one character after it. In a line without ')' the
// npos + 2 wraps to 1, so just the first character goes.
std::string Body(const std::string& line) { return line.substr(line.find(')') + 2); }

// The capture pipeline's settings: fixed-digital operation, target 1 dBFS, gain 9, limiter on,
// main-speaker mode.
AgcConfig PipelineConfig() { return {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1}; }

// Holds a single instance per test. Make and the tests that call Pelmor_Agc_Create overwrite inst_
// without freeing it, so create only once in each test. A test that creates none leaves inst_
// null, and TearDown passes that null on.
class PelmorAgcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ApmLogSetSink(Capture);
  }
  void TearDown() override {
    // Destroyed while the sink is still set, so a line logged during destruction still reaches
    // Capture.
    Pelmor_Agc_Destory(inst_);
    ApmLogSetSink(nullptr);
  }
  AgcInstance* Make(int rate, int agc_mode, AgcConfig config) {
    inst_ = Pelmor_Agc_Create();
    EXPECT_NE(inst_, nullptr);
    EXPECT_EQ(Pelmor_Agc_Init(inst_, rate, 1, 0, 255, agc_mode), 0);
    EXPECT_EQ(Pelmor_Agc_Set_Config(inst_, config), 0);
    // Drops whatever set-up logged, so that g_lines[0] in a test is the first line caused by the
    // test's own calls.
    g_lines.clear();
    return inst_;
  }
  // One 10 ms mono frame through the three calls, in place; returns the proposed mic level.
  int16_t Frame(std::vector<int16_t>* band, int16_t mic = 128, int16_t* warning = nullptr,
                int music = 0, int16_t in_boost = 0, int16_t* out_boost_level = nullptr) {
    // Only band 0 is filled, which suits a 16 kHz instance. At 32 kHz the module expects two bands
    // and would refuse these calls.
    int16_t* bands[3] = {band->data(), nullptr, nullptr};
    int16_t w = 0;
    EXPECT_EQ(
        Pelmor_Agc_ProcessCaptureRawAudio(inst_, bands, bands, 1, static_cast<int>(band->size()), 1,
                                          warning ? warning : &w),
        0);
    EXPECT_EQ(Pelmor_Agc_AnalyzeCaptureAudio(inst_, bands, 1, static_cast<int>(band->size()), 1),
              0);
    // Start at 0 so that a level the module fails to write shows up as 0 and not as an echo of the
    // input.
    int16_t out_mic = 0, out_boost = 0;
    EXPECT_EQ(Pelmor_Agc_ProcessCaptureAudio(inst_, bands, bands, 1, static_cast<int>(band->size()),
                                             mic, &out_mic, in_boost, &out_boost, 0, music),
              0);
    if (out_boost_level != nullptr) *out_boost_level = out_boost;
    return out_mic;
  }
  AgcInstance* inst_ = nullptr;
};

TEST_F(PelmorAgcTest, InitRefusesBadArgumentsWithTheirCodes) {
  inst_ = Pelmor_Agc_Create();
  EXPECT_EQ(Pelmor_Agc_Init(nullptr, 16000, 1, 0, 255, 1), -1);
  EXPECT_EQ(Pelmor_Agc_Init(inst_, 44100, 1, 0, 255, 1), -2);
  EXPECT_EQ(Pelmor_Agc_Init(inst_, 16000, 3, 0, 255, 1), -2);
  EXPECT_EQ(Pelmor_Agc_Init(inst_, 16000, 1, 0, 255, 3), -3);
  // One line is expected per refused call and none from Pelmor_Agc_Create, so index 3 belongs to
  // the bad agcMode.
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(Body(g_lines[3]), ":Pelmor_Agc_Init::agcMode = 3 is not support.\n");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(g_lines[3].rfind("[PelmorApm]: (pelmor_agc: ", 0), 0u);
  AgcConfig config = PipelineConfig();
  // The instance exists, but each Init on it was refused, so it still counts as uninitialised.
  EXPECT_EQ(Pelmor_Agc_Set_Config(inst_, config), -1);  // not initialised
  EXPECT_EQ(Body(g_lines.back()), ":Pelmor_Agc_Set_Config::pelmor agc handle did not inited.\n");
}

TEST_F(PelmorAgcTest, SetConfigChecksTargetLimiterAndGain) {
  AgcInstance* inst = Make(16000, 1, PipelineConfig());
  struct Case {
    int16_t target, gain, limiter;
    int result;
    const char* text;
  };
  // The targets sit on both sides of the upper limit: 31 is refused, 30 accepted. The last row
  // takes the lowest accepted target and a gain of 0. All rows share one instance, so a refused
  // configuration must not block a later good one.
  const Case cases[] = {
      {31, 9, 1, -1,
       ":Pelmor_Agc_Set_Config::faile to set pelmor agc targetLevelDbfs, the ranger is [0, 30].\n"},
      {9, 9, 2, -1, ":Pelmor_Agc_Set_Config::faile to set pelmor agc limiterEnable.\n"},
      {9, -1, 1, -1,
       ":Pelmor_Agc_Set_Config::wrong agcConfig compressionGaindB, it must be > 0.\n"},
      {30, 9, 1, 0, nullptr},
      {0, 0, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    g_lines.clear();
    AgcConfig config = PipelineConfig();
    config.targetLevelDbfs = c.target;
    config.compressionGaindB = c.gain;
    config.limiterEnable = c.limiter;
    EXPECT_EQ(Pelmor_Agc_Set_Config(inst, config), c.result) << c.target;
    // A null text marks the accepted rows, whose log output is not checked.
    if (c.text != nullptr) {
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_EQ(Body(g_lines[0]), c.text);
    }
  }
}

TEST_F(PelmorAgcTest, ModesSetMaximumGainPostScaleAndOffset) {
  AgcInstance* inst = Make(16000, 1, PipelineConfig());
  // Mode 1 caps the gain at 15 dB.
  AgcConfig config = {9, 40, 1, 1, 0, 0, 0, 0, -1, -1, -1};
  // The requested 40 dB is above the cap, so both the gain and the maximum must read 15.
  ASSERT_EQ(Pelmor_Agc_Set_Config(inst, config), 0);
  EXPECT_EQ(inst->compressionGaindB, 15);
  EXPECT_EQ(inst->maxCompGain, 15);
  // Target 9 adaptive: the compressor aims at 1 dBFS and the post-scale takes 8 dB off.
  EXPECT_EQ(inst->targetLevelDbfs, 1);
  // 9 - 1 = 8 dB, and as a linear factor 10^(-8/20) is about 0.398.
  EXPECT_FLOAT_EQ(inst->offset, 8.f);
  EXPECT_NEAR(inst->alph, 0.398f, 0.001f);
  config.targetLevelDbfs = 1;
  ASSERT_EQ(Pelmor_Agc_Set_Config(inst, config), 0);
  // With target 1 nothing is left to take off: 10^0 = 1.
  EXPECT_FLOAT_EQ(inst->alph, 1.f);
  // Mode 0 with a gain: a fixed digital gain, limited to 35 dB.
  config = {9, 12, 1, 0, 0, 0, 0, 0, -1, -1, -1};
  ASSERT_EQ(Pelmor_Agc_Set_Config(inst, config), 0);
  EXPECT_EQ(inst->fixedGainOnly, 1);
  EXPECT_EQ(inst->maxCompGain, 35);
  // Without adaptation the configured target is kept as it is, where the adaptive case above
  // replaced it by 1.
  EXPECT_EQ(inst->targetLevelDbfs, 9);
  // An unknown mode is logged and taken as 0.
  g_lines.clear();
  config.adaptiveMode = 7;
  // The call still succeeds; the fallback shows only in the stored mode and the log line.
  ASSERT_EQ(Pelmor_Agc_Set_Config(inst, config), 0);
  EXPECT_EQ(inst->adaptiveMode, 0);
  EXPECT_EQ(Body(g_lines[0]),
            ":Pelmor_Agc_Set_Config::set pelmor agc Gain Adapitve Mode error, we set default "
            "PelmorAgcGainAdaptiveOff.\n");
}

TEST_F(PelmorAgcTest, FixedDigitalModeAddsTheCompressorTarget) {
  AgcInstance* inst = Make(16000, 2, {9, 10, 1, 2, 0, 0, 0, 0, -1, -1, -1});
  // The gain of 10 plus the compressor's own target of 1 gives 11. Adding the configured target of
  // 9 would give 19.
  EXPECT_EQ(inst->compressionGaindB, 11);
  EXPECT_EQ(inst->tarCompGaindB, 11);
}

TEST_F(PelmorAgcTest, FrameCallsCheckBandLengthAndCount) {
  AgcInstance* inst = Make(32000, 1, PipelineConfig());
  std::vector<int16_t> band(160, 0);
  int16_t* bands[3] = {band.data(), band.data(), nullptr};
  // At 32 kHz a 10 ms frame is two bands of 160 samples each, so the band count is right here and
  // only the length is wrong.
  EXPECT_EQ(Pelmor_Agc_AnalyzeCaptureAudio(inst, bands, 2, 80, 1), -1);
  EXPECT_EQ(Body(g_lines.back()),
            ":Pelmor_Agc_AnalyzeCaptureAudio::wrong input sub frame size(80), it should be 160.\n");
  // Now the length is right and only the band count is wrong, so the message must name the bands.
  EXPECT_EQ(Pelmor_Agc_ProcessCaptureRawAudio(inst, bands, bands, 1, 160, 0, nullptr), -1);
  EXPECT_EQ(Body(g_lines.back()),
            ":Pelmor_Agc_ProcessCaptureRawAudio::wrong input bands number(1), it should be 2.\n");
  EXPECT_EQ(
      Pelmor_Agc_ProcessCaptureAudio(nullptr, bands, bands, 2, 160, 0, nullptr, 0, nullptr, 0, 0),
      -1);
  EXPECT_EQ(Body(g_lines.back()), ":Pelmor_Agc_ProcessCaptureAudio::pelmor agc handle is null.\n");
}

// `start` is the index of the first sample, so passing f * 160 keeps the phase continuous from
// frame to frame. Amplitudes above full scale are clipped: at 40000 each sample where the sine
// exceeds about 0.82 in magnitude becomes flat, which is how the tests produce saturation.
std::vector<int16_t> Sine(int n, double amplitude, double freq, int start) {
  std::vector<int16_t> x(n);
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<int16_t>(std::max(
        -32768.0, std::min(32767.0, amplitude * std::sin(2 * M_PI * freq * (start + i) / 16000))));
  return x;
}

// Levels read -50 for the 300 frames of the hold time; eight saturated frames raise one
// saturation event and the mic level (agcMode 1) drops at once.
TEST_F(PelmorAgcTest, HoldTimeAndSaturationEvent) {
  Make(16000, 1, {9, 9, 1, 3, 0, 0, 0, 0, -1, -1, -1});
  AgcStatus status;
  std::vector<int16_t> band;
  for (int f = 0; f < 300; ++f) {
    band = Sine(160, 1000, 440, f * 160);
    Frame(&band);
    ASSERT_EQ(Pelmor_Agc_GetStatus(inst_, &status), 0);
    // The last frame of the hold time is left out, as the level may already be released there; the
    // frame after the loop checks that it was.
    if (f < 299) {
      ASSERT_FLOAT_EQ(status.noisyDataLeveldB, -50.f) << f;
    }
  }
  band = Sine(160, 1000, 440, 300 * 160);
  Frame(&band);
  Pelmor_Agc_GetStatus(inst_, &status);
  EXPECT_GT(status.rawNoisyLeveldB, -50.f);

  g_lines.clear();
  int16_t warning = 0, mic = 0;
  for (int f = 0; f < 8; ++f) {
    band = Sine(160, 40000, 440, f * 160);
    mic = Frame(&band, 128, &warning);
    // The first seven saturated frames must stay silent. The eighth is checked after the loop,
    // where `warning` and `mic` still hold its results.
    if (f < 7) {
      EXPECT_EQ(warning, 0) << f;
    }
  }
  EXPECT_EQ(warning, 1);
  Pelmor_Agc_GetStatus(inst_, &status);
  EXPECT_EQ(status.saturationCount, 1);
  EXPECT_EQ(inst_->s.satHold, 199);
  EXPECT_LT(mic, 128);
  bool logged = false;
  // Searches all captured lines, since other messages may be logged during the same frames.
  for (const auto& line : g_lines)
    logged |= Body(line) == ":Pelmor_Agc_ProcessCaptureRawAudio::saturation happened.\n";
  EXPECT_TRUE(logged);
}

// A full-scale sine through the pipeline's settings: no sample wraps and the output peak
// settles between -4 and 0 dBFS.
TEST_F(PelmorAgcTest, FullScaleSineNeverWrapsAndSettlesBelowFullScale) {
  Make(16000, 2, PipelineConfig());
  int peak = 0;
  for (int f = 0; f < 300; ++f) {
    std::vector<int16_t> band = Sine(160, 32767, 1000, f * 160);
    // Frame overwrites the band, so the input is kept for the sign comparison.
    const std::vector<int16_t> in = band;
    Frame(&band);
    for (int i = 0; i < 160; ++i) {
      // A wrapped sample has the opposite sign of a large input sample.
      if (std::abs(in[i]) > 8000) {
        // At 1000 Hz there are 16 samples per period, so the smallest input other than the zero
        // crossings is about 12539. The 8000 limit therefore skips just the crossings, whose sign
        // means nothing.
        ASSERT_EQ(band[i] > 0, in[i] > 0) << f << " " << i;
      }
      // The first 200 frames, 2 s, are left for the gain to settle. The cast to int lets -32768
      // give a peak of 32768.
      if (f >= 200) peak = std::max(peak, std::abs(static_cast<int>(band[i])));
    }
  }
  const double peak_db = 20 * std::log10(peak / 32768.0);
  EXPECT_LE(peak_db, 0.0);
  // -4 dBFS is a peak of about 20675. A silent output would give minus infinity and fail here.
  EXPECT_GE(peak_db, -4.0);
}

// Quiet speech from espeak-ng at -40 dBFS comes out louder.
TEST_F(PelmorAgcTest, RaisesQuietSpeech) {
  std::vector<int16_t> speech = morvo_testing::SpokenText(
      "en+m3", 150, "Good evening and welcome to the show, tonight we talk about gardens");
  // Asks for at least 2 s of speech at 16 kHz; a shorter result is taken as a missing tool. This
  // runs before Make, so a skipped test has no instance.
  if (speech.size() < 32000) MORVO_SKIP_OR_FAIL_IN_CI() << "espeak-ng or ffmpeg missing";
  double e = 0;
  for (int16_t v : speech) e += static_cast<double>(v) * v;
  // The target RMS is 327.68, divided by the RMS of the speech: an RMS of 3276.8 gives a scale of
  // 0.1.
  const double scale = 0.01 * 32768 / std::sqrt(e / speech.size());  // -40 dBFS RMS
  for (int16_t& v : speech) v = static_cast<int16_t>(v * scale);

  Make(16000, 2, PipelineConfig());
  double in_e = 0, out_e = 0;
  for (size_t pos = 0; pos + 160 <= speech.size(); pos += 160) {
    std::vector<int16_t> band(speech.begin() + pos, speech.begin() + pos + 160);
    // Must be summed before Frame, which replaces the samples with the output.
    for (int16_t v : band) in_e += static_cast<double>(v) * v;
    Frame(&band);
    for (int16_t v : band) out_e += static_cast<double>(v) * v;
  }
  // 6 dB is about four times the input energy. A tail shorter than one frame is in neither sum.
  EXPECT_GT(10 * std::log10(out_e / in_e), 6.0);
}

// Only agcMode 1 moves the microphone: in agcMode 2 even saturation leaves it where it is.
TEST_F(PelmorAgcTest, FixedDigitalModeNeverMovesTheMicrophone) {
  Make(16000, 2, PipelineConfig());
  for (int f = 0; f < 400; ++f) {
    // 50 clipped frames come first, far more than the eight that raise a saturation event in
    // agcMode 1, then 350 at a normal level.
    std::vector<int16_t> band = Sine(160, f < 50 ? 40000 : 3000, 200, f * 160);
    ASSERT_EQ(Frame(&band, 140), 140) << f;
  }
}

// Music for 200 frames in a row turns the music strategy on for good: the mic level and the
// boost stay as given and the compression step is 0.
TEST_F(PelmorAgcTest, PersistentMusicFreezesLevels) {
  Make(16000, 1, {9, 9, 1, 3, 0, 0, 0, 0, -1, -1, -1});
  std::vector<int16_t> band;
  for (int f = 0; f < 199; ++f) {
    band = Sine(160, 3000, 440, f * 160);
    Frame(&band, 128, nullptr, 1);
  }
  // One frame short of the limit, the strategy must still be off.
  EXPECT_EQ(inst_->s.musicActive, 0);
  g_lines.clear();
  band = Sine(160, 3000, 440, 0);
  Frame(&band, 128, nullptr, 1);
  EXPECT_EQ(inst_->s.musicActive, 1);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(Body(g_lines[0]),
            ":Pelmor_Agc_ProcessCaptureAudio::agc music strategy is activated.\n");
  for (int f = 0; f < 300; ++f) {
    band = Sine(160, f % 20 < 2 ? 40000 : 3000, 440, f * 160);
    int16_t boost = -1;
    // The music flag is 0 from here on and clipped frames are mixed in, so the levels stay put
    // only if the strategy outlasts the music.
    ASSERT_EQ(Frame(&band, 128, nullptr, 0, 6, &boost), 128) << f;
    // `boost` started at -1, so the 6 must have been written by the call.
    ASSERT_EQ(boost, 6);
  }
  AgcStatus status;
  Pelmor_Agc_GetStatus(inst_, &status);
  EXPECT_EQ(status.musicActive, 1);
}

// A boost level that differs from the host's remembered one is set to the step nearest below
// 67 % of the maximum on the first frame.
TEST_F(PelmorAgcTest, CalibrationProposesTheBoostBelowTwoThirdsOfTheMaximum) {
  Make(16000, 1, {9, 9, 1, 3, 0, 30, 4, 1, 8, 150, 12});
  std::vector<int16_t> band = Sine(160, 1000, 440, 0);
  int16_t boost = -1;
  Frame(&band, 128, nullptr, 0, 12, &boost);
  // 30 * 0.67 = 20.1 and 20.1 / 4 = 5.025, truncated to 5.
  EXPECT_EQ(boost, 20);  // trunc(30 * 0.67 / 4) = 5 steps of 4
  EXPECT_EQ(inst_->s.calibrated, 1);
  EXPECT_EQ(inst_->s.boostAdjustCounter, 1);
}

TEST_F(PelmorAgcTest, MusicFlagOfTheSuppressor) {
  EXPECT_EQ(ns_music_flag(nullptr), 0);
  NsInstance* ns = PelmorNs_Create();
  EXPECT_EQ(ns_music_flag(ns), 0);
  // Set directly in the suppressor's state, so the flag is tested without feeding any audio. The
  // fixture does not own this instance; the test frees it.
  ns->music_now = 1;
  EXPECT_EQ(ns_music_flag(ns), 1);
  PelmorNs_Free(ns);
}

// Stereo: each channel has its own compressor; band 0 of both feeds the meters.
TEST_F(PelmorAgcTest, StereoProcessesBothChannels) {
  // Make is not used because it initialises a single channel.
  inst_ = Pelmor_Agc_Create();
  ASSERT_EQ(Pelmor_Agc_Init(inst_, 32000, 2, 0, 255, 2), 0);
  ASSERT_EQ(Pelmor_Agc_Set_Config(inst_, PipelineConfig()), 0);
  double in_e = 0, out_e = 0;
  for (int f = 0; f < 200; ++f) {
    std::vector<int16_t> l0 = Sine(160, 300, 250, f * 160), l1(160, 0);
    std::vector<int16_t> r0 = Sine(160, 300, 350, f * 160), r1(160, 0);
    // Three slots per channel whatever the rate, so band b of channel c is at 3 * c + b and the
    // right channel starts at index 3. The third slot is unused at 32 kHz.
    int16_t* bands[6] = {l0.data(), l1.data(), nullptr, r0.data(), r1.data(), nullptr};
    int16_t mic = 0, boost = 0;
    // Only the right channel is measured: if the second channel were passed through untouched,
    // both sums would be equal and the final check would fail.
    for (int16_t v : r0) in_e += static_cast<double>(v) * v;
    ASSERT_EQ(Pelmor_Agc_ProcessCaptureRawAudio(inst_, bands, bands, 2, 160, 1, nullptr), 0);
    ASSERT_EQ(Pelmor_Agc_AnalyzeCaptureAudio(inst_, bands, 2, 160, 1), 0);
    ASSERT_EQ(
        Pelmor_Agc_ProcessCaptureAudio(inst_, bands, bands, 2, 160, 100, &mic, 0, &boost, 0, 0), 0);
    for (int16_t v : r0) out_e += static_cast<double>(v) * v;
    // The upper band is silent and must stay so whatever gain is applied.
    for (int16_t v : r1) ASSERT_EQ(v, 0);
  }
  EXPECT_GT(out_e, in_e);
}

TEST_F(PelmorAgcTest, NoAllocationPerFrame) {
  Make(48000, 1, PipelineConfig());
  std::vector<int16_t> b0 = Sine(160, 3000, 300, 0), b1(160, 10), b2(160, -10);
  int16_t* bands[3] = {b0.data(), b1.data(), b2.data()};
  int16_t mic = 0, boost = 0, warning = 0;
  // Checks nothing and reuses fixed buffers, so the test itself allocates nothing while counting.
  // A log line could still add to the count, because Capture copies it into g_lines.
  auto frame = [&]() {
    Pelmor_Agc_ProcessCaptureRawAudio(inst_, bands, bands, 3, 160, 1, &warning);
    Pelmor_Agc_AnalyzeCaptureAudio(inst_, bands, 3, 160, 1);
    Pelmor_Agc_ProcessCaptureAudio(inst_, bands, bands, 3, 160, 128, &mic, 0, &boost, 0, 0);
  };
  // Runs once before the count is taken, so first-use allocations are not held against the steady
  // state.
  frame();
  const int before = morvo_testing::AllocationCount();
  for (int f = 0; f < 200; ++f) frame();
  EXPECT_EQ(morvo_testing::AllocationCount(), before);
  // Without this, a counter stuck at 0 would satisfy the equality above.
  ASSERT_GT(before, 0);  // the hook sees the module's allocations
}

}  // namespace
}  // namespace pelmor_apm
