/*
 * Drives the digital compressor as a gain control: it measures speech, babble and noise levels,
 * moves the compression gain towards what the speech needs and proposes microphone and boost
 * levels. After create, init and configuration, each 10 ms frame passes a raw-audio call that
 * counts speech time and tracks noise, an analysis call that closes the windows and steers the
 * gain, and a process call that compresses the bands. They share AgcInstance: pitch and voice
 * probability measured on one frame's output are counted by the next frame's raw-audio call. A new
 * compression gain reaches the audio through BuildCurves.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/pelmor_agc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/dsp_helpers.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "pelmor_agc";
// Marks a level that has not been measured. Unset tests for exact equality, so a level is cleared
// by assigning this constant; tests such as outputNoise > -38 just see it as very quiet.
constexpr float kNoLevel = -50.f;
// Highest gain in dB, indexed by adaptiveMode. Pelmor_Agc_Set_Config maps a mode outside 0..5 to 0
// before it reads this table.
constexpr int16_t kMaxCompGainByMode[6] = {35, 15, 22, 30, 30, 30};
// Hold times count 10 ms frames, so 300 is 3 s. Pelmor_Agc_ProcessCaptureAudio takes one off per
// call, and until 0 is reached the noise, babble and steering updates are skipped.
constexpr int32_t kHoldAfterInit = 300;
constexpr int32_t kHoldAfterReinit = 100;
constexpr int32_t kHoldAfterNsChange = 200;
constexpr int32_t kMaxBandLength = 160;
// A pitch of 5 ms lies above this limit and below the next one, so outside the aggressive mode
// such a frame counts as both speech and babble.
constexpr float kSpeechPitchMs = 3.5f;
constexpr float kBabblePitchMs = 7.1f;
constexpr int32_t kBabbleWindowMs = 450;
constexpr int32_t kMusicFrames = 200;
constexpr int16_t kLowestMicLevel = 25;

bool Unset(float level) { return level == kNoLevel; }

// First value taken as is, later ones smoothed with weight `w` for the new value.
void Follow(float* level, float value, float w) {
  *level = Unset(*level) ? value : w * value + (1.f - w) * *level;
}

void ConfigureMeter(EnvelopeState* meter, int channels, float release_ms) {
  meter->channels = channels;
  meter->rate = 16000;
  meter->release_ms = release_ms;
  meter->param2 = 0.5f;
  envelope_cfg(meter);
  envelope_reset(meter);
}

// Band 0 of every channel, interleaved for stereo, into `out` (2 * length samples at most).
const int16_t* Band0(const AgcInstance* inst, int16_t* const* bands, int length, int16_t* out) {
  // Mono needs no copy: the result points into the caller's band and out stays unwritten, so
  // callers must use the returned pointer and not their buffer.
  if (inst->channels == 1) return bands[0];
  for (int i = 0; i < length; ++i) {
    out[2 * i] = bands[0][i];
    // Each channel owns three band pointers, so index 3 is band 0 of the second channel.
    out[2 * i + 1] = bands[3][i];
  }
  return out;
}

// count covers all channels and may be at most 2 * 160, the size of the scratch array. The caller
// gets the meter's level after the last sample.
float MeterLevel(EnvelopeState* meter, const int16_t* samples, int count) {
  float values[2 * kMaxBandLength];
  envelope_proc(meter, samples, count, values);
  return meter->level;
}

// The null test must come first because the others read inst. An instance that was created but not
// initialised has bandLength 0 from calloc, so a real frame is refused as well.
int CheckFrame(const AgcInstance* inst, int num_bands, int band_length, const char* call,
               const char* handle_text) {
  if (inst == nullptr) {
    APM_LOG(":%s::%s", call, handle_text);
    return -1;
  }
  if (band_length != inst->bandLength) {
    APM_LOG(":%s::wrong input sub frame size(%d), it should be %d.\n", call, band_length,
            inst->bandLength);
    return -1;
  }
  if (num_bands != inst->numBands) {
    APM_LOG(":%s::wrong input bands number(%d), it should be %d.\n", call, num_bands,
            inst->numBands);
    return -1;
  }
  return 0;
}

// The channels share one set of values, so a difference gain out of range already fails on the
// first channel and leaves every curve as it was.
int BuildCurves(AgcInstance* inst) {
  for (int c = 0; c < inst->channels; ++c) {
    if (agcdigital_gaintable(inst->compressor[c].gainCurve, inst->compressionGaindB,
                             inst->targetLevelDbfs, static_cast<uint8_t>(inst->limiterEnable),
                             inst->referenceGaindB) != 0)
      return -1;
  }
  return 0;
}

void ResetStrategy(AgcStrategy* s) {
  std::memset(s, 0, sizeof(*s));
  // Zero would read as a real, very loud level, so the levels need the marker after the memset.
  s->rawSpeechLevel = s->procSpeechLevel = s->speechPeakLevel = kNoLevel;
  s->noisyLevel = s->noisyProcLevel = s->captureNoise = s->outputNoise = kNoLevel;
  s->babbleRaw = s->babbleLevel = kNoLevel;
  s->negMaxGainSmooth = kNoLevel;
  s->compStep = 1;
  s->holdFrames = kHoldAfterInit;
  s->noiseSuppressed = 1;
  // Both counters start at 1 because they are tested with %: from 0, the noise limit and the
  // microphone step would run on the very first frame.
  s->frameCount = 1;
  s->levelCounter = 1;
  s->levelInterval = 4;
  s->fastSteps = 4;
  s->micStep = 16;
}

// The speech levels follow the meters during confident speech.
void FollowSpeech(AgcInstance* inst, float raw, float proc) {
  Follow(&inst->s.rawSpeechLevel, raw, 0.1f);
  Follow(&inst->s.procSpeechLevel, proc, 0.1f);
}

// A new compression gain through the light configuration path.
int ApplyGain(AgcInstance* inst, int gain) {
  // current keeps the requested gain, while Pelmor_Agc_Update_Config may store a lower, clamped
  // one in inst->compressionGaindB. SteerGain and LimitNoise start their next step from the
  // latter.
  inst->current.compressionGaindB = static_cast<int16_t>(gain);
  return Pelmor_Agc_Update_Config(inst, inst->current);
}

// Blends the present gain limit p with q, the distance of the speech peak from 0 dB; h is the
// weight of the old limit. With p = 30 and q = 20, the first strong speech gives 0.8 * 20 + 0.2 *
// 30 = 22, later windows only 0.3 * 20 + 0.7 * 30 = 27.
void UpdateMainSpeakerGain(AgcInstance* inst) {
  AgcStrategy& s = inst->s;
  const bool strong = inst->adaptiveMode == 4 ? s.speechRatio > 0.6f : s.voiceRatio > 0.85f;
  const float p = inst->mainSpeakerMaxGaindB;
  const float q = std::fabs(s.speechPeakLevel);
  float h;
  if (p > q) {
    if (strong && !s.mainSpeakerFound) {
      h = 0.2f;
      s.mainSpeakerFound = 1;
    } else {
      h = 0.7f;
    }
    float next = (1.f - h) * q + h * p;
    // Takes the value before the floor of 8 is applied. UpdateMicLevel reads this average: above
    // -5 it may lower the boost, below -23 it may raise it.
    s.negMaxGainSmooth = 0.8f * s.negMaxGainSmooth - 0.2f * next;
    next = std::max(next, 8.f);
    if (std::fabs(next - p) > 1.f) APM_LOG(":mainSpeakerMaxGaindB -- = %0.2f -> %0.2f\n", p, next);
    inst->mainSpeakerMaxGaindB = next;
    return;
  }
  const bool quiet_babble = 0.2f > s.babbleRatios[0] && 0.2f > s.babbleRatios[1];
  // Raising the limit needs more evidence than lowering it: processed speech 16 dB above the
  // babble, and either two low babble ratios or strong speech.
  if (!((quiet_babble || strong) && s.procSpeechLevel - s.babbleLevel > 16.f)) return;
  if (!s.mainSpeakerFound) {
    // Three microphone cuts made because of noise weaken the old limit once to 0.6, so the digital
    // gain can make up for the lost level faster.
    h = 0.2f;
    s.mainSpeakerFound = 1;
  } else if (s.noiseLimitCount >= 3) {
    h = 0.6f;
    s.noiseLimitCount = 0;
  } else {
    h = s.babbleLevel < -41.f ? 0.7f : 0.8f;
  }
  float next = (1.f - h) * q + h * p;
  s.negMaxGainSmooth = 0.8f * s.negMaxGainSmooth - 0.2f * next;
  next = std::min(next, static_cast<float>(inst->maxCompGain));
  if (std::fabs(next - p) > 1.f)
    APM_LOG(":mainSpeakerMaxGaindB update++ = %0.2f -> %0.2f\n", p, next);
  inst->mainSpeakerMaxGaindB = next;
}

// Steers the compression gain towards the speech-dependent target.
int SteerGain(AgcInstance* inst) {
  AgcStrategy& s = inst->s;
  // Leaves 2 dB of room and rounds down to even values, so small level changes do not move the
  // target: -20.5 dB gives 18.5 / 2 = 9.25, then 9 and 18.
  const float peak = 2.f * std::trunc(std::fabs(s.speechPeakLevel + 2.f) / 2.f);
  const float m = std::min(peak, inst->mainSpeakerMaxGaindB);
  inst->tarCompGaindB =
      static_cast<int16_t>(inst->targetLevelDbfs < m ? m : inst->targetLevelDbfs + 1);
  if (inst->tarCompGaindB >= 22 && s.captureNoise < -41.f && s.outputNoise < -41.f &&
      s.mainSpeakerFound) {
    s.micStep = 16;
    s.levelInterval = 4;
    s.fastSteps = 4;
  }
  const int diff = std::abs(inst->compressionGaindB - inst->tarCompGaindB);
  // Large distances are covered by thirds and small ones by single decibels: 12 dB apart moves 4,
  // 4 dB apart moves 1. At distance 0 neither branch below applies the step, and music sets it to
  // 0.
  const int d = diff < 5 ? 1 : static_cast<int>(std::lround(diff / 3.0));
  s.compStep = s.musicActive ? 0 : d;
  // The two fixed modes still get a fresh target above, but their gain is left alone.
  if (inst->limiterOnly || inst->fixedGainOnly) return 0;
  int gain = inst->compressionGaindB;
  // Raising requires quiet output noise and a processed level above -35 dB; lowering has no such
  // condition. Modes 4 and 5 also wait until a main speaker is found.
  if (gain < inst->tarCompGaindB && s.outputNoise < -41.f && s.noisyProcLevel > -35.f) {
    const bool waiting =
        (inst->adaptiveMode == 4 || inst->adaptiveMode == 5) && !s.mainSpeakerFound;
    gain += waiting ? 0 : s.compStep;
  } else if (gain > inst->tarCompGaindB) {
    gain -= s.compStep;
  }
  if (ApplyGain(inst, gain) != 0) {
    APM_LOG(":Pelmor_Agc_AnalyzeCaptureAudio::pelmor agc set config failed.\n");
    return -1;
  }
  return 0;
}

int LimitNoise(AgcInstance* inst) {
  AgcStrategy& s = inst->s;
  if (inst->limiterOnly || inst->fixedGainOnly) return 0;
  auto lower = [&]() {
    // Reads the gain afresh on each call, so if both limits below apply, 10 dB goes to 8 and then
    // to 6. From below 7 it goes straight to 4 and stays there.
    const int g = inst->compressionGaindB;
    return g < 7 ? 4 : g - 2;
  };
  if (s.outputNoise > -38.f) {
    const int gain = lower();
    APM_LOG(":output noise level was limited, compressionGaindB --, %d, %0.2f\n", gain,
            s.outputNoise);
    if (ApplyGain(inst, gain) != 0) {
      APM_LOG(":Pelmor_Agc_AnalyzeCaptureAudio::pelmor agc set config failed.\n");
      return -1;
    }
  }
  if (s.babbleLevel > -28.f && !s.mainSpeakerFound) {
    const int gain = lower();
    APM_LOG(":output babble noise level was limited, compressionGaindB --, %d, %0.2f\n", gain,
            s.outputNoise);
    if (ApplyGain(inst, gain) != 0) {
      APM_LOG(":Pelmor_Agc_AnalyzeCaptureAudio::pelmor agc set config failed.\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace

AgcInstance* Pelmor_Agc_Create() {
  // No constructor runs, so all-zero bytes must be a valid start for each field.
  AgcInstance* inst = static_cast<AgcInstance*>(std::calloc(1, sizeof(AgcInstance)));
  // A failed allocation skips musicdet_init, and free accepts the null pointer, so both failures
  // can share one exit.
  if (inst == nullptr || musicdet_init(&inst->classifier, 16000, 1) != 0) {
    std::free(inst);
    APM_LOG(":Pelmor_Agc_Create::failed to create pelmor agc.\n");
    return nullptr;
  }
  inst->initialised = 0;
  return inst;
}

int Pelmor_Agc_Init(AgcInstance* inst, int32_t sampleRate, int32_t channels, int16_t minLevel,
                    int16_t maxLevel, int32_t agcMode) {
  if (inst == nullptr) {
    APM_LOG(":Pelmor_Agc_Init::pelmor agc handle is null.\n");
    return -1;
  }
  if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) {
    APM_LOG(":Pelmor_Agc_Init::input samplerate is not support.\n");
    return -2;
  }
  if (channels != 1 && channels != 2) {
    APM_LOG(":Pelmor_Agc_Init::input channel number is not support.\n");
    return -2;
  }
  if (agcMode != 1 && agcMode != 2) {
    APM_LOG(":Pelmor_Agc_Init::agcMode = %d is not support.\n", agcMode);
    return -3;
  }
  // The arguments have all been checked by now, so a refused call leaves the instance as it was.
  inst->sampleRate = sampleRate;
  inst->channels = channels;
  // Bands are 16 kHz wide in sample rate: 32000 gives 2, 48000 gives 3, and the two lower rates
  // stay unsplit.
  inst->numBands = sampleRate <= 16000 ? 1 : sampleRate / 16000;
  inst->bandLength = sampleRate == 8000 ? 80 : 160;
  inst->dcRemove = 0;
  inst->agcMode = agcMode;
  inst->minLevel = minLevel;
  inst->maxLevel = maxLevel;

  inst->compressionGaindB = 9;
  inst->targetLevelDbfs = 9;
  inst->limiterEnable = 1;
  inst->adaptiveMode = 0;
  inst->referenceGaindB = 9;
  inst->maxCompGain = 35;
  inst->tarCompGaindB = 9;
  inst->mainSpeakerMaxGaindB = 30.f;
  inst->alph = 1.f;
  inst->offset = 0.f;
  inst->limiterOnly = 0;
  inst->fixedGainOnly = 0;
  inst->targetAmplitude = 29000.f;
  inst->curMicLevel = 225;
  inst->inMicBoostLevel = 0;
  inst->speechWindowRatio = 0.3f;
  inst->speechWindowMs = 330;
  inst->speechWindowMaxMs = 3960;
  const AgcConfig defaults = {9, 9, 1, 0, 0, 0, 0, 0, -1, -1, -1};
  inst->stored = defaults;
  inst->current = defaults;
  ResetStrategy(&inst->s);

  // Must precede BuildCurves, because agcdigital_init clears the whole compressor state including
  // its curve.
  for (int c = 0; c < kAgcMaxChannels; ++c) agcdigital_init(&inst->compressor[c]);
  // The default curve, so that a frame before the first configuration is not muted.
  if (BuildCurves(inst) != 0) {
    APM_LOG(":Pelmor_Agc_Init::failed to init pelmor agc core.\n");
    return -4;
  }
  inst->noiseFloor.channels = channels;
  inst->noiseFloor.noiseupthreshold = 100;
  noisefloor_cfg(&inst->noiseFloor);
  noisefloor_reset(&inst->noiseFloor);
  ConfigureMeter(&inst->rawMeter, channels, 15000.f);
  ConfigureMeter(&inst->procMeter, channels, 15000.f);
  inst->dc.channels = channels;
  inst->dc.rate = sampleRate;
  rmdc_cfg(&inst->dc);
  rmdc_reset(&inst->dc);
  pitchtrack_init(&inst->pitch);
  inst->initialised = 1;
  return 0;
}

int Pelmor_Agc_Set_Config(AgcInstance* inst, AgcConfig config) {
  if (inst == nullptr) {
    APM_LOG(":Pelmor_Agc_Set_Config::pelmor agc handle is null.\n");
    return -1;
  }
  if (!inst->initialised) {
    APM_LOG(":Pelmor_Agc_Set_Config::pelmor agc handle did not inited.\n");
    return -1;
  }
  if (config.limiterEnable > 1 || config.limiterEnable < 0) {
    APM_LOG(":Pelmor_Agc_Set_Config::faile to set pelmor agc limiterEnable.\n");
    return -1;
  }
  if (config.targetLevelDbfs < 0 || config.targetLevelDbfs > 30) {
    APM_LOG(
        ":Pelmor_Agc_Set_Config::faile to set pelmor agc targetLevelDbfs, the ranger is [0, "
        "30].\n");
    return -1;
  }
  if (config.compressionGaindB < 0) {
    APM_LOG(":Pelmor_Agc_Set_Config::wrong agcConfig compressionGaindB, it must be > 0.\n");
    return -1;
  }
  // Keeps the request as given, because Reinitialise replays it later. The derived gain and target
  // go into current, and replaying those would apply the adjustments below twice.
  inst->stored = config;
  inst->limiterEnable = config.limiterEnable;
  int gain = config.compressionGaindB;
  int mode = config.adaptiveMode;
  // The replacement has to happen before mode is used as an index into kMaxCompGainByMode.
  if (mode < 0 || mode > 5) {
    APM_LOG(
        ":Pelmor_Agc_Set_Config::set pelmor agc Gain Adapitve Mode error, we set default "
        "PelmorAgcGainAdaptiveOff.\n");
    mode = PelmorAgcGainAdaptiveOff;
  }
  inst->adaptiveMode = static_cast<int16_t>(mode);
  if (inst->limiterEnable && mode == 0 && gain == 0) {
    inst->limiterOnly = 1;
    inst->fixedGainOnly = 0;
    APM_LOG(":Pelmor_Agc_Set_Config::use pelmor agc as a limiter only.\n");
  }
  if (gain > 0 && mode == 0) {
    inst->fixedGainOnly = 1;
    inst->limiterOnly = 0;
    inst->maxCompGain = 35;
    APM_LOG(":Pelmor_Agc_Set_Config::use pelmor agc as a fixed digital gainer only.\n");
  } else {
    inst->maxCompGain = kMaxCompGainByMode[mode];
  }
  gain = std::min<int>(gain, inst->maxCompGain);
  if (mode == PelmorAgcModeMainSpeakerAggressive) {
    APM_LOG(
        "Pelmor_Agc_Set_Config::enable PelmorAgcModeMainSpeakerAggressive mode, we will "
        "activate detection module to find the best digital gain quickly.\n");
  }
  inst->mainSpeakerMaxGaindB = inst->maxCompGain;
  inst->speechWindowRatio = 0.3f;
  inst->speechWindowMs = 330;
  inst->speechWindowMaxMs = 3960;

  if (inst->limiterOnly || inst->fixedGainOnly) {
    inst->alph = 1.f;
    inst->targetLevelDbfs = config.targetLevelDbfs;
  } else {
    // The compressor aims at 1 dBFS; the post-scale brings the output down to the target.
    inst->targetLevelDbfs = 1;
    // Target amplitude on a scale of 32768, divided by that of 1 dBFS. A target of 9 gives 11626 /
    // 29203 = 0.398, or -8 dB; targets 0 and 1 exceed the limit and keep the factor 1.
    const int16_t a =
        static_cast<int16_t>(std::pow(10.0, (90.30873 - config.targetLevelDbfs) / 20.0));
    const double q = a / 29203.0;
    inst->alph = a <= 29202 && q >= 0.0 && q <= 1.0 ? static_cast<float>(q) : 1.f;
    // The same post-scale in dB. Pelmor_Agc_GetStatus subtracts it, since the meters run ahead of
    // the scaling.
    inst->offset = static_cast<float>(config.targetLevelDbfs - 1);
  }
  // The curve gives quiet input the gain minus the target. Adding the target here makes the
  // configured value the net gain: 9 dB at target 1 becomes 10 - 1 = 9.
  if (inst->agcMode == 2) gain += inst->targetLevelDbfs;
  inst->tarCompGaindB = static_cast<int16_t>(gain);
  inst->compressionGaindB = static_cast<int16_t>(gain);
  APM_LOG(
      ":set pelmor agc status, adaptive mode: %d, compGaindB = %d, tarCompGaindB = %d, "
      "maxCompGain = %d, boostIsAvailable = %d, minBoostLevel = %d, maxBoostLevel = %d, "
      "boostLevelStep = %d, alph = %0.2f, offset = %0.2f, %p\n",
      mode, gain, inst->tarCompGaindB, inst->maxCompGain, inst->current.boostIsAvailable,
      inst->current.minBoostLevel, inst->current.maxBoostLevel, inst->current.boostLevelStep,
      inst->alph, inst->offset, static_cast<void*>(inst));
  // With reference and compression gain equal, the correction term in agcdigital_gaintable is (0 +
  // 1) / 3 = 0 and the largest gain is simply gain minus target.
  inst->referenceGaindB = static_cast<int16_t>(gain);
  if (BuildCurves(inst) != 0) {
    APM_LOG(":Pelmor_Agc_Set_Config::failed to Calculate Gain Table.\n");
    return -2;
  }
  if (!inst->current.boostIsAvailable) inst->s.boostAdjustCounter = 0;
  const int16_t mode_now = inst->current.adaptiveMode;
  inst->current = config;
  inst->current.targetLevelDbfs = inst->targetLevelDbfs;
  inst->current.compressionGaindB = static_cast<int16_t>(gain);
  inst->current.adaptiveMode = mode_now;
  // In agcMode 1 the next process call therefore runs Calibrate again with the history levels of
  // the new configuration.
  inst->s.calibrated = 0;
  inst->s.reinitRequest = 0;
  // 10^4.51545 is about 32768, so a target of 1 gives about 29200. The overload count in
  // Pelmor_Agc_ProcessCaptureAudio compares against this amplitude.
  inst->targetAmplitude =
      static_cast<float>(std::pow(10.0, 4.51545 - inst->targetLevelDbfs / 20.0));
  return 0;
}

// Applies limiter, gain and target and rebuilds the curves, but leaves the stored request, the
// target gain and the level statistics alone. That lets ApplyGain use it for each gain step
// without restarting the adaptation.
int Pelmor_Agc_Update_Config(AgcInstance* inst, AgcConfig config) {
  if (inst == nullptr) {
    APM_LOG(":Pelmor_Agc_Update_Config::pelmor agc handle is null.\n");
    return -1;
  }
  if (!inst->initialised) {
    APM_LOG(":Pelmor_Agc_Update_Config::pelmor agc handle did not inited.\n");
    return -1;
  }
  if (config.limiterEnable > 1 || config.limiterEnable < 0) {
    APM_LOG(":Pelmor_Agc_Update_Config::faile to set pelmor agc limiterEnable.\n");
    return -1;
  }
  inst->limiterEnable = config.limiterEnable;
  // The cap includes the target because the curve subtracts it again: with target 1 and a maximum
  // of 30, the stored gain may reach 31 for a net 30 dB.
  inst->compressionGaindB = static_cast<int16_t>(
      std::min<int>(config.compressionGaindB, config.targetLevelDbfs + inst->maxCompGain));
  if (config.targetLevelDbfs < 0 || config.targetLevelDbfs > 30) {
    APM_LOG(
        ":Pelmor_Agc_Update_Config::faile to set pelmor agc targetLevelDbfs, the ranger is "
        "[0, 30].\n");
    return -1;
  }
  inst->targetLevelDbfs = config.targetLevelDbfs;
  if (config.compressionGaindB < 0) {
    APM_LOG(":Pelmor_Agc_Update_Config::wrong agcConfig compressionGaindB, it must be > 0.\n");
    return -1;
  }
  inst->referenceGaindB = inst->compressionGaindB;
  if (BuildCurves(inst) != 0) {
    APM_LOG(":Pelmor_Agc_Update_Config::failed to Calculate Gain Table.\n");
    return -2;
  }
  return 0;
}

int Pelmor_Agc_ProcessCaptureRawAudio(AgcInstance* inst, int16_t* const* rawBands,
                                      int16_t* const* bands, int numBands, int bandLength,
                                      int dcRemove, int16_t* saturationWarning) {
  constexpr char kCall[] = "Pelmor_Agc_ProcessCaptureRawAudio";
  if (CheckFrame(inst, numBands, bandLength, kCall, "pelmor Agc handle is null.\n") != 0) return -1;
  AgcStrategy& s = inst->s;
  inst->dcRemove = dcRemove;
  int16_t peak = 0;
  for (int c = 0; c < inst->channels; ++c)
    peak = std::max(peak, maxabs_s16(rawBands[3 * c], bandLength));

  if (peak > 32000) {
    // Needs eight loud frames in a row, 80 ms, since one quieter frame clears the count. The
    // warning is raised on the eighth and is not written again until a quieter frame resets it.
    if (++s.satCount == 8) {
      s.satCount = 0;
      s.satHold = 200;
      s.saturationCount += 1;
      if (saturationWarning != nullptr) *saturationWarning = 1;
      APM_LOG(":Pelmor_Agc_ProcessCaptureRawAudio::saturation happened.\n");
    }
  } else {
    s.satCount = 0;
    if (saturationWarning != nullptr) *saturationWarning = 0;
  }

  int16_t interleaved[2 * kMaxBandLength];
  int16_t work[2 * kMaxBandLength];
  const int count = bandLength * inst->channels;
  const int16_t* band0 = Band0(inst, bands, bandLength, interleaved);
  if (dcRemove > 0) {
    rmdc_proc(&inst->dc, band0, count, work);
    band0 = work;
  }
  // Frames with a peak below 20 are left out, so muted input does not drag the noise estimate
  // down.
  if (s.holdFrames == 0 && peak >= 20) {
    GetNoiseLevel_proc(&inst->noiseFloor, band0, count);
    const float floor = inst->noiseFloor.noise;
    s.captureNoise = Unset(s.captureNoise) ? floor : 0.2f * floor + 0.8f * s.captureNoise;
  }
  // pitchMs was measured on the output of the previous process call, so this counts speech one
  // frame late.
  if (s.pitchMs > kSpeechPitchMs) s.speechMs += 10;
  if (inst->adaptiveMode == PelmorAgcModeMainSpeakerAggressive) {
    // A probability between 0.35 and 0.85 counts for neither side.
    if (s.voiceProb >= 0.85f) s.voiceMs += 10;
    if (s.voiceProb < 0.35f) s.babbleMs += 10;
  } else if (s.pitchMs <= kBabblePitchMs) {
    s.babbleMs += 10;
  }
  return 0;
}

int Pelmor_Agc_AnalyzeCaptureAudio(AgcInstance* inst, int16_t* const* bands, int numBands,
                                   int bandLength, int noiseSuppressed) {
  constexpr char kCall[] = "Pelmor_Agc_AnalyzeCaptureAudio";
  if (CheckFrame(inst, numBands, bandLength, kCall, "pelmor agc handle is null.\n") != 0) return -1;
  AgcStrategy& s = inst->s;
  if (noiseSuppressed != s.noiseSuppressed) {
    // Turning noise suppression on or off shifts the measured levels, so the updates that depend
    // on them pause for 200 frames, or 2 s.
    s.holdFrames = kHoldAfterNsChange;
    s.noiseSuppressed = noiseSuppressed;
  }
  int16_t interleaved[2 * kMaxBandLength];
  const float raw = MeterLevel(&inst->rawMeter, Band0(inst, bands, bandLength, interleaved),
                               bandLength * inst->channels);
  // Only read here: the processed meter is fed in Pelmor_Agc_ProcessCaptureAudio, after
  // compression, so this is the level of the previous processed frame.
  const float proc = inst->procMeter.level;

  bool window_closed = false;
  // The window closes once 330 ms of speech have been counted, however long that took. If it took
  // 1000 ms the ratio is 0.33, which gives reliability 3 and passes the 0.3 limit but not the 0.45
  // one.
  if (s.speechMs >= inst->speechWindowMs) {
    window_closed = true;
    s.speechRatio = static_cast<float>(s.speechMs) / (static_cast<float>(s.windowMs) + 1e-5f);
    const float r = s.speechRatio;
    s.speechReliable = r > 0.7f ? 5 : r > 0.5f ? 4 : r > 0.3f ? 3 : r > 0.1f ? 2 : r > 0.f ? 1 : 0;
    if (r > 0.45f) {
      s.levelCounter += 1;
      FollowSpeech(inst, raw, proc);
    }
    if (r >= inst->speechWindowRatio) {
      const float d = std::fabs(raw - s.speechPeakLevel);
      // w weighs the old peak, so a large jump is followed faster: from -20 to -32 the distance is
      // 12, w is 0.2 and the new peak is -29.6.
      const float w = d >= 10.f ? 0.2f : d >= 7.f ? 0.35f : d >= 4.f ? 0.5f : 0.8f;
      s.speechPeakLevel = Unset(s.speechPeakLevel) ? raw : w * s.speechPeakLevel + (1.f - w) * raw;
      // A NaN would survive every later smoothing step. The peak is cleared, and the next process
      // call resets the meters through Reinitialise.
      if (std::isnan(raw) || std::isnan(s.speechPeakLevel)) {
        s.speechPeakLevel = kNoLevel;
        s.reinitRequest = 1;
      }
    }
    s.speechMs = 0;
    s.windowMs = 0;
  } else if (s.windowMs > inst->speechWindowMaxMs) {
    // Too little speech for too long: the rating drops to 0, but the counts go on, so the window
    // can still close later with a low ratio.
    s.speechReliable = 0;
    s.speechRatio = 0.f;
  }

  // Reliable speech or a running hold keeps this window open. babbleMs goes on counting meanwhile,
  // so it may hold more than 450 ms when the window closes.
  if (s.babbleMs >= kBabbleWindowMs && s.speechReliable <= 2 && s.holdFrames == 0) {
    float* r = s.babbleRatios;
    r[3] = r[2];
    r[2] = r[1];
    r[1] = r[0];
    // The newest ratio enters at index 0. Babble is accepted only if four windows in a row are
    // high, with the strictest limit on the newest.
    r[0] = static_cast<float>(s.babbleMs) / (static_cast<float>(s.babbleWindowMs) + 1e-5f);
    const bool babble = inst->adaptiveMode == PelmorAgcModeMainSpeakerAggressive
                            ? r[3] > 0.8f && r[2] > 0.85f && r[1] > 0.85f && r[0] > 0.9f
                            : r[3] > 0.6f && r[2] > 0.65f && r[1] > 0.65f && r[0] > 0.7f;
    if (babble) {
      s.babbleRaw = 0.2f * proc + 0.8f * s.babbleRaw;
      // The count returns to 0 when the array is full, which keeps the index in range; only a full
      // set updates the babble level and class.
      s.babbleHistory[s.babbleCount++] = s.babbleRaw;
      if (s.babbleCount == kAgcBabbleHistory) {
        float mean = 0.f;
        for (float v : s.babbleHistory) mean += v / kAgcBabbleHistory;
        Follow(&s.babbleLevel, mean, 0.2f);
        const float b = s.babbleLevel;
        s.babbleClass = b > -20.f ? 4 : b > -26.f ? 3 : b > -32.f ? 2 : b > -40.f ? 1 : 0;
        s.babbleCount = 0;
      }
    }
    s.babbleMs = 0;
    s.babbleWindowMs = 0;
  } else if (s.babbleWindowMs > inst->speechWindowMaxMs) {
    std::fill(s.babbleRatios, s.babbleRatios + 4, 0.f);
  }

  if (inst->adaptiveMode == PelmorAgcModeMainSpeakerAggressive) {
    // The same scheme driven by the voice probability, and only in the aggressive mode.
    // UpdateMainSpeakerGain reads the ratio, so it has to be settled before that call.
    if (s.voiceMs >= kBabbleWindowMs && s.holdFrames == 0) {
      s.voiceRatio = static_cast<float>(s.voiceMs) / (static_cast<float>(s.voiceWindowMs) + 1e-5f);
      if (s.voiceRatio >= 0.85f) FollowSpeech(inst, raw, proc);
      s.voiceMs = 0;
      s.voiceWindowMs = 0;
    } else if (s.voiceWindowMs > inst->speechWindowMaxMs) {
      s.voiceRatio = 0.f;
    }
  }

  if (window_closed && s.speechRatio >= 0.5f && s.holdFrames == 0 &&
      (inst->adaptiveMode == 4 || inst->adaptiveMode == 5)) {
    // Runs ahead of SteerGain, which caps its target with the limit updated here.
    UpdateMainSpeakerGain(inst);
  }
  if (window_closed && s.speechRatio >= inst->speechWindowRatio && s.holdFrames == 0) {
    if (SteerGain(inst) != 0) return -1;
  }
  // 800 frames are 8 s. frameCount advances in the process call, so the noise limit acts once per
  // period when the calls alternate.
  if (s.frameCount % 800 == 0 && LimitNoise(inst) != 0) return -1;
  return 0;
}

namespace {

void Reinitialise(AgcInstance* inst) {
  AgcStrategy& s = inst->s;
  noisefloor_reset(&inst->noiseFloor);
  envelope_reset(&inst->rawMeter);
  envelope_reset(&inst->procMeter);
  // Also clears reinitRequest, without which this reset would repeat on every frame, and
  // calibrated, so the host levels are set up again.
  Pelmor_Agc_Set_Config(inst, inst->stored);
  std::fill(s.babbleRatios, s.babbleRatios + 4, 0.f);
  std::fill(s.babbleHistory, s.babbleHistory + kAgcBabbleHistory, 0.f);
  s.babbleCount = 0;
  s.voiceMs = s.voiceWindowMs = 0;
  s.voiceRatio = 0.f;
  s.rawSpeechLevel = s.procSpeechLevel = s.speechPeakLevel = kNoLevel;
  s.noisyLevel = s.noisyProcLevel = s.captureNoise = s.outputNoise = kNoLevel;
  s.babbleRaw = s.babbleLevel = kNoLevel;
  s.mainSpeakerFound = 0;
  s.calibrated = 0;
  s.levelCounter = 1;
  s.levelInterval = 8;
  s.fastSteps = 4;
  // Comes after the levels are cleared: for 1 s the meters can settle before new noise and speech
  // decisions use them.
  s.holdFrames = kHoldAfterReinit;
  APM_LOG(":Pelmor_Agc_ProcessCaptureAudio::reinit pelmor agc.\n");
}

// Proposes the host's microphone and boost levels (steps run when the level counter says so
// or while a saturation hold lasts).
void UpdateMicLevel(AgcInstance* inst, int16_t g, int16_t* out, int16_t in_boost,
                    int16_t* out_boost) {
  AgcStrategy& s = inst->s;
  const AgcConfig& cfg = inst->current;
  // satHold starts at 200 and drops by one per call, so the multiples of 100 give two steps down.
  // With a step of 16, a level of 100 is first lowered to 84.
  if (s.satHold > 0) {
    if (g - s.micStep < kLowestMicLevel + 1) {
      *out = kLowestMicLevel;
      if (++s.lowCount >= 6) s.lowFlag = 1;
    } else if (s.satHold % 100 == 0) {
      *out = static_cast<int16_t>(g - s.micStep);
    }
    s.satHold -= 1;
  } else {
    // Speech quieter than -16 dB raises the microphone if the noise is low, and speech above -8 dB
    // lowers it; between the two it stays. Unset levels pass this test too, but the process call
    // drops such a raise during the hold time while no main speaker is found.
    if (s.speechPeakLevel < -16.f && s.captureNoise < -41.f) {
      if (g + s.micStep < inst->maxLevel) {
        *out = static_cast<int16_t>(g + s.micStep);
        s.lowCount = 0;
      } else {
        *out = inst->maxLevel;
        s.highCount += 1;
      }
    }
    if (s.speechPeakLevel > -8.f) {
      if (g - s.micStep < kLowestMicLevel + 1) {
        *out = kLowestMicLevel;
        s.lowCount += 1;
      } else {
        *out = static_cast<int16_t>(g - s.micStep);
        s.highCount = 0;
      }
    }
    if (cfg.boostIsAvailable == 1) {
      // A boost step of 3 dB is traded for 25 microphone units, so 10 dB makes 83. After a boost
      // change the microphone is moved the opposite way to soften the jump in level.
      const int steps25 = static_cast<int>(cfg.boostLevelStep / 3.0 * 25);
      // The microphone must have reached its low end six times, and the lower boost must still lie
      // within the device's range.
      if (s.lowCount >= 6 && (s.negMaxGainSmooth > -5.f || s.lowFlag) &&
          in_boost - cfg.boostLevelStep >= cfg.minBoostLevel) {
        *out_boost = static_cast<int16_t>(in_boost - cfg.boostLevelStep);
        *out = static_cast<int16_t>(std::min<int>(inst->maxLevel, steps25 + 25));
        s.micStep = 16;
        s.levelInterval = 4;
        s.fastSteps = 4;
        s.lowCount = 0;
        s.lowFlag = 0;
        s.boostAdjustCounter += 1;
        APM_LOG(
            ":pelmor agc boost gain had been adjusted more lower, outMicBoostLevel = %d, "
            "outMicLevel = %d, boostAdjustCounter = %d\n",
            *out_boost, *out, s.boostAdjustCounter);
      }
      if (s.highCount >= 6 && s.negMaxGainSmooth < -23.f &&
          in_boost + cfg.boostLevelStep <= cfg.maxBoostLevel) {
        *out_boost = static_cast<int16_t>(in_boost + cfg.boostLevelStep);
        *out = static_cast<int16_t>(std::max(25, inst->maxLevel - steps25));
        s.micStep = 16;
        s.levelInterval = 4;
        s.fastSteps = 4;
        s.highCount = 0;
        s.boostAdjustCounter += 1;
        APM_LOG(
            ":pelmor agc boost gain had been adjusted more higher, outMicBoostLevel = %d, "
            "outMicLevel = %d, boostAdjustCounter = %d\n",
            *out_boost, *out, s.boostAdjustCounter);
      }
    }
  }
  // Overrides a step chosen above. Starting from at least 34 leaves 26 or more, still above
  // kLowestMicLevel.
  if (s.captureNoise > -35.f && s.mainSpeakerFound && g >= 34) {
    *out = static_cast<int16_t>(g - 8);
    s.noiseLimitCount += 1;
    APM_LOG("::capture noise was limited, outMicLevel --, %d, %0.2f\n", *out, s.captureNoise);
  }
  // A limited number of moves use the large step. After that, or as soon as a pass leaves the
  // microphone where it is, steps of 8 at every eighth count take over.
  if (s.fastSteps > 0 && *out != g) {
    s.fastSteps -= 1;
  } else {
    s.micStep = 8;
    s.levelInterval = 8;
  }
  s.levelCounter += 1;
}

// Once, in agcMode 1: the levels remembered by the host from an earlier run.
int Calibrate(AgcInstance* inst, int16_t* out, int16_t in_boost, int16_t* out_boost) {
  AgcStrategy& s = inst->s;
  const AgcConfig& st = inst->stored;
  // Values below 1 mean that the host has no history, and the present level or gain stands in.
  const int16_t history_mic = st.historyMicLevel < 1 ? inst->curMicLevel : st.historyMicLevel;
  const int16_t history_gain =
      st.historyDigitalGain < 1 ? inst->compressionGaindB : st.historyDigitalGain;
  int gain = inst->compressionGaindB;
  if (inst->current.boostIsAvailable && inst->current.boostLevelStep > 0) {
    const AgcConfig& c = inst->current;
    // Remembered microphone and gain values fit only the boost they were learned with. If the
    // boost has changed, they are ignored and a middle boost is proposed instead.
    if (st.historyBoostLevel != in_boost) {
      // About two thirds of the maximum in whole steps, but at least one: a maximum of 30 with
      // steps of 10 gives 2.01, so 2 steps and a boost of 20.
      const int steps = std::max(1, static_cast<int>(c.maxBoostLevel * 0.67 / c.boostLevelStep));
      *out_boost = static_cast<int16_t>(std::min<int>(steps * c.boostLevelStep, c.maxBoostLevel));
      s.boostAdjustCounter = 1;
      APM_LOG(
          ":windows boost level was inited:inMicBoostLevel = %d, outMicBoostLevel = %d, "
          "boostLevelStep = %d, maxBoostLevel = %d\n",
          in_boost, *out_boost, c.boostLevelStep, c.maxBoostLevel);
    } else {
      *out = history_mic;
      gain = history_gain;
      APM_LOG(
          ":boost is availabled, history mic level: %d, histoy boost level: %d, histoy "
          "digital gain: %d\n",
          st.historyMicLevel, st.historyBoostLevel, st.historyDigitalGain);
    }
  } else if (!(in_boost != 0 && st.historyBoostLevel != in_boost)) {
    *out = history_mic;
    gain = history_gain;
    APM_LOG(
        ":boost is disabled, history mic level: %d, histoy boost level: %d, histoy digital "
        "gain: %d\n",
        st.historyMicLevel, st.historyBoostLevel, st.historyDigitalGain);
  }
  // Applies to whatever level stands by now, remembered or not: 240 becomes 225 and 40 becomes 80,
  // which leaves room to adapt in both directions.
  const int16_t mic = static_cast<int16_t>(std::min(225, std::max(80, static_cast<int>(*out))));
  if (mic != *out)
    APM_LOG(":do calibration for miclevel, the history miclevel is %d, changed to %d\n", *out, mic);
  *out = mic;
  const int limited = std::min(20, std::max(4, gain));
  if (limited != gain)
    APM_LOG(":do calibration for digitalgain, the history digitalgain is %ddB, changed to %ddB\n",
            gain, limited);
  inst->current.compressionGaindB = static_cast<int16_t>(limited);
  if (Pelmor_Agc_Update_Config(inst, inst->current) != 0) {
    APM_LOG(":Pelmor_Agc_ProcessCaptureAudio::pelmor agc update config failed.\n");
    return -1;
  }
  // Set only after the update succeeded, so a failure is tried again on the next frame.
  s.calibrated = 1;
  return 0;
}

// Band 0 of channel 0 (the mean of both channels for stereo) at 16 kHz for the analysers; the
// 8 kHz band is interpolated, since they take 160 samples.
void AnalysisSignal(const AgcInstance* inst, int16_t* const* bands, int16_t* out) {
  const int n = inst->bandLength;
  int16_t mono[kMaxBandLength];
  for (int i = 0; i < n; ++i)
    mono[i] =
        inst->channels == 2 ? static_cast<int16_t>((bands[0][i] + bands[3][i]) >> 1) : bands[0][i];
  if (n == kMaxBandLength) {
    std::memcpy(out, mono, sizeof(mono));
    return;
  }
  for (int i = 0; i < n; ++i) {
    // The last sample has no successor in this frame and is repeated.
    const int next = i + 1 < n ? mono[i + 1] : mono[i];
    out[2 * i] = mono[i];
    out[2 * i + 1] = static_cast<int16_t>((mono[i] + next) >> 1);
  }
}

}  // namespace

int Pelmor_Agc_ProcessCaptureAudio(AgcInstance* inst, int16_t* const* inBands,
                                   int16_t* const* outBands, int numBands, int bandLength,
                                   int16_t inMicLevel, int16_t* outMicLevel,
                                   int16_t inMicBoostLevel, int16_t* outMicBoostLevel,
                                   int /*echoActive*/, int musicDetected) {
  constexpr char kCall[] = "Pelmor_Agc_ProcessCaptureAudio";
  if (CheckFrame(inst, numBands, bandLength, kCall, "pelmor agc handle is null.\n") != 0) return -1;
  AgcStrategy& s = inst->s;
  // Must run before the frame is used, because it replaces gains and levels that the steps below
  // read.
  if (s.reinitRequest) Reinitialise(inst);

  if (musicDetected >= 1 && !s.musicActive)
    s.musicCount += 1;
  else
    s.musicCount = 0;
  // Takes 200 music frames in a row, 2 s; one frame without music restarts the count. Once active
  // the strategy stays on until ResetStrategy runs in Pelmor_Agc_Init.
  if (s.musicCount == kMusicFrames) {
    s.musicActive = 1;
    APM_LOG(":Pelmor_Agc_ProcessCaptureAudio::agc music strategy is activated.\n");
  }

  int16_t out = inMicLevel;
  int16_t out_boost = inMicBoostLevel;
  inst->curMicLevel = inMicLevel;
  inst->inMicBoostLevel = inMicBoostLevel;
  s.windowMs += 10;
  s.babbleWindowMs += 10;
  s.voiceWindowMs += 10;

  if (s.pitchMs > kSpeechPitchMs) {
    s.voicedFrames += 1;
    // Estimates the peak under the gain for very quiet input, curve entry 30. This has to read
    // inBands before the compressor runs, since both band sets may share the same memory.
    const int64_t e = static_cast<int64_t>(maxabs_s16(inBands[0], bandLength)) *
                      inst->compressor[0].gainCurve[30] / 65536;
    if (static_cast<float>(e) / inst->targetAmplitude > 1.5f) {
      s.overloadFrames += 1;
      // The share of pitched frames whose estimated peak exceeds the target amplitude by more than
      // half. It is reported to the host through the status.
      s.olp = static_cast<float>(s.overloadFrames) / static_cast<float>(s.voicedFrames);
    }
  }

  for (int c = 0; c < inst->channels; ++c) {
    if (agcdigital_proc(&inst->compressor[c], inBands + 3 * c, numBands, outBands + 3 * c,
                        inst->sampleRate) != 0)
      return -1;
  }

  int16_t analysis[kMaxBandLength];
  // The analysers and the meter below see the compressor output before the post-scale, so their
  // levels refer to the 1 dBFS target of the adaptive modes.
  AnalysisSignal(inst, outBands, analysis);
  s.frameCount += 1;
  pitchtrack_proc(analysis, &s.pitchMs, &inst->pitch);
  if (inst->adaptiveMode == PelmorAgcModeMainSpeakerAggressive) {
    MusicDetOutput voice;
    musicdet_proc(&inst->classifier, analysis, kMaxBandLength, kMaxBandLength, 16000, &voice);
    s.voiceProb = voice.prob;
  }

  int16_t interleaved[2 * kMaxBandLength];
  const float proc = MeterLevel(&inst->procMeter, Band0(inst, outBands, bandLength, interleaved),
                                bandLength * inst->channels);
  if (s.holdFrames == 0) {
    Follow(&s.noisyLevel, inst->rawMeter.level, 0.2f);
    Follow(&s.noisyProcLevel, proc, 0.2f);
    // Predicts the noise after gain, taking 20 dB off when suppression is on: -45 dB captured with
    // 15 dB of gain becomes -50.
    s.outputNoise = s.captureNoise + inst->compressionGaindB - (s.noiseSuppressed ? 20.f : 0.f);
  }

  if (!inst->limiterOnly && !inst->fixedGainOnly) {
    for (int c = 0; c < inst->channels; ++c) {
      for (int b = 0; b < numBands; ++b) {
        int16_t* band = outBands[3 * c + b];
        // alph lies between 0 and 1, so the product cannot leave the int16_t range.
        for (int i = 0; i < bandLength; ++i)
          band[i] = static_cast<int16_t>(static_cast<float>(band[i]) * inst->alph);
      }
    }
  }

  const int16_t g = inMicLevel;
  // During a saturation hold this runs on every frame, which is what counts satHold down.
  if (s.levelCounter % s.levelInterval == 0 || s.satHold > 0)
    UpdateMicLevel(inst, g, &out, inMicBoostLevel, &out_boost);
  // Every 10 s, for noise without a main speaker; UpdateMicLevel handles the case where one was
  // found.
  if (s.frameCount % 1000 == 0 && inst->agcMode == 1 && s.captureNoise > -38.f &&
      !s.mainSpeakerFound && g >= 34) {
    out = static_cast<int16_t>(g - 8);
    s.noiseLimitCount += 1;
    APM_LOG(":capture noise was limited, outMicLevel --, %d, %d, %0.2f\n", out, s.mainSpeakerFound,
            s.captureNoise);
  }
  // Only agcMode 1 moves the microphone, and not upwards in the hold time before a main
  // speaker is found.
  if ((!s.mainSpeakerFound && out > g && s.holdFrames > 0) || inst->agcMode != 1) out = g;
  // Placed after the restriction above, so that remembered levels still reach the host during the
  // hold time.
  if (inst->agcMode == 1 && !s.calibrated &&
      Calibrate(inst, &out, inMicBoostLevel, &out_boost) != 0)
    return -1;
  // Music freezes microphone and boost, overriding even a calibration made in this frame.
  // SteerGain freezes the digital gain with a step of 0.
  if (s.musicActive && inst->agcMode == 1) {
    out = g;
    out_boost = inMicBoostLevel;
  }

  if (s.holdFrames > 0) s.holdFrames -= 1;
  if (inst->agcMode == 1) {
    AgcConfig& cur = inst->current;
    // History starts at count 20, when the levels have had time to settle, and is averaged from
    // then on: an old 90 and a new 100 give 92. The boost is copied, because an average could fall
    // between two device steps.
    if (s.levelCounter == 20) {
      cur.historyBoostLevel = out_boost;
      cur.historyMicLevel = out;
      cur.historyDigitalGain = inst->compressionGaindB;
    } else if (s.levelCounter > 20) {
      cur.historyBoostLevel = out_boost;
      cur.historyMicLevel = static_cast<int16_t>(0.2 * out + 0.8 * cur.historyMicLevel);
      cur.historyDigitalGain =
          static_cast<int16_t>(0.2 * inst->compressionGaindB + 0.8 * cur.historyDigitalGain);
    }
  }
  if (outMicLevel != nullptr) *outMicLevel = out;
  if (outMicBoostLevel != nullptr) *outMicBoostLevel = out_boost;
  // A speech ratio is valid only in the frame whose analysis closed the window.
  s.speechRatio = 0.f;
  return 0;
}

int Pelmor_Agc_GetStatus(AgcInstance* inst, AgcStatus* st) {
  if (inst == nullptr) {
    APM_LOG(":Pelmor_Agc_GetStatus::pelmor agc handle is null.\n");
    return -1;
  }
  const AgcStrategy& s = inst->s;
  st->curMicLevel = inst->curMicLevel;
  st->targetLevel = inst->targetLevelDbfs;
  // Removes the post-scale to report the net gain, but not less than 0.
  st->comGain = static_cast<int16_t>(std::max(0.f, inst->compressionGaindB - inst->offset));
  st->reservedLevel = kNoLevel;
  st->rawDataLeveldB = s.rawSpeechLevel;
  st->procdDataLeveldB = s.procSpeechLevel - inst->offset;
  st->rawNoisyLeveldB = s.noisyLevel;
  st->procdNoisyLeveldB = s.noisyProcLevel - inst->offset;
  st->noisyDataLeveldB = s.captureNoise;
  st->outputNoiseLeveldB = s.outputNoise - inst->offset;
  st->babbleLeveldB = s.babbleLevel - inst->offset;
  // Levels taken during the hold time are not settled, so the host gets the no-level marker unless
  // a main speaker is already known.
  if (s.holdFrames > 0 && !s.mainSpeakerFound) {
    st->rawDataLeveldB = st->procdDataLeveldB = st->rawNoisyLeveldB = st->procdNoisyLeveldB =
        st->noisyDataLeveldB = st->outputNoiseLeveldB = st->babbleLeveldB = kNoLevel;
  }
  st->mainSpeakerMaxGaindB = inst->mainSpeakerMaxGaindB;
  st->speechReliable = s.speechReliable;
  st->babbleClass = s.babbleClass;
  st->saturationCount = s.saturationCount;
  st->musicActive = static_cast<int16_t>(s.musicActive);
  st->boostIsAvailable = inst->current.boostIsAvailable;
  st->inMicBoostLevel = inst->inMicBoostLevel;
  st->minBoostLevel = inst->current.minBoostLevel;
  st->maxBoostLevel = inst->current.maxBoostLevel;
  st->boostLevelStep = inst->current.boostLevelStep;
  st->boostAdjustCounter = s.boostAdjustCounter;
  // From count 21 on, current holds the learned history; before that, the host gets back the
  // values it configured.
  const AgcConfig& tracked = s.levelCounter >= 21 ? inst->current : inst->stored;
  st->boostLevel = tracked.historyBoostLevel;
  st->micLevel = tracked.historyMicLevel;
  st->digitalGain = tracked.historyDigitalGain;
  st->olp = s.olp;
  return 0;
}

int Pelmor_Agc_Destory(AgcInstance* inst) {
  if (inst == nullptr) return 0;
  // The classifier lives inside the instance, so its resources must be released before the memory
  // goes.
  musicdet_free(&inst->classifier);
  APM_LOG(":Pelmor_Agc_Destory.\n");
  std::free(inst);
  return 0;
}

// The test for null covers the whole condition, so a missing handle reports 0, no music.
int ns_music_flag(const NsInstance* ns) { return ns != nullptr && ns->music_now ? 1 : 0; }

}  // namespace pelmor_apm
