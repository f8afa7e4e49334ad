/*
 * Drives the sound-effect C interface through real handles and checks it at three levels: return
 * codes and log text, the stage flags and settings left in the handle, and the samples that come
 * out. The fixture creates the handles, captures the log around calls and feeds audio through in
 * fixed frames. Several tests also read or write handle fields directly, to inspect what a preset
 * chose or to set up a state the setters do not offer. Where a handle is reused, its settings
 * carry over from one step to the next, so the order of steps inside such a test matters.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/sound_effect_interface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_effect/effect_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/preset_reverb.h"

namespace {

using effect_test::Noise;
using effect_test::Rms;
using effect_test::Tone;

// Owns the handles a test creates. Log capture is a start and take pair, and each helper closes
// the pair it opens.
class SoundEffectTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so an aborted test still releases its handles. What
  // destruction logs is taken and dropped.
  void TearDown() override {
    effect_test::CaptureKitLog();
    for (SoundEffectHandle* h : handles_) SoundEffect_Destroy(h);
    effect_test::TakeKitLog();
  }

  // A refused format returns null and is not stored, so TearDown has only real handles to destroy.
  // log_ is overwritten by each creation.
  SoundEffectHandle* Create(int rate, int channels) {
    effect_test::CaptureKitLog();
    SoundEffectHandle* h = SoundEffect_Create(rate, channels);
    log_ = effect_test::TakeKitLog();
    if (h != nullptr) handles_.push_back(h);
    return h;
  }

  // Runs `in` through in frames of `frame` interleaved samples; returns all output.
  std::vector<int16_t> Run(SoundEffectHandle* h, const std::vector<int16_t>& in, int frame,
                           std::vector<int>* counts = nullptr) {
    // Twice the frame, because the tempo stage may hand back two frames for one.
    std::vector<int16_t> all, out(2 * frame);
    effect_test::CaptureKitLog();
    // A remainder shorter than one frame is not fed, so inputs should be whole multiples of
    // `frame`.
    for (size_t at = 0; at + frame <= in.size(); at += frame) {
      int count = -1;
      EXPECT_EQ(SoundEffect_Process(h, in.data() + at, frame, out.data(), &count), 0);
      if (counts != nullptr) counts->push_back(count);
      // Only the reported samples count. A call that reports 0 adds nothing, so the result can be
      // shorter or longer than `in`.
      all.insert(all.end(), out.begin(), out.begin() + count);
    }
    effect_test::TakeKitLog();
    return all;
  }

  // Calls `f` and returns what it logged.
  template <typename F>
  std::string Logged(F&& f) {
    // `f` returns nothing to the caller; results have to leave through captured references.
    effect_test::CaptureKitLog();
    f();
    return effect_test::TakeKitLog();
  }

  std::vector<SoundEffectHandle*> handles_;
  std::string log_;
};

TEST_F(SoundEffectTest, AllStagesOffPassesMonoAndStereoUnchanged) {
  SoundEffectHandle* mono = Create(48000, 1);
  ASSERT_NE(mono, nullptr);
  EXPECT_NE(log_.find("[PelmorAem]: (sound_effect_interface: "), std::string::npos);
  // Matching starts at the bracket so that the text between it and the fixed prefix does not
  // matter.
  EXPECT_NE(log_.find(") SoundEffect_Create \n"), std::string::npos);
  const auto in = Noise(4800, 30000);
  EXPECT_EQ(Run(mono, in, 480), in);
  SoundEffectHandle* stereo = Create(48000, 2);
  std::vector<int> counts;
  // The same 4800 samples now pass as five interleaved frames of 480 per channel. Swapped or mixed
  // channels would break the equality.
  EXPECT_EQ(Run(stereo, in, 960, &counts), in);
  EXPECT_EQ(counts[0], 960);
}

TEST_F(SoundEffectTest, NullArgumentsAndBadModesReturnCodesAndLog) {
  SoundEffectHandle* h = Create(48000, 1);
  int16_t buf[480] = {};
  int count = 0;
  struct Case {
    std::string line;
    int code;
    int got;
  };
  std::vector<Case> cases;
  // Cuts the log after its first ") " and compares the whole rest, so trailing spaces, newlines
  // and any additional message count as differences.
  auto add = [&](const char* line, int code, auto call) {
    int got = 0;
    const std::string log = Logged([&] { got = call(); });
    cases.push_back({log.substr(log.find(") ") + 2), code, got});
    EXPECT_EQ(log.substr(log.find(") ") + 2), line);
    EXPECT_EQ(got, code) << line;
  };
  add("SoundEffect_Destroy handle is NULL \n", -1, [] { return SoundEffect_Destroy(nullptr); });
  add("SoundEffect_Process handle is NULL \n", -1,
      [&] { return SoundEffect_Process(nullptr, buf, 480, buf, &count); });
  add("SoundEffect SetVoiceChangerPreMode handle is NULL \n", -1,
      [] { return SoundEffect_SetVoiceChangerPreMode(nullptr, 1); });
  add("SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode 10\n", -2,
      [&] { return SoundEffect_SetVoiceChangerPreMode(h, 10); });
  add("SoundEffect_SetReverbPreMode handle is NULL \n", -1,
      [] { return SoundEffect_SetReverbPreMode(nullptr, 1); });
  add("Reverb Reset PreMode:mode is erro!!! mode 9\n", -2,
      [&] { return SoundEffect_SetReverbPreMode(h, 9); });
  add("SoundEffect_SetBeautifyPreMode handle is NULL \n", -1,
      [] { return SoundEffect_SetBeautifyPreMode(nullptr, 1); });
  add("VoiceBeautify PreMode:mode is erro!!! mode 0\n", -2,
      [&] { return SoundEffect_SetBeautifyPreMode(h, 0); });
  add("VoiceBeautify PreMode:mode is erro!!! mode 12\n", -2,
      [&] { return SoundEffect_SetBeautifyPreMode(h, 12); });
  add("SoundEffect_SetTempoChange handle is NULL \n", -1,
      [] { return SoundEffect_SetTempoChange(nullptr, 1); });
  add("SoundEffect_SetRateChange handle is NULL \n", -1,
      [] { return SoundEffect_SetRateChange(nullptr, 1); });
  add("SoundEffect_Clear handle is NULL \n", -1, [] { return SoundEffect_Clear(nullptr); });
  const std::string log = Logged([&] {
    EXPECT_EQ(SoundEffect_Process(h, nullptr, 480, buf, &count), -2);
    EXPECT_FLOAT_EQ(SoundEffect_GetInputOutputSampleRatio(nullptr), 1.0f);
  });
  // "(nil)" is how glibc prints a null pointer. The output address varies from run to run, so the
  // match stops at its 0x.
  EXPECT_NE(log.find(") SoundEffect_Process: input is erro in (nil),out 0x"), std::string::npos);
  EXPECT_NE(log.find(") SoundEffect_GetInputOutputSampleRatio handle is NULL \n"),
            std::string::npos);
  // A refused beautify mode changed nothing.
  EXPECT_EQ(h->graphic_eq_on, 0);
  // Both fields still have their creation values after modes 0 and 12, so the mode must be checked
  // before anything is written.
  EXPECT_FLOAT_EQ(h->output_gain, 1.0f);
}

TEST_F(SoundEffectTest, MissingStagePassesTheAudioThrough) {
  SoundEffectHandle* h = Create(48000, 1);
  // Freed before the slot is cleared, as TearDown can no longer reach it through the handle.
  Reverb_Delete(h->reverb[0]);
  h->reverb[0] = nullptr;  // as after a failed allocation
  // Set by hand: the flag asks for a stage whose pointer is null, and processing must skip it.
  h->reverb_on = 1;
  const auto in = Noise(960, 20000);
  EXPECT_EQ(Run(h, in, 480), in);
}

TEST_F(SoundEffectTest, UnusableFormatsAreRefused) {
  EXPECT_EQ(Create(48000, 3), nullptr);
  EXPECT_EQ(Create(22050, 1), nullptr);
  // No channels is accepted, unlike three. Processing then succeeds but reports 0 samples even
  // though 10 went in.
  SoundEffectHandle* empty = Create(48000, 0);
  ASSERT_NE(empty, nullptr);
  int16_t buf[10] = {};
  int count = -1;
  EXPECT_EQ(SoundEffect_Process(empty, buf, 10, buf, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_FLOAT_EQ(SoundEffect_GetInputOutputSampleRatio(empty), 1.0f);
}

// The two handles are shared by all rows, so a row's setup stays in force for later ones. The rows
// without setup come first, while every stage is still off and only the plain size limits apply.
TEST_F(SoundEffectTest, FramesTheStagesCannotTakeAreRefusedUntouched) {
  SoundEffectHandle* stereo = Create(48000, 2);
  SoundEffectHandle* mono = Create(48000, 1);
  // Larger than any count below, doubled output included: 2 x 1025 in could give at most 4100 out.
  // The fives mark output that was not touched.
  std::vector<int16_t> in(4096, 1), out(8192, 5);
  struct Case {
    const char* name;
    SoundEffectHandle* h;
    int count;
    void (*setup)(SoundEffectHandle*);
  } cases[] = {
      {"stereo above 1024 per channel", stereo, 2 * 1025, nullptr},
      {"odd stereo count", stereo, 961, nullptr},
      {"mono above 2048", mono, 2049, nullptr},
      {"stereo tempo above 512 per channel", stereo, 2 * 513,
       [](SoundEffectHandle* h) { SoundEffect_SetVoiceChangerPreMode(h, 1); }},
      {"mono tempo above 1024", mono, 1025,
       [](SoundEffectHandle* h) { SoundEffect_SetVoiceChangerPreMode(h, 1); }},
      {"reverb above 1024", mono, 1025,
       [](SoundEffectHandle* h) { SoundEffect_SetVoiceChangerPreMode(h, 6); }},
      {"delay above 1024", mono, 1025,
       [](SoundEffectHandle* h) { SoundEffect_SetVoiceChangerPreMode(h, 7); }},
      {"graphic equaliser frame not 10 ms", mono, 441,
       [](SoundEffectHandle* h) { SoundEffect_SetBeautifyPreMode(h, 3); }},
  };
  // With tempo on, the room must hold doubled output: 513 per stereo channel would need 1026 of
  // 1024 samples, and 1025 in mono 2050 of 2048. The last row's 441 fits the delay left on by mode
  // 7, so it is refused only because 48000 / 100 is 480.
  for (const Case& c : cases) {
    Logged([&] {
      if (c.setup != nullptr) c.setup(c.h);
    });
    // A value no call would report, to show that a refusal leaves the count unwritten.
    int count = -7;
    EXPECT_EQ(SoundEffect_Process(c.h, in.data(), c.count, out.data(), &count), -2) << c.name;
    EXPECT_EQ(count, -7) << c.name;
    EXPECT_EQ(out[0], 5) << c.name;
  }
}

TEST_F(SoundEffectTest, VoiceChangerPresetsSetTheirStages) {
  SoundEffectHandle* h = Create(48000, 1);
  struct Flags {
    int tempo, reverb, delay, phaser, tremolo, voice;
  };
  // Indexed by mode, with columns in the order of Flags: mode 5, for example, runs tempo, phaser
  // and tremolo.
  const Flags want[10] = {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},
                          {1, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {1, 0, 0, 1, 1, 0},
                          {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 1},
                          {1, 1, 0, 0, 0, 0}};
  // Set beforehand so that the checks after the loop can show that no voice-changer mode touches
  // the equaliser flag or the gain.
  Logged([&] { SoundEffect_SetBeautifyPreMode(h, 2); });
  // One handle goes through all modes, so each must also clear what the one before switched on: 8
  // has to turn off the tempo and reverb of 9.
  for (int mode = 9; mode >= 0; --mode) {
    const std::string log =
        Logged([&] { EXPECT_EQ(SoundEffect_SetVoiceChangerPreMode(h, mode), 0); });
    EXPECT_NE(log.find(") SoundEffect_SetVoiceChangerPreMode:mode " + std::to_string(mode) + "\n"),
              std::string::npos);
    const Flags& f = want[mode];
    EXPECT_EQ(h->tempo_on, f.tempo) << mode;
    EXPECT_EQ(h->reverb_on, f.reverb) << mode;
    EXPECT_EQ(h->delay_on, f.delay) << mode;
    EXPECT_EQ(h->phaser_on, f.phaser) << mode;
    EXPECT_EQ(h->tremolo_on, f.tremolo) << mode;
    EXPECT_EQ(h->voice_changer_on, f.voice) << mode;
    EXPECT_EQ(h->fft_eq_on, 0);
    // Pitch alone leaves the sample ratio at 1.
    EXPECT_FLOAT_EQ(SoundEffect_GetInputOutputSampleRatio(h), 1.0f);
  }
  // Mode 0 left the beautify preset in force; mode 6 (after 9's preset 6) chose preset 7.
  EXPECT_EQ(h->graphic_eq_on, 1);
  EXPECT_FLOAT_EQ(h->output_gain, 1.6f);
  // Modes 5 to 0 ran after 6 and only cleared the reverb flag; the chosen preset stays in the
  // stage.
  EXPECT_EQ(h->reverb[0]->mode, 7);
}

TEST_F(SoundEffectTest, EchoPresetGivesHalfAtOnceThenHalvingRepeats) {
  SoundEffectHandle* h = Create(48000, 1);
  Logged([&] { SoundEffect_SetVoiceChangerPreMode(h, 7); });
  // One second of audio holding a single impulse, long enough for four repeats at 9600 samples, or
  // 200 ms, apart.
  std::vector<int16_t> in(48000, 0);
  in[0] = 20000;
  const auto out = Run(h, in, 480);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0], 10000);
  EXPECT_EQ(out[9600], 5000);
  EXPECT_EQ(out[19200], 2500);
  EXPECT_EQ(out[28800], 1250);
  EXPECT_EQ(out[38400], 625);
  // The sample just before the first repeat is silent, which pins the delay to the exact sample.
  EXPECT_EQ(out[9599], 0);
}

TEST_F(SoundEffectTest, ReverbPresetsResetThePreDelayAndModeZeroSwitchesOff) {
  SoundEffectHandle* h = Create(48000, 2);
  EXPECT_EQ(h->reverb[0]->predelay, 960);  // created with preset 1: 20 ms
  const std::string log = Logged([&] { EXPECT_EQ(SoundEffect_SetReverbPreMode(h, 3), 0); });
  EXPECT_NE(log.find(") SoundEffect_SetReverbPreMode:mode 3\n"), std::string::npos);
  for (int c = 0; c < 2; ++c) {
    // 384 samples are 8 ms at 48 kHz. The buffer must shrink with the setting: its span is 1536
    // bytes, or 384 floats.
    EXPECT_EQ(h->reverb[c]->predelay, 384);
    EXPECT_EQ((h->reverb[c]->fifo.end - h->reverb[c]->fifo.begin) / sizeof(float), 384u);
  }
  EXPECT_EQ(h->reverb_on, 1);
  std::string off = Logged([&] { EXPECT_EQ(SoundEffect_SetReverbPreMode(h, 0), 0); });
  EXPECT_EQ(h->reverb_on, 0);
  int errors = 0;
  // Stepping `at` past the start of each match keeps find from returning the same one for ever.
  for (size_t at = 0;
       (at = off.find("Reverb Reset PreMode:mode is erro!!! mode 0\n", at)) != std::string::npos;
       ++at) {
    ++errors;
  }
  EXPECT_EQ(errors, 2);  // once per channel
  for (int mode = 1; mode <= kReverbPresets; ++mode) {
    Logged([&] { EXPECT_EQ(SoundEffect_SetReverbPreMode(h, mode), 0); });
    // Read from the second channel, so a preset applied to the first alone would fail.
    EXPECT_EQ(h->reverb[1]->mode, mode);
  }
}

TEST_F(SoundEffectTest, BeautifyPresetsScaleByTheirOutputGains) {
  for (int mode = 1; mode <= 11; ++mode) {
    SoundEffectHandle* h = Create(48000, 1);
    // Gets the same preset but has its gain forced to 1, so the ratio of the two outputs shows the
    // output gain without the equaliser's own effect.
    SoundEffectHandle* unscaled = Create(48000, 1);
    Logged([&] {
      EXPECT_EQ(SoundEffect_SetBeautifyPreMode(h, mode), 0);
      SoundEffect_SetBeautifyPreMode(unscaled, mode);
    });
    const float gain = mode == 1 ? 1.1f : (mode == 2 ? 1.6f : 1.0f);
    EXPECT_FLOAT_EQ(h->output_gain, gain);
    EXPECT_EQ(h->graphic_eq_on, 1);
    unscaled->output_gain = 1.0f;
    const auto in = Tone(9600, 1000, 48000, 3000);
    const auto out = Run(h, in, 480);
    const auto ref = Run(unscaled, in, 480);
    // Only the second half is measured, which leaves the filters 4800 samples to settle.
    EXPECT_NEAR(Rms(out, 4800, 9600) / Rms(ref, 4800, 9600), gain, 0.01) << mode;
  }
}

TEST_F(SoundEffectTest, OutputGainSaturatesSymmetrically) {
  SoundEffectHandle* h = Create(48000, 1);
  h->output_gain = 1.6f;
  // 30000 x 1.6 is 48000 and stops at 32767, while 10000 gives an exact 16000. The lower limit is
  // -32767, so -32768 never comes out.
  const std::vector<int16_t> in = {30000, -30000, 10000, -32768};
  const auto out = Run(h, in, 4);
  EXPECT_EQ(out, (std::vector<int16_t>{32767, -32767, 16000, -32767}));
}

TEST_F(SoundEffectTest, TempoChangeIsLoggedAsGivenAndClamped) {
  SoundEffectHandle* h = Create(48000, 1);
  std::string log = Logged([&] { EXPECT_EQ(SoundEffect_SetTempoChange(h, 150), 0); });
  EXPECT_NE(log.find(") SoundEffect_SetTempoChange,value 150 \n"), std::string::npos);
  EXPECT_EQ(h->tempo_on, 1);
  // 150 is clamped to 100, which doubles the tempo and halves the output length.
  EXPECT_NEAR(SoundEffect_GetInputOutputSampleRatio(h), 0.5f, 1e-4);  // 100 %
  log = Logged([&] { EXPECT_EQ(SoundEffect_SetRateChange(h, -80), 0); });
  EXPECT_NE(log.find(") SoundEffect_SetRateChange,value -80 \n"), std::string::npos);
  // -80 is clamped to -50, a rate factor of 0.5 that cancels the doubled tempo.
  EXPECT_NEAR(SoundEffect_GetInputOutputSampleRatio(h), 1.0f, 1e-4);  // 2 x 0.5
  // NaN has no place in the range: refused, the settings stay.
  Logged([&] {
    EXPECT_EQ(SoundEffect_SetTempoChange(h, NAN), kSoundEffectErrBadArgument);
    EXPECT_EQ(SoundEffect_SetRateChange(h, NAN), kSoundEffectErrBadArgument);
  });
  EXPECT_NEAR(SoundEffect_GetInputOutputSampleRatio(h), 1.0f, 1e-4);
  EXPECT_EQ(SoundEffect_Clear(h), 0);
}

TEST_F(SoundEffectTest, TempoStageWarmsUpWithEmptyFramesThenRuns) {
  SoundEffectHandle* h = Create(48000, 2);
  Logged([&] { SoundEffect_SetVoiceChangerPreMode(h, 3); });
  std::vector<int> counts;
  // Sixty stereo frames of 480 samples per channel.
  const auto in = Tone(2 * 480 * 60, 300, 48000, 5000);
  Run(h, in, 960, &counts);
  EXPECT_EQ(counts.front(), 0);
  // By the end a call yields one frame or two, never a partial one.
  EXPECT_TRUE(counts.back() == 960 || counts.back() == 1920);
}

TEST_F(SoundEffectTest, VoiceChangerPresetRunsAndLeavesTheTempoStageUsable) {
  SoundEffectHandle* h = Create(48000, 1);
  Logged([&] { SoundEffect_SetVoiceChangerPreMode(h, 8); });
  std::vector<int> counts;
  const auto in = Tone(480 * 20, 300, 48000, 5000);
  const auto out = Run(h, in, 480, &counts);
  // The voice changer keeps the frame length from the first call on, with no empty frames as in
  // the tempo stage.
  for (int c : counts) EXPECT_EQ(c, 480);
  EXPECT_GT(Rms(out, 4800, out.size()), 500.0);
  // Mode 8 hands the tempo stage a pitch factor of 0; a later tempo change must still work.
  Logged([&] { SoundEffect_SetTempoChange(h, 0); });
  counts.clear();
  Run(h, in, 480, &counts);
  // A count of 0 here would mean the stage never got past its warm-up after the zero pitch factor.
  EXPECT_EQ(counts.back(), 480);
}

}  // namespace
