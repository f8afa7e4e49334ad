/*
 * Turns captured 10 ms blocks into mixer frames. ReadFrame stores a block in raw_, and
 * ProcessFrame passes it through the processing module, then through the effect chain if a preset
 * asks for it, and finally through the volume ramp. A read must therefore come before each
 * processing step, and raw_ is reused as the effect chain's input once the module is done with it.
 * The constructor sets up the processing module, while the effect chain is created by the first
 * preset setter that needs it. TakeFrameCaptureUs corrects the capture time for what the module
 * holds back.
 */
#include "plugins/audio_capture_source.h"

#include <algorithm>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/sound_effect_interface.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"
#include "logging/log_printf.h"

namespace audio_process {
namespace {

constexpr char kTag[] = "audio_mixer";
constexpr char kEffectTag[] = "AudioCaptureSource";
constexpr char kFile[] = "audio_capture_source";

// Processing-module parameter ids.
constexpr int kApmNsOn = 201;
constexpr int kApmNsMode = 202;
constexpr int kApmAgcOn = 301;
constexpr int kApmAgcMode = 302;
constexpr int kApmAgcTargetLevel = 303;
constexpr int kApmAgcCompressionGain = 304;
constexpr int kApmAgcLimiter = 305;
constexpr int kApmAgcAdaptiveMode = 306;
constexpr int64_t kNoiseSuppressionDelayUs = 22000;

// The module's text is passed as an argument to "%s" and not as the format, so a percent sign in
// it is printed literally.
void ApmLogLine(const char* line, int) {
  LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__, "%s", line);
}

}  // namespace

// The base class is constructed first, so sample_rate_ and channels_ already hold their values
// when SetUpApm reads them.
AudioCaptureSource::AudioCaptureSource(int32_t type, int32_t ssrc, int32_t sample_rate,
                                       int32_t channels, int32_t scene, int32_t length_factor)
    : DefaultAudioSource(type, ssrc, sample_rate, channels, length_factor), scene_(scene) {
  SetUpApm();
}

AudioCaptureSource::~AudioCaptureSource() {
  if (apm_) pelmor_apm::PelmorAP_Destroy(apm_);
  if (effect_ready_) SoundEffect_Destroy(effect_);
  effect_ = nullptr;
  effect_ready_ = false;
}

void AudioCaptureSource::SetUpApm() {
  using namespace pelmor_apm;
  LogPrintf(rtc::kLogInfo, kTag, kFile, __LINE__, "apm version %s", PelmorAP_GetVersion());
  apm_ = PelmorAP_Create(0, 1, 1, 0);
  if (!apm_) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, __LINE__, "apm create failed!");
    return;
  }
  PelmorAP_SetLogCallback(&ApmLogLine);
  const int ret = PelmorAP_Init(apm_, channels_, 0, sample_rate_, sample_rate_, sample_rate_);
  if (ret != 0) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, __LINE__, "apm init failed %d", ret);
    // Resetting the pointer keeps the destructor from destroying the module a second time.
    // apm_ready_ stays false, so blocks are copied through unchanged.
    PelmorAP_Destroy(apm_);
    apm_ = nullptr;
    return;
  }
  // On/off settings are passed as one byte and the others as 32-bit integers, each by address.
  const uint8_t on = 1;
  const int32_t agc_mode = 2, target = 1, gain = 9, adaptive = 5;
  PelmorAP_SetConfig(apm_, kApmAgcOn, &on);
  PelmorAP_SetConfig(apm_, kApmAgcMode, &agc_mode);
  PelmorAP_SetConfig(apm_, kApmAgcTargetLevel, &target);
  PelmorAP_SetConfig(apm_, kApmAgcCompressionGain, &gain);
  PelmorAP_SetConfig(apm_, kApmAgcLimiter, &on);
  PelmorAP_SetConfig(apm_, kApmAgcAdaptiveMode, &adaptive);
  apm_ready_ = true;
  // This has to follow apm_ready_ = true, because SetDenoise returns early without it. Scene 1
  // starts with noise suppression on, any other scene with it off.
  SetDenoise(scene_ == 1);
}

// denoise_ also feeds ProcessingDelayUs, so switching it changes the capture times reported from
// then on. Without a ready module the request is dropped and denoise_ keeps its value.
void AudioCaptureSource::SetDenoise(bool on) {
  if (!apm_ready_) return;
  denoise_ = on;
  LogPrintf(rtc::kLogInfo, kTag, kFile, __LINE__, "apm denoise %d", on ? 1 : 0);
  const uint8_t flag = on ? 1 : 0;
  pelmor_apm::PelmorAP_SetConfig(apm_, kApmNsOn, &flag);
  if (on) {
    const int32_t mode = 2;
    pelmor_apm::PelmorAP_SetConfig(apm_, kApmNsMode, &mode);
  }
}

// Creates the chain once and keeps it until the destructor. A failed creation leaves effect_ null,
// so the next setter call tries again.
bool AudioCaptureSource::EnsureEffectChain() {
  LogPrintf(rtc::kLogWarning, kEffectTag, kFile, __LINE__, "init aem,  sampleRate %d channel %d",
            sample_rate_, channels_);
  if (!effect_) {
    effect_ = SoundEffect_Create(sample_rate_, channels_);
    if (!effect_) {
      LogPrintf(rtc::kLogWarning, kEffectTag, kFile, __LINE__, "aem create failed!");
      return false;
    }
    effect_ready_ = true;
  }
  return true;
}

int32_t AudioCaptureSource::SetVoiceChangerPreMode(int32_t mode) {
  if (!EnsureEffectChain()) return -1;
  // ProcessFrame checks the stored mode for each block. Mode 0 takes the voice changer out of that
  // decision but leaves the chain in existence for later use.
  voice_changer_mode_ = mode;
  return SoundEffect_SetVoiceChangerPreMode(effect_, mode);
}

int32_t AudioCaptureSource::SetVoiceReverbPreMode(int32_t mode) {
  if (!EnsureEffectChain()) return -1;
  reverb_mode_ = mode;
  return SoundEffect_SetReverbPreMode(effect_, mode);
}

int32_t AudioCaptureSource::SetBeautifyPreMode(int32_t mode) {
  if (!EnsureEffectChain()) return -1;
  return SoundEffect_SetBeautifyPreMode(effect_, mode);
}

void AudioCaptureSource::ReadFrame(rtcore::PcmFrame*) { ReadBlock(raw_); }

int64_t AudioCaptureSource::TakeFrameCaptureUs() {
  const int64_t t = DefaultAudioSource::TakeFrameCaptureUs();
  // The marker for a missing time must pass through unshifted, or callers comparing against it
  // would take it for a real time. Without a working module nothing is held back.
  if (t == kNoCaptureTime || !apm_ready_) return t;
  return t - ProcessingDelayUs();
}

int64_t AudioCaptureSource::ProcessingDelayUs() const {
  // Samples the module's band split and synthesis (with its resampling to the band rates, and
  // the 20 ms framing at 22050 Hz) hold back at each working rate; the noise suppressor's
  // overlapping analysis adds 22 ms at any rate. Measured through the module.
  int64_t samples = 0;
  switch (sample_rate_) {
    case 22050:
      samples = 448;
      break;
    case 24000:
      samples = 11;
      break;
    case 32000:
      samples = 4;
      break;
    case 44100:
      samples = 48;
      break;
    case 48000:
      samples = 47;
      break;
    default:
      break;
  }
  // The product is formed in 64 bits before dividing, to keep microsecond precision. At 22050 Hz,
  // 448 samples give 20317 us, or 42317 us with noise suppression; at 16000 Hz the default case
  // gives 0 or 22000 us.
  return samples * 1000000 / sample_rate_ + (denoise_ ? kNoiseSuppressionDelayUs : 0);
}

void AudioCaptureSource::ProcessFrame(rtcore::PcmFrame* frame) {
  const int n = samples_10ms_;
  frame->samples_per_channel_ = static_cast<size_t>(samples_per_channel_10ms_);
  frame->num_channels_ = static_cast<size_t>(channels_);
  frame->sample_rate_hz_ = sample_rate_;
  int16_t* data = frame->mutable_data();
  if (apm_ready_) {
    int out_count = 0;
    const int ret = pelmor_apm::PelmorAP_ProcessCaptureAudio(apm_, raw_, n, data, &out_count);
    // A short block counts as a failure even with a zero result. The whole block is then restored
    // from raw_, so no partly written output reaches the mixer.
    if (ret != 0 || out_count != n) {
      LogPrintf(rtc::kLogWarning, kTag, kFile, __LINE__, "apm process error, %d, outlen %d", ret,
                out_count);
      std::memcpy(data, raw_, sizeof(int16_t) * static_cast<size_t>(n));
    }
  } else {
    std::memcpy(data, raw_, sizeof(int16_t) * static_cast<size_t>(n));
  }
  if (effect_ready_ && (voice_changer_mode_ != 0 || reverb_mode_ != 0)) {
    // The chain reads from one buffer and writes to another, so the module's output moves to raw_
    // first. The unprocessed capture is lost at this point.
    std::memcpy(raw_, data, sizeof(int16_t) * static_cast<size_t>(n));
    int out_count = 0;
    const int ret = SoundEffect_Process(effect_, raw_, n, data, &out_count);
    if (ret != 0) {
      LogPrintf(rtc::kLogWarning, kTag, kFile, __LINE__, "aem process error, %d, outlen %d", ret,
                out_count);
    }
  }
  ApplyVolumeRamp(frame);
}

}  // namespace audio_process
