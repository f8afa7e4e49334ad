/*
 * Drives the capture chain through its public calls, then checks three things: result codes, the
 * log lines the fixture collects, and the fields inside the handle. A typical test makes a handle
 * in h_, initialises it with a format, changes settings by id and passes blocks through, since
 * processing is refused until a format has been accepted. Counts of log lines accumulate within a
 * test, so loops clear the captured lines before the call they measure. Tests that need several
 * handles destroy h_ and null it before making the next one.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/howling.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace pelmor_apm {
namespace {

TEST_F(ApmTest, VersionAndLogPrefix) {
  EXPECT_STREQ(PelmorAP_GetVersion(), "2.0.20221024f57136c");
  Make(0, 0, 0, 0);
  ASSERT_GE(Count("PelmorAPM Version: 2.0.20221024f57136c.\n"), 1);
  for (const std::string& line : CapturedLines()) {
    // Lines other than the creation report are skipped, so the prefix check covers just those that
    // carry the handle's address.
    if (line.find("PelmorAPM(Addr:") == std::string::npos) continue;
    // A reverse search limited to position 0 acts as a starts-with test: it gives 0 when the line
    // begins with the prefix and npos otherwise.
    EXPECT_EQ(line.rfind("[PelmorApm]: (pelmor_apm: ", 0), 0u) << line;
    const size_t end = line.find(") ");
    ASSERT_NE(end, std::string::npos);
    // The prefix is 26 characters long, so the text from 26 up to the closing parenthesis is the
    // number after the source name. std::stoi throws if no digits stand there, which also fails
    // the test.
    EXPECT_GT(std::stoi(line.substr(26, end - 26)), 0) << line;
  }
}

// Without a host callback the module's lines go to the kit's logger: the module alone, loud
// input included, writes nothing to the process's standard output or standard error.
TEST_F(ApmTest, WithoutACallbackTheKitLoggerGetsTheLinesAndNothingIsPrinted) {
  // Removes the sink so that lines take the default route. The empty CapturedLines() at the end
  // depends on this, as does the kit logger receiving the text.
  PelmorAP_SetLogCallback(nullptr);
  rtc::LogCaptureForTest log;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(PelmorAP_Destroy(nullptr), kPelmorApErrNull);
  Make(1, 1, 1, 1);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 16000, 16000, 16000), 0);
  // The output may hold count x out rate / near rate + 1 samples, here 160 x 16000 / 16000 + 1 =
  // 161.
  std::vector<int16_t> in(160), out(161);
  uint32_t seed = 1;
  for (int frame = 0; frame < 300; ++frame) {
    for (int16_t& v : in) {
      // A linear congruential step in unsigned arithmetic, where wrapping is defined, so the noise
      // is the same on every run.
      seed = seed * 1103515245u + 12345u;
      // The upper 16 bits give 0..65535; subtracting 32768 maps them onto the full 16-bit range,
      // -32768..32767, which makes the input loud.
      v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768);
    }
    int count = 0;
    PelmorAP_ProcessCaptureAudio(h_, in.data(), 160, out.data(), &count);
  }
  PelmorAP_Destroy(h_);
  h_ = nullptr;
  // Read after the destroy call, so that anything printed while the modules are torn down is
  // caught as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.Contains("[PelmorApm]: (pelmor_apm: "));
  EXPECT_TRUE(log.Contains(") The input pointer is NULL, no need to destroy!\n"));
  EXPECT_TRUE(CapturedLines().empty());
}

// Each refusal has its own log line, and a refused call must leave both the settings and the
// caller's sample count alone.
TEST_F(ApmTest, NullArgumentsAreRefused) {
  EXPECT_EQ(PelmorAP_Destroy(nullptr), kPelmorApErrNull);
  EXPECT_EQ(Count("The input pointer is NULL, no need to destroy!\n"), 1);
  EXPECT_EQ(PelmorAP_Init(nullptr, 1, 1, 16000, 16000, 16000), kPelmorApErrNull);
  int16_t pcm[160] = {};
  // A value no successful call could return, so the last check of the test can tell that the
  // refused calls did not write the count.
  int out_count = -7;
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(nullptr, pcm, 160, pcm, &out_count), kPelmorApErrNull);
  EXPECT_EQ(Count("the pointer to struct PelmorAPHandle is not valid.\n"), 1);
  Make(0, 0, 1, 0);
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, nullptr, 160, pcm, &out_count), kPelmorApErrNull);
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, pcm, 160, nullptr, &out_count), kPelmorApErrNull);
  // One line for the null input and one for the null output; the null handle earlier was reported
  // with a different text.
  EXPECT_EQ(Count("the pointer to audio is not valid.\n"), 2);
  // A null value pointer is refused, not read.
  EXPECT_EQ(PelmorAP_SetConfig(h_, kApmParamAgcOn, nullptr), kPelmorApErrNull);
  // The value pointer is valid here, which leaves the null handle as the sole reason for the
  // refusal.
  EXPECT_EQ(PelmorAP_SetConfig(nullptr, kApmParamAgcOn, pcm), kPelmorApErrNull);
  EXPECT_EQ(h_->AGCon, 1);
  EXPECT_EQ(out_count, -7);
}

// The AGC instance exists even when its switch is off, while the per-microphone modules are made
// on demand. The channel count stays 0 until a format is accepted.
TEST_F(ApmTest, CreateWithEverythingOffHasOnlyTheAgc) {
  Make(0, 0, 0, 0);
  EXPECT_EQ(h_->MicNum, 0);
  EXPECT_NE(h_->agc, nullptr);
  EXPECT_EQ(h_->aec[0], nullptr);
  EXPECT_EQ(h_->ns[0], nullptr);
  EXPECT_EQ(h_->howling[0], nullptr);
  EXPECT_EQ(PelmorAP_Init(h_, 2, 0, 16000, 16000, 16000), 0);
  EXPECT_EQ(h_->MicNum, 2);
}

// In the accepted rows the processing rate is the lowest of 8000, 16000, 32000 and 48000 that is
// not below the smaller of the near and out rates. For 48000 to 22050 that gives 32000 with two
// bands. The frame there is 20 ms, because 10 ms at 22050 would be 220.5 samples while 20 ms is a
// whole 441 out and 960 in.
TEST_F(ApmTest, InitDerivesTheFormatOrRefusesIt) {
  struct Case {
    int mic, near, far, out, result;
    int near_frame, out_frame, rate, bands;
    // The log line a refused format must produce; null in accepted rows, where it is not read.
    const char* message;
  };
  const Case cases[] = {
      {1, 48000, 16000, 48000, 0, 480, 480, 48000, 3, nullptr},
      {1, 48000, 16000, 44100, 0, 480, 441, 48000, 3, nullptr},
      {1, 44100, 16000, 48000, 0, 441, 480, 48000, 3, nullptr},
      {1, 48000, 16000, 22050, 0, 960, 441, 32000, 2, nullptr},
      {2, 24000, 8000, 24000, 0, 240, 240, 32000, 2, nullptr},
      {1, 8000, 8000, 16000, 0, 80, 160, 8000, 1, nullptr},
      {1, 16000, 16000, 16000, 0, 160, 160, 16000, 1, nullptr},
      {1, 11025, 16000, 16000, 1, 0, 0, 0, 0,
       "sampling rate [11025] is not supported for near channel currently.\n"},
      {1, 16000, 16000, 96000, 1, 0, 0, 0, 0,
       "sampling rate [96000] is not supported for out channel currently.\n"},
      {1, 16000, 11025, 16000, 1, 0, 0, 0, 0,
       "sampling rate [11025] is not supported for far channel currently.\n"},
      {3, 16000, 16000, 16000, 7, 0, 0, 0, 0,
       "The number of both microphone and reference channel shall be not greater than 2.\n"},
      {0, 16000, 16000, 16000, 7, 0, 0, 0, 0,
       "The number of microphone channels shall be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.near << " -> " << c.out << " far " << c.far);
    Make(0, 1, 1, 0);
    // Drops the lines written by creation, so the counts below belong to this format alone.
    CapturedLines().clear();
    EXPECT_EQ(PelmorAP_Init(h_, c.mic, 1, c.near, c.far, c.out), c.result);
    EXPECT_EQ(h_->initialised, c.result == 0 ? 1 : 0);
    if (c.result == 0) {
      EXPECT_EQ(h_->near_frame, c.near_frame);
      EXPECT_EQ(h_->out_frame, c.out_frame);
      EXPECT_EQ(h_->SampleRate, c.rate);
      EXPECT_EQ(h_->num_bands, c.bands);
      // 10 ms of one band: 48000 / 3 / 100 and 32000 / 2 / 100 both give 160, while 8000 with a
      // single band gives 80.
      EXPECT_EQ(h_->band_length, c.rate == 8000 ? 80 : 160);
      EXPECT_EQ(Count("PelmorAP(Addr:"), 1);
    } else {
      EXPECT_EQ(Count(c.message), 1);
      // Processing stays refused, and the output untouched.
      int16_t pcm[160] = {1}, out[160] = {5};
      int out_count = -1;
      EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, pcm, 160, out, &out_count), 1);
      EXPECT_EQ(out[0], 5);
      EXPECT_EQ(out_count, -1);
      EXPECT_EQ(Count("APM initialization fails, PelmorAP_ProcessCaptureAudio() doesn't process "
                      "near and return out signal\n"),
                1);
    }
    PelmorAP_Destroy(h_);
    h_ = nullptr;
  }
}

// These ids are gaps in the parameter enum. The call still returns 0, so a caller learns of a
// mistyped id from the log and not from the result.
TEST_F(ApmTest, UnknownParameterIdsAreLoggedAndAccepted) {
  Make(0, 0, 1, 0);
  for (int id : {308, 313, 402, 503, 504}) {
    CapturedLines().clear();
    EXPECT_EQ(Set<int32_t>(id, 1), 0);
    EXPECT_EQ(Count("Check the params ID, " + std::to_string(id) + " is not supported!\n"), 1);
  }
  EXPECT_EQ(Set<int32_t>(kApmParamNone, 1), 0);
}

// Shows which values are stored, dropped, converted or refused, and that a refusal leaves the last
// good value in place.
TEST_F(ApmTest, ParameterSemantics) {
  Make(0, 1, 1, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 16000, 16000, 16000), 0);
  // Canceller settings are dropped while the canceller is off; the hard-AEC flag is kept.
  EXPECT_EQ(Set<int32_t>(kApmParamNlpMode, 1), 0);
  // Still the value from before the call, although the call itself returned 0.
  EXPECT_EQ(h_->NlpMode, 4);
  EXPECT_EQ(Set<uint8_t>(kApmParamHardAec, 1), 0);
  EXPECT_EQ(h_->hard_aec, 1);
  // AgcMode maps anything but 1 to 2.
  EXPECT_EQ(Set<int32_t>(kApmParamAgcMode, 3), 0);
  EXPECT_EQ(h_->AgcMode, 2);
  EXPECT_EQ(Set<int32_t>(kApmParamAgcMode, 1), 0);
  EXPECT_EQ(h_->AgcMode, 1);
  // int32 values kept as int16; AGC levels as given.
  EXPECT_EQ(Set<int32_t>(kApmParamMaxBoostLevel, 65536 + 7), 0);
  EXPECT_EQ(h_->agc_config.maxBoostLevel, 7);
  EXPECT_EQ(Set<int16_t>(kApmParamComGain, 12), 0);
  EXPECT_EQ(h_->agc_config.compressionGaindB, 12);
  EXPECT_EQ(Set<int16_t>(kApmParamInMicLevel, 99), 0);
  EXPECT_EQ(h_->in_mic_level, 99);
  // A gain the AGC refuses comes back as its result and is not kept, so later changes of
  // other fields still apply; before initialisation values are kept for it.
  EXPECT_NE(Set<int16_t>(kApmParamComGain, -1), 0);
  EXPECT_EQ(h_->agc_config.compressionGaindB, 12);
  // This succeeds only if the refused gain of -1 is gone from the settings, since a leftover would
  // be handed to the AGC again with the new target.
  EXPECT_EQ(Set<int16_t>(kApmParamTarLevel, 6), 0);
  EXPECT_NE(Set<uint8_t>(kApmParamLimiter, 5), 0);
  // Valid apart from the target level of 31, which the AGC refuses, so the whole record has to be
  // rejected without lasting effect on the AGC settings.
  PelmorAPConfig record = {0, 1, 1, 4, 3, 1, 0, 3, 1, 2, 31, 9, 1, 5};
  EXPECT_NE(PelmorAP_SetConfig(h_, kApmParamConfig, &record), 0);
  EXPECT_EQ(Set<int16_t>(kApmParamTarLevel, 4), 0);
  // Reads the AGC's own copy, which proves that the change reached the module and not just the
  // handle.
  EXPECT_EQ(h_->agc->stored.targetLevelDbfs, 4);
  EXPECT_EQ(h_->agc_config.limiterEnable, 1);
  PelmorAPHandle* fresh = PelmorAP_Create(0, 0, 1, 0);
  const int16_t target = 31;
  // Without a format the call reports failure, yet the handle keeps 31; the same target on an
  // initialised handle is refused and dropped.
  EXPECT_NE(PelmorAP_SetConfig(fresh, kApmParamTarLevel, &target), 0);
  EXPECT_EQ(fresh->agc_config.targetLevelDbfs, 31);
  PelmorAP_Destroy(fresh);
  // The detectors would stop the process on a work mode outside 1..4: refused, kept.
  EXPECT_EQ(Set<int32_t>(kApmParamHowlingMode, 7), kPelmorApErrUnsupported);
  EXPECT_EQ(h_->howling_mode, 2);
  EXPECT_EQ(Set<int32_t>(kApmParamHowlingMode, 3), 0);
  EXPECT_EQ(h_->howling_mode, 3);
}

// Two fields work together: ns_request remembers what the caller asked for, and ANSon is what the
// chain acts on. Suppression runs when it was requested and the external level is 0.
TEST_F(ApmTest, ExternalSuppressionLevelGatesNoiseSuppression) {
  Make(0, 0, 1, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 16000, 16000, 16000), 0);
  // Asked for while an outside suppressor runs: neither the request nor the switch is set.
  EXPECT_EQ(Set<int32_t>(kApmParamExternalNsLevel, 2), 0);
  EXPECT_EQ(Set<uint8_t>(kApmParamNsOn, 1), 0);
  EXPECT_EQ(h_->ns_request, 0);
  EXPECT_EQ(h_->ANSon, 0);
  EXPECT_NE(h_->ns[0], nullptr);  // created all the same
  EXPECT_EQ(Set<int32_t>(kApmParamExternalNsLevel, 0), 0);
  // Lowering the level brings back a remembered request, and none was recorded while the level was
  // 2.
  EXPECT_EQ(h_->ANSon, 0);
  // Requested first: the level turns the effective switch off and on again.
  EXPECT_EQ(Set<uint8_t>(kApmParamNsOn, 1), 0);
  EXPECT_EQ(h_->ANSon, 1);
  EXPECT_EQ(Set<int32_t>(kApmParamExternalNsLevel, 2), 0);
  EXPECT_EQ(h_->ANSon, 0);
  EXPECT_EQ(h_->ns_request, 1);
  EXPECT_EQ(Set<int32_t>(kApmParamExternalNsLevel, 0), 0);
  EXPECT_EQ(h_->ANSon, 1);
  EXPECT_EQ(Set<uint8_t>(kApmParamNsOn, 0), 0);
  // Both are unsigned, so the sum is 0 only when each of them is 0.
  EXPECT_EQ(h_->ANSon + h_->ns_request, 0);
}

// A refused channel count is not kept: modules switched on afterwards are made for the
// channels of the last accepted format.
TEST_F(ApmTest, RefusedChannelCountsLeaveTheChannelsAsTheyWere) {
  Make(0, 0, 1, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 2, 1, 16000, 16000, 16000), 0);
  EXPECT_EQ(PelmorAP_Init(h_, 3, 1, 16000, 16000, 16000), kPelmorApErrChannels);
  EXPECT_EQ(PelmorAP_Init(h_, 1, 3, 16000, 16000, 16000), kPelmorApErrChannels);
  EXPECT_EQ(h_->MicNum, 2);
  EXPECT_EQ(h_->RefNum, 1);
  PelmorAPConfig cfg = {1, 1, 1, 3, 0, 1, 0, 0, 1, 1, 3, 9, 1, 5};
  EXPECT_EQ(PelmorAP_SetConfig(h_, kApmParamConfig, &cfg), 0);
  EXPECT_EQ(Set<uint8_t>(kApmParamHowlingOn, 1), 0);
  // The second channel has a suppressor because the count of 2 survived; had the refused 3 or 1
  // been stored, the modules would not match the format.
  EXPECT_NE(h_->ns[1], nullptr);
  // Gives the handle an accepted format again after the refusals, as processing requires. The 320
  // samples below are then 160 for each of two channels, one 10 ms step.
  ASSERT_EQ(PelmorAP_Init(h_, 2, 1, 16000, 16000, 16000), 0);
  int16_t in[320] = {}, out[320];
  int n = 0;
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in, 320, out, &n), 0);
  EXPECT_EQ(n, 320);
}

// A module kept while off through a change of format runs at the new format's rate once it is
// switched on again: by its own id, by the record, or (the suppressor) by the outside
// suppressor's level dropping.
TEST_F(ApmTest, ModulesSwitchedOnAfterAFormatChangeRunAtTheNewRate) {
  for (const int id : {kApmParamAecOn, kApmParamNsOn, kApmParamConfig, kApmParamExternalNsLevel}) {
    SCOPED_TRACE(id);
    Make(1, 1, 1, 0);
    ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 32000, 16000, 32000), 0);
    EXPECT_EQ(Set<uint8_t>(kApmParamAecOn, 0), 0);
    if (id == kApmParamExternalNsLevel) {
      // Level 2 switches the suppressor off but keeps the request, so returning to 0 later is
      // enough to switch it on again.
      EXPECT_EQ(Set<int32_t>(id, 2), 0);
    } else {
      EXPECT_EQ(Set<uint8_t>(kApmParamNsOn, 0), 0);
    }
    // The format changes while the modules under test are off, so their instances still date from
    // the 32000 format.
    ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 16000, 16000, 16000), 0);
    if (id == kApmParamConfig) {
      const PelmorAPConfig cfg = {1, 1, 1, 3, 0, 1, 0, 0, 1, 1, 3, 9, 1, 5};
      EXPECT_EQ(PelmorAP_SetConfig(h_, id, &cfg), 0);
    } else if (id == kApmParamExternalNsLevel) {
      EXPECT_EQ(Set<int32_t>(id, 0), 0);
      EXPECT_EQ(h_->ANSon, 1);
    } else {
      EXPECT_EQ(Set<uint8_t>(id, 1), 0);
    }
    int16_t in[160] = {}, out[160];
    int n = 0;
    EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in, 160, out, &n), 0);
    EXPECT_EQ(n, 160);
    // Some ids bring back just one module. The rate is checked where the module is on, as one that
    // stays off need not follow the new format.
    if (h_->AECon) {
      EXPECT_EQ(h_->aec[0]->sampleRate, 16000);
    }
    if (h_->ANSon) {
      EXPECT_EQ(h_->ns[0]->rate, 16000);
    }
    PelmorAP_Destroy(h_);
    h_ = nullptr;
  }
}

// Follows instances from absent to created, by single ids and by the record, before and after a
// format is known.
TEST_F(ApmTest, SwitchingModulesOnCreatesThem) {
  Make(0, 0, 1, 0);
  // Howling before any format: created, configured once the rate is known.
  EXPECT_EQ(Set<uint8_t>(kApmParamHowlingOn, 1), 0);
  ASSERT_NE(h_->howling[0], nullptr);
  ASSERT_EQ(PelmorAP_Init(h_, 2, 1, 48000, 16000, 48000), 0);
  ASSERT_NE(h_->howling[1], nullptr);
  // The detector works on one band: 48000 split into three bands is 16000 each.
  EXPECT_EQ(h_->howling[1]->samplerate, 16000);
  EXPECT_EQ(Set<uint8_t>(kApmParamAecOn, 1), 0);
  EXPECT_NE(h_->aec[0], nullptr);
  EXPECT_NE(h_->aec[1], nullptr);
  // Kept this time because the canceller is on; with it off the same id is accepted and dropped.
  EXPECT_EQ(Set<int32_t>(kApmParamNlpMode, 2), 0);
  EXPECT_EQ(h_->NlpMode, 2);
  EXPECT_EQ(Set<uint8_t>(kApmParamAgcOn, 0), 0);
  EXPECT_EQ(h_->AGCon, 0);

  PelmorAPConfig cfg = {1, 1, 1, 3, 0, 1, 0, 0, 1, 1, 3, 9, 1, 5};
  EXPECT_EQ(PelmorAP_SetConfig(h_, kApmParamConfig, &cfg), 0);
  EXPECT_EQ(h_->ANSon, 1);
  EXPECT_NE(h_->ns[1], nullptr);
  EXPECT_EQ(h_->AnsMode, 0);
  EXPECT_EQ(h_->agc_config.targetLevelDbfs, 3);
  // A record the AGC refuses is reported.
  cfg.TarLevel = 31;
  EXPECT_NE(PelmorAP_SetConfig(h_, kApmParamConfig, &cfg), 0);
  EXPECT_EQ(Count("PelmorAPM configuration is not set fully!"), 1);
  int16_t in[960] = {}, out[960];
  int n = 0;
  cfg.TarLevel = 3;
  // Restores a target the AGC accepts, so that the block processed at the end runs with a complete
  // configuration.
  ASSERT_EQ(PelmorAP_SetConfig(h_, kApmParamConfig, &cfg), 0);
  // A record that leaves a module off needs no instance of it.
  PelmorAPHandle* other = PelmorAP_Create(0, 0, 1, 0);
  ASSERT_EQ(PelmorAP_Init(other, 1, 1, 16000, 16000, 16000), 0);
  cfg.AECon = cfg.ANSon = 0;
  EXPECT_EQ(PelmorAP_SetConfig(other, kApmParamConfig, &cfg), 0);
  PelmorAP_Destroy(other);
  // 960 samples are 480 for each of two channels, 10 ms at 48000.
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in, 960, out, &n), 0);
  EXPECT_EQ(n, 960);
}

// Diagnostic dumps hold microphone audio: nothing is written unless switched on, and then only
// under the caches directory, owner-only.
TEST_F(ApmTest, DumpsOnlyWhenSwitchedOnUnderTheCachesDirectory) {
  // The process id in the name keeps parallel runs of the test apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("apm_dump_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  const char* old = std::getenv("MORVO_CACHE_DIR");
  // Copied into a string because setenv may invalidate the text getenv returned; afterwards the
  // old pointer serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("MORVO_CACHE_DIR", dir.c_str(), 1);

  Make(0, 0, 1, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 16000, 16000, 16000), 0);
  int16_t in[160] = {}, out[160];
  int n = 0;
  ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, in, 160, out, &n), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "apm_near.pcm"));

  ASSERT_EQ(Set<uint8_t>(kApmParamDump, 1), 0);
  ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, in, 160, out, &n), 0);
  ASSERT_EQ(Set<uint8_t>(kApmParamDump, 0), 0);  // closes (flushes) the files
  for (const char* name : {"apm_near.pcm", "apm_out.pcm", "apm_meta_info.pcm", "apm_ans_out.pcm",
                           "apm_aec_out.pcm", "apm_agc_digital_gain.pcm"}) {
    const std::filesystem::path path = dir / name;
    ASSERT_TRUE(std::filesystem::exists(path)) << name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // One block of 160 samples at 2 bytes each; the block processed before the switch must not
  // appear.
  EXPECT_EQ(std::filesystem::file_size(dir / "apm_near.pcm"), 320u);
  std::ifstream meta(dir / "apm_meta_info.pcm", std::ios::binary);
  int16_t records[4] = {};
  meta.read(reinterpret_cast<char*>(records), sizeof(records));
  // The meta file is a run of 16-bit pairs. The first is the parameter change that opened the
  // dump, id 502 with value 1; the second carries the block's 160 samples.
  EXPECT_EQ(records[0], 502);
  EXPECT_EQ(records[1], 1);
  EXPECT_EQ(records[2], 5);
  EXPECT_EQ(records[3], 160);

  if (old) {
    setenv("MORVO_CACHE_DIR", saved.c_str(), 1);
  } else {
    unsetenv("MORVO_CACHE_DIR");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmor_apm
