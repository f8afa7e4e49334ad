/*
 * Exercises two reverbs and an echo: it checks the delays they derive in samples, feeds impulses,
 * noise or tones block by block and examines the output, and confirms that bad settings are
 * refused. The preset reverb tests pair Reverb_Create with Reverb_Delete by hand, while
 * VoiceChangerReverb and MakeEcho return owned objects that were filled in, cleared and then
 * configured, in that order. Feeding short blocks matters because the delayed signal has to
 * survive from one call to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_effect/au_echo.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/au_reverb.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/effect_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/preset_reverb.h"

namespace {

using effect_test::Rms;
using effect_test::Tone;

// The offsets are in bytes, and an item is a 4-byte float.
size_t FifoItems(const PresetReverb* rv) { return (rv->fifo.end - rv->fifo.begin) / 4; }

// The expected counts are the preset's pre-delay in ms times the rate: mode 3 has 8 ms, so 8 * 48
// = 384, and mode 1 has 20 ms, so 20 * 44.1 = 882.
TEST(PresetReverbTest, PreDelayZerosFollowTheModeAndRate) {
  struct Case {
    int mode;
    float rate;
    size_t zeros;
  } cases[] = {{3, 48000, 384}, {8, 48000, 1536}, {2, 48000, 0}, {1, 44100, 882}};
  for (const Case& c : cases) {
    PresetReverb* rv = Reverb_Create(c.mode, c.rate);
    ASSERT_NE(rv, nullptr);
    EXPECT_EQ(FifoItems(rv), c.zeros) << c.mode;
    EXPECT_EQ(rv->predelay, static_cast<int32_t>(c.zeros));
    Reverb_Delete(rv);
  }
}

TEST(PresetReverbTest, CombAndAllpassSizesScaleWithRoomAndRate) {
  PresetReverb* rv = Reverb_Create(1, 48000);  // room 70 %: scale 0.73
  ASSERT_NE(rv, nullptr);
  const double r = 48000.0 / 44100.0;
  // 0.73 * 1.0884 * 1116 + 0.5 truncates to 887; the all-passes below ignore the room scale, so
  // 556 becomes 605.
  EXPECT_EQ(rv->arrays[0].combs[0].size, static_cast<int>(0.73 * r * 1116 + 0.5));
  EXPECT_EQ(rv->arrays[0].combs[7].size, static_cast<int>(0.73 * r * 1617 + 0.5));
  EXPECT_EQ(rv->arrays[0].allpasses[3].size, static_cast<int>(r * 556 + 0.5));
  // The second array (width 70 %) is offset by +-12 x 0.7 samples, alternating.
  EXPECT_EQ(rv->arrays[1].combs[0].size, static_cast<int>(0.73 * r * (1116 + 8.4) + 0.5));
  EXPECT_EQ(rv->arrays[1].combs[1].size, static_cast<int>(0.73 * r * (1188 - 8.4) + 0.5));
  Reverb_Delete(rv);
}

TEST(PresetReverbTest, ResetToAShorterPreDelayDropsTheBufferedZeros) {
  PresetReverb* rv = Reverb_Create(8, 48000);
  ASSERT_NE(rv, nullptr);
  // Mode 8 queued 32 ms, or 1536 zeros, and mode 2 has no pre-delay, so the whole queue must go.
  ASSERT_EQ(Reverb_ResetPreMode(rv, 2), 0);
  EXPECT_EQ(FifoItems(rv), 0u);
  // With no pre-delay the wet path answers an impulse at once.
  std::vector<int16_t> in(480, 0), out(480);
  in[0] = 30000;
  int count = 0;
  ASSERT_EQ(Reverb_Process(rv, in.data(), 480, out.data(), &count), 0);
  EXPECT_EQ(count, 480);
  Reverb_Delete(rv);
}

TEST(PresetReverbTest, ReverberatesAfterTheDryImpulse) {
  PresetReverb* rv = Reverb_Create(7, 48000);
  ASSERT_NE(rv, nullptr);
  std::vector<int16_t> in(48000, 0), out(48000);
  in[0] = 20000;
  // One second in 100 blocks of 10 ms, so the tail has to carry over between calls.
  for (int at = 0; at < 48000; at += 480) {
    int count = 0;
    ASSERT_EQ(Reverb_Process(rv, in.data() + at, 480, out.data() + at, &count), 0);
  }
  // Mode 7 has a dry gain of -6 dB. Its 10 ms pre-delay and empty combs keep the wet path silent
  // at sample 0, so the dry impulse stands alone at 10023.
  EXPECT_EQ(out[0], static_cast<int16_t>(20000 * std::pow(10.0, -6.0 / 20)));
  EXPECT_GT(Rms(out, 480, 9600), 20.0);                    // the tail is there
  EXPECT_LT(Rms(out, 38400, 48000), Rms(out, 480, 9600));  // and decays
  Reverb_Delete(rv);
}

TEST(PresetReverbTest, BadArgumentsAreLoggedAndRefused) {
  // Capture has to start before the first refused call, as the log is read back in one piece at
  // the end.
  effect_test::CaptureKitLog();
  EXPECT_EQ(Reverb_Create(0, 48000), nullptr);
  EXPECT_EQ(Reverb_Create(9, 48000), nullptr);
  EXPECT_EQ(Reverb_ResetPreMode(nullptr, 1), -1);
  PresetReverb* rv = Reverb_Create(1, 48000);
  EXPECT_EQ(Reverb_ResetPreMode(rv, 0), -2);
  int16_t buf[1025] = {};
  int count = 0;
  // One sample over the 1024 limit; this refusal is told apart from the null argument below by its
  // code.
  EXPECT_EQ(Reverb_Process(rv, buf, 1025, buf, &count), -2);
  EXPECT_EQ(Reverb_Process(rv, nullptr, 10, buf, &count), -1);
  Reverb_Delete(rv);
  Reverb_Delete(nullptr);
  const std::string log = effect_test::TakeKitLog();
  // The messages are matched from the bracket that closes the log prefix; the last entry checks
  // that the prefix carries the source tag "reverb".
  for (const char* line :
       {") Reverb Create:mode is erro!!! mode 0 \n", ") Reverb Create:mode is erro!!! mode 9 \n",
        ") Reverb Reset PreMode: erro handle is NULL \n",
        ") Reverb Reset PreMode:mode is erro!!! mode 0\n",
        ") Reverb Delete is erro handle is NULL \n", "[PelmorAem]: (reverb: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(PresetReverbTest, RatesWhoseCombsOutgrowTheLinesAreRefused) {
  PresetReverb* ok = Reverb_Create(8, 48000);
  EXPECT_NE(ok, nullptr);
  Reverb_Delete(ok);
  // With room 90 % the scale is 0.91, so at 96 kHz the first comb would need 2211 samples, more
  // than the 2048 a line holds.
  EXPECT_EQ(Reverb_Create(8, 96000), nullptr);
}

// Returns a reverb that is ready to process; tests that change `params` afterwards must call
// AU_reverb_cfg again.
std::unique_ptr<AuReverb> VoiceChangerReverb(int channels) {
  auto rv = std::make_unique<AuReverb>();
  AuReverbParams& p = rv->params;
  p.channels = channels;
  p.sample_rate = 48000;
  p.dry = 0.38f;
  p.wet = 0.09f;
  p.ap1 = 2.3f;
  p.ap2 = 1.2f;
  p.reverb_time = 1300;
  p.comb_mode = 0;
  AU_reverb_clear(rv.get());
  EXPECT_EQ(AU_reverb_cfg(rv.get()), 0);
  return rv;
}

TEST(AuReverbTest, DelaysAtFortyEightKilohertz) {
  auto rv = VoiceChangerReverb(1);
  const AuReverbParams& p = rv->params;
  // The four comb delays are 30, 35, 40 and 45 ms at 48 samples per ms; the all-pass delays are
  // ap1 and ap2 in ms, cut to whole samples (2.3 * 48 = 110.4).
  EXPECT_EQ(static_cast<int>(p.comb_delays[0]), 1440);
  EXPECT_EQ(static_cast<int>(p.comb_delays[1]), 1680);
  EXPECT_EQ(static_cast<int>(p.comb_delays[2]), 1920);
  EXPECT_EQ(static_cast<int>(p.comb_delays[3]), 2160);
  EXPECT_EQ(static_cast<int>(p.ap_delays[0]), 110);
  EXPECT_EQ(static_cast<int>(p.ap_delays[1]), 57);
  // The exponent is -3 * 30 ms / 1300 ms: a 30 ms loop with this gain falls by 60 dB in the 1300
  // ms reverb time.
  EXPECT_NEAR(p.comb_gains[0], std::pow(10.0, -90.0 / 1300), 1e-6);
}

TEST(AuReverbTest, ImpulseGivesDryThenFirstCombEcho) {
  auto rv = VoiceChangerReverb(2);
  // Stereo: the impulse on the left only; the right stays silent.
  std::vector<int16_t> in(2 * 4800, 0), out(2 * 4800);
  in[0] = 10000;
  for (int at = 0; at < 2 * 4800; at += 2 * 960) {
    ASSERT_EQ(AU_reverb_proc(rv.get(), in.data() + at, 2 * 960, out.data() + at), 0);
  }
  // Dry 0.38 plus the four combs' direct paths through both all-passes (0.7 each), wet 0.09.
  EXPECT_NEAR(out[0], 10000 * 0.38 + 40000 * 0.7 * 0.7 * 0.09, 1.0);
  for (int i = 1; i < 4800; i += 1) EXPECT_EQ(out[2 * i + 1], 0);
  // Nothing reaches the output between the all-pass tails and the first comb return at 1440.
  double before = 0, at_comb = 0;
  for (int i = 1300; i < 1430; ++i) before += std::abs(out[2 * i]);
  // Ten samples at the comb return must outweigh the 130 samples summed before it.
  for (int i = 1440; i < 1450; ++i) at_comb += std::abs(out[2 * i]);
  EXPECT_GT(at_comb, before);
  // The count covers both channels, so this asks for 1057 frames.
  EXPECT_EQ(AU_reverb_proc(rv.get(), in.data(), 2 * 1057, out.data()), -2);
}

TEST(AuReverbTest, ConfigurationOutsideTheContractIsRefused) {
  auto rv = VoiceChangerReverb(1);
  rv->params.ap1 = 1.0f;  // not above ap2
  EXPECT_EQ(AU_reverb_cfg(rv.get()), -2);
  rv->params.ap1 = 6.0f;  // above APMAX
  EXPECT_EQ(AU_reverb_cfg(rv.get()), -2);
  // Valid values are put back before the next case, so that one setting at a time causes the
  // refusal.
  rv->params.ap1 = 2.3f;
  rv->params.sample_rate = 96000;  // histories hold 48 kHz delays
  EXPECT_EQ(AU_reverb_cfg(rv.get()), -2);
  rv->params.sample_rate = 48000;
  rv->params.wet = NAN;
  EXPECT_EQ(AU_reverb_cfg(rv.get()), -2);
  rv->params.wet = 0.09f;
  rv->params.dry = INFINITY;
  EXPECT_EQ(AU_reverb_cfg(rv.get()), -2);
}

std::unique_ptr<AuEcho> MakeEcho(int channels, float delay_ms, float depth_ms, float feedback,
                                 float wet, float dry) {
  auto e = std::make_unique<AuEcho>();
  e->channels = channels;
  e->sample_rate = 48000;
  e->wet = wet;
  e->feedback = feedback;
  e->dry = dry;
  e->delay_ms = delay_ms;
  e->depth_ms = depth_ms;
  e->mod_frequency = 2.461f;
  AU_echo_clear(e.get());
  EXPECT_EQ(AU_echo_cfg(e.get()), 0);
  return e;
}

TEST(AuEchoTest, UnmodulatedEchoAddsTheDelayedInput) {
  auto e = MakeEcho(1, 13, 0, 0, 1, 0);
  EXPECT_EQ(e->Echo_D, 624);
  const auto in = effect_test::Noise(4800, 10000);
  std::vector<int16_t> out(4800);
  // Blocks of 480 are shorter than the 624-sample delay, so an echo comes from an earlier call.
  for (int at = 0; at < 4800; at += 480) {
    ASSERT_EQ(AU_echo_proc(e.get(), in.data() + at, 480, out.data() + at), 0);
  }
  for (int k = 0; k < 4800; ++k) {
    // The input is expected at full gain although `dry` is 0; the echo joins from sample 624 on.
    const int want = in[k] + (k >= 624 ? in[k - 624] : 0);
    ASSERT_EQ(out[k], std::max(-32768, std::min(32767, want))) << k;
  }
}

TEST(AuEchoTest, ModulatedStereoEchoUsesOneDelaySequenceForBothChannels) {
  auto e = MakeEcho(2, 13, 11, 0, 1, 0);
  const auto mono = Tone(4800, 300, 48000, 8000);
  std::vector<int16_t> in(2 * 4800), out(2 * 4800);
  // With identical channels, a delay that advanced per sample instead of per frame would make left
  // and right differ.
  for (int i = 0; i < 4800; ++i) in[2 * i] = in[2 * i + 1] = mono[i];
  for (int at = 0; at < 2 * 4800; at += 2 * 480) {
    ASSERT_EQ(AU_echo_proc(e.get(), in.data() + at, 2 * 480, out.data() + at), 0);
  }
  for (int i = 0; i < 4800; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
  // The window starts at frame 1200, after the longest delay of 13 + 11 ms (1152 frames).
  EXPECT_GT(Rms(out, 2 * 1200, 2 * 4800), 1000.0);  // the wet path carries the tone
}

TEST(AuEchoTest, DelaysBeyondTheHistoryAreRefused) {
  auto e = std::make_unique<AuEcho>();
  e->channels = 1;
  e->sample_rate = 48000;
  e->delay_ms = 280;  // 13440 samples
  EXPECT_EQ(AU_echo_cfg(e.get()), -2);
  e->delay_ms = 13;
  e->depth_ms = 14;  // swing past the base delay
  EXPECT_EQ(AU_echo_cfg(e.get()), -2);
  // Modulation and gains without a finite value.
  e->depth_ms = 11;
  // Each field is set back to 0 after its two refusals, so the next one is tested alone.
  for (float* field : {&e->mod_frequency, &e->wet, &e->feedback, &e->dry}) {
    *field = NAN;
    EXPECT_EQ(AU_echo_cfg(e.get()), -2);
    *field = INFINITY;
    EXPECT_EQ(AU_echo_cfg(e.get()), -2);
    *field = 0;
  }
  e->delay_ms = 200;
  e->depth_ms = 100;
  ASSERT_EQ(AU_echo_cfg(e.get()), 0);
  std::vector<int16_t> buf(480);
  EXPECT_EQ(AU_echo_proc(e.get(), buf.data(), 480, buf.data()), -2);  // 14400 + 480 > 14496
  // 14400 + 96 = 14496 is exactly what fits.
  EXPECT_EQ(AU_echo_proc(e.get(), buf.data(), 96, buf.data()), 0);
}

}  // namespace
