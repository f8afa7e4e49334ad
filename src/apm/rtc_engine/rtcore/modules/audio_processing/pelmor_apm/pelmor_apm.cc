/*
 * Creates, initialises, configures and destroys the handle of the audio processing chain, with its
 * echo cancellers, noise suppressors, gain control and howling detectors. Settings are kept in the
 * handle and pushed to the modules by the Apply functions, so a module created or initialised
 * later takes the values stored by then. PelmorAP_Create allocates a first set of modules, and
 * PelmorAP_Init then fixes the rates, frame sizes and channel counts and initialises what is
 * switched on. PelmorAP_SetConfig changes one setting, or a whole record of them, through an
 * untyped pointer. The per-channel loops depend on MicNum, and the modules on SampleRate, both
 * settled by PelmorAP_Init.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/howling.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm_handle.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"
#include "platform/system/paths.h"

namespace pelmor_apm {
namespace {

constexpr char kVersion[] = "2.0.20221024f57136c";
constexpr int kHowlingDelayMinMs = 120;
// Detectors get the processing rate capped at this value: 48000 or 32000 Hz becomes 16000, while
// 8000 stays 8000.
constexpr int kHowlingMaxRate = 16000;
// Target 1 dBFS, compression gain 9 dB, limiter on, adaptive mode 5, boost levels 0 with no
// boost available, no history.
constexpr AgcConfig kDefaultAgcConfig = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};

// Indexed by ApmDump: the path built from entry i is the one ApmDumpWrite uses for file i, so the
// order must follow the enum.
const char* const kDumpNames[kDumpCount] = {"apm_near.pcm",      "apm_out.pcm",
                                            "apm_meta_info.pcm", "apm_aec_out.pcm",
                                            "apm_ans_out.pcm",   "apm_agc_digital_gain.pcm"};

// Values arrive through an untyped pointer of the id's width, not necessarily aligned.
template <typename T>
T Read(const void* value) {
  T v;
  std::memcpy(&v, value, sizeof(T));
  return v;
}

// Samples per channel in one frame at `rate`; 0 for a rate the chain does not take. 22050 Hz
// has no whole 10 ms frame and is only taken in 20 ms mode.
int FrameLength(int rate, bool twenty_ms) {
  // At 48000 Hz this gives 480 samples, or 960 in 20 ms mode. At 22050 Hz 10 ms would be 220.5
  // samples, so the 20 ms count of 441 is returned whatever the flag says.
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      return twenty_ms ? rate / 50 : rate / 100;
    case 22050:
      return 441;
    default:
      return 0;
  }
}

// With the switch off there is nothing to apply: missing instances are no failure then, or a
// record (id 501) that leaves the canceller off would always report an incomplete setup.
int ApplyAecSettings(PelmorAPHandle* h) {
  if (!h->AECon) return 0;
  // All slots are checked before the first one is configured, so a canceller missing on channel 1
  // leaves channel 0 untouched too.
  for (int c = 0; c < h->MicNum; ++c) {
    if (h->aec[c] == nullptr) return kPelmorApErrNull;
  }
  int r = 0;
  for (int c = 0; c < h->MicNum; ++c) {
    AecHandle* a = h->aec[c];
    // A refused setting skips the remaining ones of this channel, but the next channel is still
    // configured. The function returns the result of the last channel.
    if ((r = Aec_set_config(a, h->NlpMode, 0, 0, 1)) != 0) continue;
    if ((r = Aec_SetEnableSpeex(a, 1)) != 0) continue;
    if ((r = Aec_SetExtendedFilter(a, h->extended_filter)) != 0) continue;
    if ((r = Aec_SetDelayAgnostic(a, h->DelayAgnostic)) != 0) continue;
    if ((r = Aec_EnableAudioDump(a, h->aec_dump)) != 0) continue;
    if ((r = Aec_SetRefineFilter(a, h->refined_filter)) != 0) continue;
    r = IsHardAecUsed(a, h->hard_aec);
  }
  return r;
}

// Pushes the stored mode, policy value and frame mode to the suppressor of each microphone
// channel. While suppression is off this returns 0 and the values wait in the handle for the next
// switch-on, which comes through here again.
int ApplyNsSettings(PelmorAPHandle* h) {
  if (!h->ANSon) return 0;
  for (int c = 0; c < h->MicNum; ++c) {
    if (h->ns[c] == nullptr) return kPelmorApErrNull;
  }
  int r = 0;
  for (int c = 0; c < h->MicNum; ++c) {
    r = PelmorNs_set_policy(h->ns[c], h->AnsMode, h->ns_policy_value);
    // The frame mode is set only once the policy has been accepted.
    if (r == 0) PelmorNs_set_frame_mode(h->ns[c], h->ns_frame_mode);
  }
  return r;
}

// Hands over the whole stored record, not a single field, so one call brings the AGC in line with
// the handle. It does not look at AGCon: a switched-off AGC is kept configured as well.
int ApplyAgcConfig(PelmorAPHandle* h) {
  if (h->agc == nullptr) return kPelmorApErrNull;
  return Pelmor_Agc_Set_Config(h->agc, h->agc_config);
}

// Applies a changed AGC configuration. One an initialised AGC refuses is not kept: stored, it
// would make every later change of another of its fields fail too.
int ApplyAgcChange(PelmorAPHandle* h, const AgcConfig& previous) {
  // A refusal by an AGC that is not yet initialised leaves the new values stored, and
  // PelmorAP_Init applies them later. Only a refusal by an initialised one brings `previous` back,
  // which must therefore be copied before the field is written.
  const int r = ApplyAgcConfig(h);
  if (r != 0 && h->agc != nullptr && h->agc->initialised) h->agc_config = previous;
  return r;
}

// The microphone level range and the mode are handed over here and are not part of AgcConfig.
// Changing the minimum or maximum level through PelmorAP_SetConfig just stores it, while changing
// the mode calls this at once. Callers apply the AgcConfig again after a successful
// initialisation.
int InitAgc(PelmorAPHandle* h) {
  return Pelmor_Agc_Init(h->agc, h->SampleRate, h->MicNum, h->min_mic_level, h->max_mic_level,
                         h->AgcMode);
}

// Creates the missing cancellers of the microphone channels and initialises them, as well as
// those kept from a format initialised while they were off (they would run at its rate);
// the others are told to re-initialise when `reinit`. The last module result, 2 when one
// cannot be created.
int CreateCancellers(PelmorAPHandle* h, bool reinit) {
  int r = 0;
  for (int c = 0; c < h->MicNum; ++c) {
    if (h->aec[c] != nullptr && h->aec[c]->sampleRate == h->SampleRate) {
      if (reinit) r = Aec_SetReinit(h->aec[c], 1);
      continue;
    }
    // An existing canceller of another rate skips the creation and goes straight to Aec_Init
    // below. When creation fails, the cancellers of earlier channels stay in their slots and are
    // released by FreeModules.
    if (h->aec[c] == nullptr && (h->aec[c] = Aec_Create()) == nullptr) {
      APM_LOG("AEC creation fails.\n");
      return kPelmorApErrResampleOrAec;
    }
    r = Aec_Init(h->aec[c], h->SampleRate, h->NlpMode, 1);
  }
  return r;
}

// As CreateCancellers, without the re-initialisation request.
int CreateSuppressors(PelmorAPHandle* h) {
  int r = 0;
  for (int c = 0; c < h->MicNum; ++c) {
    // Example: a suppressor initialised at 16000 Hz and then switched off is not touched by a
    // PelmorAP_Init for 48000 Hz. Switched on again, it fails this comparison and is initialised
    // for 48000.
    if (h->ns[c] != nullptr && h->ns[c]->rate == h->SampleRate) continue;
    if (h->ns[c] == nullptr && (h->ns[c] = PelmorNs_Create()) == nullptr) {
      APM_LOG("ANS creation fails.\n");
      return kPelmorApErrNs;
    }
    r = PelmorNs_Init(h->ns[c], h->SampleRate);
  }
  return r;
}

// The fields are filled in before howling_cfg because the state is all that call receives. The
// channel count is 1 since each microphone channel has a detector of its own.
void ConfigureHowling(PelmorAPHandle* h, HowlingState* st) {
  st->channel = 1;
  st->samplerate = std::min(h->SampleRate, kHowlingMaxRate);
  st->delaymin = kHowlingDelayMinMs;
  st->workmode = h->howling_mode;
  st->alwaysdetect = 0;
  st->sensitivity = 1;
  st->longbackground = 1;
  howling_cfg(st);
}

// Creates the missing detectors; with `all` every detector is reset and configured, else only
// the new ones and those configured for another rate. Configuration needs the processing rate, so
// before the first initialisation the detectors are only created (PelmorAP_Init configures them). 0
// or 5.
int SetUpHowling(PelmorAPHandle* h, bool all) {
  for (int c = 0; c < h->MicNum; ++c) {
    const bool created = h->howling[c] == nullptr;
    if (created && (h->howling[c] = howling_create()) == nullptr) {
      APM_LOG("Howling Detection creation fails.\n");
      return kPelmorApErrHowling;
    }
    // A kept detector configured for another rate would fail its frame-length check.
    const bool current = h->howling[c]->samplerate == std::min(h->SampleRate, kHowlingMaxRate);
    // With processing at 48000 Hz the wanted rate is 16000: a detector left at 8000 is reset and
    // configured again, one already at 16000 keeps its state unless `all` is set.
    if (!created && !all && current) continue;
    howling_reset(h->howling[c]);
    // A detector configured without a rate would fail its own checks.
    if (h->SampleRate > 0) ConfigureHowling(h, h->howling[c]);
  }
  return 0;
}

// Goes over all kPelmorApMaxChannels slots instead of MicNum, because a later initialisation may
// have lowered the count while modules of higher channels still exist. Slots never filled are null
// from the handle's value-initialisation, so this also cleans up after a creation that stopped
// halfway.
void FreeModules(PelmorAPHandle* h) {
  for (int c = 0; c < kPelmorApMaxChannels; ++c) {
    h->bank[c].reset();
    h->aec_tap_bank[c].reset();
    h->ns_tap_bank[c].reset();
    if (h->aec[c] != nullptr) Aec_Destory(h->aec[c]);
    PelmorNs_Free(h->ns[c]);
    if (h->howling[c] != nullptr) howling_free(h->howling[c]);
    h->aec[c] = nullptr;
    h->ns[c] = nullptr;
    h->howling[c] = nullptr;
  }
  if (h->agc != nullptr) Pelmor_Agc_Destory(h->agc);
  h->agc = nullptr;
}

// The dump files live under the caches directory. A path that does not fit stays empty (no
// dump) rather than being cut into a different path.
void BuildDumpPaths(PelmorAPHandle* h) {
  const std::string dir = platform::CachesDirectory();
  for (int i = 0; i < kDumpCount; ++i) {
    const int n =
        std::snprintf(h->dump_paths[i], kDumpNameSize, "%s/%s", dir.c_str(), kDumpNames[i]);
    // snprintf returns the length the full path needs, so a result of kDumpNameSize or more means
    // the text was cut. ApmDumpWrite skips a file whose path is empty.
    if (n < 0 || n >= kDumpNameSize) h->dump_paths[i][0] = '\0';
  }
}

void SetDefaults(PelmorAPHandle* h) {
  h->NlpMode = 4;
  h->DelayAgnostic = 3;
  h->extended_filter = 1;
  h->refined_filter = 0;
  h->AnsMode = 3;
  h->ns_frame_mode = 1;
  h->ns_policy_value = 1.f;
  h->AgcMode = 2;
  h->agc_config = kDefaultAgcConfig;
  h->in_mic_level = 210;
  h->min_mic_level = 0;
  h->max_mic_level = 255;
  h->in_boost_level = -1;
  h->howling_mode = 2;
  h->last_howling_frame = -1;
  // The tables are flat with three entries per channel, so band 2 of channel 1 is entry 5. All
  // three raw_table entries of a channel point to the same raw_low buffer. The pointers lead into
  // the handle itself and are set once, so a handle must not be copied or moved to another
  // address.
  for (int c = 0; c < kPelmorApMaxChannels; ++c) {
    for (int b = 0; b < kApmMaxBands; ++b) {
      h->float_table[3 * c + b] = h->float_bands[c][b];
      h->int_table[3 * c + b] = h->int_bands[c][b];
      h->raw_table[3 * c + b] = h->raw_low[c];
    }
  }
}

// Stores a setting of an id that acts only on a change. False when the value is unchanged.
template <typename T, typename V>
bool StoreChanged(T* field, V value) {
  // The comparison is made after conversion to the field's type: an int32 of 65537 for an int16
  // field becomes 1 and counts as unchanged if the field holds 1.
  if (*field == static_cast<T>(value)) return false;
  *field = static_cast<T>(value);
  return true;
}

int SetAecSetting(PelmorAPHandle* h, int id, int32_t v) {
  // The last branch stands for the refined filter, so a new id passed to this function needs its
  // own branch here and its own case in the switch below.
  int32_t* field = id == kApmParamNlpMode          ? &h->NlpMode
                   : id == kApmParamDelayAgnostic  ? &h->DelayAgnostic
                   : id == kApmParamExtendedFilter ? &h->extended_filter
                                                   : &h->refined_filter;
  // While the canceller is off the value is dropped.
  if (!h->AECon || !StoreChanged(field, v)) return 0;
  ApmDumpMeta(h, id, v);
  int r = 0;
  for (int c = 0; c < h->MicNum; ++c) {
    AecHandle* a = h->aec[c];
    switch (id) {
      case kApmParamNlpMode:
        // The other arguments are the ones ApplyAecSettings passes, so a mode change does not
        // alter the rest of that configuration. Keep the two calls the same.
        r = Aec_set_config(a, v, 0, 0, 1);
        break;
      case kApmParamDelayAgnostic:
        r = Aec_SetDelayAgnostic(a, v);
        break;
      case kApmParamExtendedFilter:
        r = Aec_SetExtendedFilter(a, v);
        break;
      default:
        r = Aec_SetRefineFilter(a, v);
        break;
    }
  }
  return r;
}

int SetAecOn(PelmorAPHandle* h, uint8_t v) {
  if (v == h->AECon) return 0;
  int r = 0;
  // Cancellers come before the flag and the settings, since ApplyAecSettings refuses an empty
  // slot. Those kept from an earlier run are asked to re-initialise.
  if (v) r = CreateCancellers(h, /*reinit=*/true);
  h->AECon = v;
  ApmDumpMeta(h, kApmParamAecOn, v);
  // The flag has to be set by now: with AECon at 0 ApplyAecSettings would return without
  // configuring anything.
  if (h->AECon) r = ApplyAecSettings(h);
  return r;
}

// Sets up the suppressors for the current format (they may be from a format initialised while
// suppression was off); with `run` suppression runs, with its settings. Nothing changes when a
// suppressor cannot be created (kPelmorApErrNs).
int SetUpSuppression(PelmorAPHandle* h, bool run) {
  const int r = CreateSuppressors(h);
  if (r == kPelmorApErrNs) return r;
  // ANSon is set before ApplyNsSettings, which does nothing while it is 0. With `run` false the
  // suppressors are still created and initialised, but their settings are not applied.
  h->ANSon = run ? 1 : 0;
  return run ? ApplyNsSettings(h) : r;
}

int SetNsOn(PelmorAPHandle* h, uint8_t v) {
  if (v == h->ANSon) return 0;
  int r = 0;
  if (v) {
    r = SetUpSuppression(h, h->external_ns_level < 1);
    if (r == kPelmorApErrNs) return r;
    h->ns_request = h->ANSon;
  } else {
    // Clearing the request as well keeps a later drop of the external level from turning
    // suppression back on.
    h->ns_request = h->ANSon = 0;
  }
  ApmDumpMeta(h, kApmParamNsOn, v);
  return r;
}

// Serves both howling ids; the id is passed along so that the dump records the one the caller
// used. If the detectors cannot be set up, HDon keeps its old value.
int SetHowlingOn(PelmorAPHandle* h, int id, uint8_t v) {
  if (v == h->HDon) return 0;
  if (v) {
    const int r = SetUpHowling(h, /*all=*/false);
    if (r != 0) return r;
  }
  h->HDon = v;
  ApmDumpMeta(h, id, v);
  if (h->HDon) {
    // A mode changed while detection was off was only stored, and SetUpHowling leaves a kept
    // detector of the right rate alone. Example: a detector kept in mode 2 with mode 3 stored
    // meanwhile gets 3 here.
    for (int c = 0; c < h->MicNum; ++c) howling_set_workmode(h->howling[c], h->howling_mode);
  }
  return 0;
}

int SetAgcOn(PelmorAPHandle* h, uint8_t v) {
  int r = 0;
  if (v && h->agc == nullptr) {
    h->agc = Pelmor_Agc_Create();
    if (h->agc == nullptr) return kPelmorApErrAgc;
    r = InitAgc(h);
    if (r == 0) ApplyAgcConfig(h);
  }
  // A repeated value ends here with the result of a possible creation. A real change applies the
  // configuration in both directions, as the AGC instance is kept when it is switched off.
  if (v == h->AGCon) return r;
  h->AGCon = v;
  ApmDumpMeta(h, kApmParamAgcOn, v);
  return ApplyAgcConfig(h);
}

int SetConfigRecord(PelmorAPHandle* h, const PelmorAPConfig& cfg) {
  // Copied before the fields below are overwritten, so that ApplyAgcChange can restore the whole
  // AGC configuration if the new one is refused.
  const AgcConfig previous_agc = h->agc_config;
  // Unlike the single AEC ids, which drop a value while the canceller is off, the record stores
  // its values whatever the switches say. A module left off finds them when it is switched on.
  h->AECon = cfg.AECon;
  h->ns_request = h->ANSon = cfg.ANSon;
  h->AGCon = cfg.AGCon;
  h->NlpMode = cfg.NlpMode;
  h->DelayAgnostic = cfg.DelayAgnostic;
  h->extended_filter = cfg.extendedFilter;
  h->refined_filter = cfg.refinedFilter;
  h->AnsMode = cfg.AnsMode;
  h->ns_frame_mode = cfg.nsFrameMode;
  h->AgcMode = cfg.AgcMode;
  h->agc_config.targetLevelDbfs = static_cast<int16_t>(cfg.TarLevel);
  h->agc_config.compressionGaindB = static_cast<int16_t>(cfg.ComGain);
  h->agc_config.limiterEnable = static_cast<int16_t>(cfg.limiterEnable);
  h->agc_config.adaptiveMode = static_cast<int16_t>(cfg.AdapMode);
  // A canceller that cannot be created leaves a null slot, which ApplyAecSettings then reports as
  // kPelmorApErrNull; the same holds for the suppressors.
  if (h->AECon) CreateCancellers(h, /*reinit=*/false);
  if (h->ANSon) CreateSuppressors(h);
  if (h->agc == nullptr && (h->agc = Pelmor_Agc_Create()) != nullptr) InitAgc(h);

  // The initialiser list runs all three from left to right before a result is examined, so a
  // failing canceller does not keep the suppressor and AGC settings from being applied. The first
  // non-zero result in this order is returned.
  const int results[3] = {ApplyAecSettings(h), ApplyNsSettings(h), ApplyAgcChange(h, previous_agc)};
  for (int r : results) {
    if (r != 0) {
      APM_LOG("PelmorAPM configuration is not set fully!");
      return r;
    }
  }
  return 0;
}

// Ids whose value is an int16 stored as it is, with AgcConfig applied or not.
int16_t* AgcLevelField(PelmorAPHandle* h, int id) {
  switch (id) {
    case kApmParamTarLevel:
      return &h->agc_config.targetLevelDbfs;
    case kApmParamComGain:
      return &h->agc_config.compressionGaindB;
    case kApmParamAdapMode:
      return &h->agc_config.adaptiveMode;
    case kApmParamInMicLevel:
      return &h->in_mic_level;
    case kApmParamMinMicLevel:
      return &h->min_mic_level;
    case kApmParamMaxMicLevel:
      return &h->max_mic_level;
    case kApmParamInBoostLevel:
      return &h->in_boost_level;
    default:
      // Null tells PelmorAP_SetConfig that the id is not of this group, and it tries the next one.
      // The two functions below follow the same rule.
      return nullptr;
  }
}

// Ids of AgcConfig fields that arrive as int32 (kept as int16) and act only on a change.
int16_t* AgcBoostField(PelmorAPHandle* h, int id) {
  switch (id) {
    case kApmParamMinBoostLevel:
      return &h->agc_config.minBoostLevel;
    case kApmParamMaxBoostLevel:
      return &h->agc_config.maxBoostLevel;
    case kApmParamBoostLevelStep:
      return &h->agc_config.boostLevelStep;
    case kApmParamHistoryBoostLevel:
      return &h->agc_config.historyBoostLevel;
    case kApmParamHistoryMicLevel:
      return &h->agc_config.historyMicLevel;
    case kApmParamHistoryDigitalGain:
      return &h->agc_config.historyDigitalGain;
    default:
      return nullptr;
  }
}

// Ids of one-byte switches that are only stored.
uint8_t* StoredSwitch(PelmorAPHandle* h, int id) {
  switch (id) {
    case kApmParamReserved204:
      return &h->reserved204;
    case kApmParamReserved317:
      return &h->reserved317;
    case kApmParamChannelCopy:
      return &h->channel_copy;
    default:
      return nullptr;
  }
}

}  // namespace

// Does nothing while dumping is off or the path is empty, so callers need no check of their own.
// The count is in 16-bit samples, not bytes.
void ApmDumpWrite(PelmorAPHandle* h, ApmDump file, const int16_t* data, int count) {
  if (!h->dump_on || h->dump_paths[file][0] == '\0') return;
  fwrite_t_dg(data, sizeof(int16_t), static_cast<size_t>(count), h->dump_paths[file], 0, 0);
}

void ApmDumpMeta(PelmorAPHandle* h, int a, int b) {
  // Each entry keeps just the low 16 bits: a value of 70000 is written as 4464.
  const int16_t record[2] = {static_cast<int16_t>(a), static_cast<int16_t>(b)};
  ApmDumpWrite(h, kDumpMeta, record, 2);
}

const char* PelmorAP_GetVersion() { return kVersion; }

int PelmorAP_SetLogCallback(ApmLogSink callback) { return ApmLogSetSink(callback); }

PelmorAPHandle* PelmorAP_Create(uint8_t aecOn, uint8_t ansOn, uint8_t agcOn, uint8_t hdOn) {
  // Value-initialised: every slot, state and counter starts at zero.
  PelmorAPHandle* h = new (std::nothrow) PelmorAPHandle();
  if (h == nullptr) {
    APM_LOG("Create:: malloc fails.\n");
    return nullptr;
  }
  h->AECon = aecOn;
  // ns_request holds what was asked for and ANSon what is running. They start equal, and an
  // external suppression level can later clear ANSon alone.
  h->ns_request = h->ANSon = ansOn;
  h->AGCon = agcOn;
  h->HDon = hdOn;
  SetDefaults(h);
  // A provisional count until PelmorAP_Init sets the real one. With all switches off it is 0, and
  // the per-channel loops then do nothing.
  h->MicNum = (aecOn || ansOn || agcOn || hdOn) ? 1 : 0;

  bool ok = true;
  if (aecOn) {
    h->RefNum = 1;
    for (int c = 0; ok && c < h->MicNum; ++c) ok = (h->aec[c] = Aec_Create()) != nullptr;
    if (!ok) APM_LOG("AEC creation fails.\n");
  }
  if (ok && ansOn) {
    for (int c = 0; ok && c < h->MicNum; ++c) ok = (h->ns[c] = PelmorNs_Create()) != nullptr;
    if (!ok) APM_LOG("ANS creation fails.\n");
  }
  // Created whatever agcOn says, so that the AGC ids of PelmorAP_SetConfig have an instance to
  // work on.
  if (ok && (h->agc = Pelmor_Agc_Create()) == nullptr) {
    ok = false;
    APM_LOG("AGC creation fails.\n");
  }
  if (ok && hdOn) {
    for (int c = 0; ok && c < h->MicNum; ++c) ok = (h->howling[c] = howling_create()) != nullptr;
    if (!ok) APM_LOG("Howling Detection creation fails.\n");
  }
  if (!ok) {
    FreeModules(h);
    delete h;
    return nullptr;
  }
  APM_LOG("PelmorAPM(Addr:%p) Create.\n", static_cast<void*>(h));
  APM_LOG("PelmorAPM Version: %s.\n", kVersion);
  return h;
}

int PelmorAP_Init(PelmorAPHandle* h, int micNum, int refNum, int nearRate, int farRate,
                  int outRate) {
  if (h == nullptr) return kPelmorApErrNull;
  RTC_DCHECK_ONE_CALLER(h->caller);
  // Cleared first and set again only at the end, so each early error return below leaves the
  // handle marked as not initialised, even if an earlier initialisation had succeeded.
  h->initialised = 0;
  h->last_howling_frame = 0;
  for (SampleRing* ring : {&h->in_fifo, &h->out_fifo}) {
    sample_ring_reset(ring);
    ring->read = ring->write = 0;
  }
  h->near_rate = nearRate;
  h->far_rate = farRate;
  h->out_rate = outRate;

  // One 22050 Hz side puts both sides in 20 ms mode, so that a near and an out frame cover the
  // same time: 22050 Hz in and 48000 Hz out give 441 and 960 samples.
  const bool twenty_ms = nearRate == 22050 || outRate == 22050;
  h->near_frame = FrameLength(nearRate, twenty_ms);
  h->out_frame = FrameLength(outRate, twenty_ms);
  if (h->near_frame == 0) {
    APM_LOG("sampling rate [%d] is not supported for near channel currently.\n", nearRate);
    return kPelmorApErrUnsupported;
  }
  if (h->out_frame == 0) {
    APM_LOG("sampling rate [%d] is not supported for out channel currently.\n", outRate);
    return kPelmorApErrUnsupported;
  }
  const int low = std::min(nearRate, outRate);
  // The lower of the two rates decides, rounded up to a rate with whole 16 kHz bands unless it is
  // 16000 or less. Near 48000 with out 24000 is processed at 32000, near 44100 with out 48000 at
  // 48000, and 8000 stays 8000.
  h->SampleRate = low <= 16000 ? low : (low <= 32000 ? 32000 : 48000);
  // 48000 Hz gives 3 bands of 160 samples from a step of 480, and 32000 Hz 2 bands of 160 from
  // 320. At 8000 Hz the division yields 0, so the count is held at 1 and the band is the whole
  // step of 80; a zero would break the division for band_length.
  h->num_bands = h->SampleRate / 16000 > 1 ? h->SampleRate / 16000 : 1;
  h->step_length = h->SampleRate / 100;
  h->band_length = h->step_length / h->num_bands;

  h->far_frame = FrameLength(farRate, false);
  if (h->far_frame == 0) {
    APM_LOG("sampling rate [%d] is not supported for far channel currently.\n", farRate);
    return kPelmorApErrUnsupported;
  }
  if (micNum > kPelmorApMaxChannels || refNum > kPelmorApMaxChannels) {
    APM_LOG("The number of both microphone and reference channel shall be not greater than %d.\n",
            kPelmorApMaxChannels);
    return kPelmorApErrChannels;
  }
  // Without a microphone channel there is nothing to process; a negative count would
  // reach the modules as a channel count.
  if (micNum < 1 || refNum < 0) {
    APM_LOG(
        "The number of microphone channels shall be at least 1 and of reference channels "
        "not negative.\n");
    return kPelmorApErrChannels;
  }
  // Only a count that passed: settings made after a refused initialisation size their
  // per-channel loops by it.
  h->MicNum = micNum;
  h->RefNum = refNum;

  // A resampler is configured just for a side that differs from the processing rate. Near 48000
  // with out 16000 is processed at 16000, so the near side converts 48000 to 16000 and the out
  // side needs none.
  for (int c = 0; c < micNum; ++c) {
    if ((nearRate != h->SampleRate &&
         general_resample_cfg(&h->near_resampler[c], nearRate, h->SampleRate) != 0) ||
        (outRate != h->SampleRate &&
         general_resample_cfg(&h->out_resampler[c], h->SampleRate, outRate) != 0)) {
      APM_LOG("resampler initialization fails!\n");
      return kPelmorApErrResampleOrAec;
    }
  }
  // The far signal stays at 16000 Hz even when processing runs at 32000 or 48000, which matches
  // the 160 samples per 10 ms of a single band.
  h->far_proc_rate = h->SampleRate == 8000 ? 8000 : 16000;

  if (h->AECon) {
    for (int c = 0; c < micNum; ++c) {
      // PelmorAP_Create makes a canceller for one channel at most, so further microphone channels
      // get theirs here. Unlike CreateCancellers, this loop initialises existing ones even if
      // their rate is unchanged.
      if (h->aec[c] == nullptr && (h->aec[c] = Aec_Create()) == nullptr) {
        APM_LOG("AEC creation fails.\n");
        return kPelmorApErrResampleOrAec;
      }
      if (Aec_Init(h->aec[c], h->SampleRate, h->NlpMode, 1) != 0) {
        APM_LOG("Pelmor AEC initialization fails!\n");
        return kPelmorApErrResampleOrAec;
      }
    }
    ApplyAecSettings(h);
  }
  if (h->ANSon) {
    for (int c = 0; c < micNum; ++c) {
      if (h->ns[c] == nullptr && (h->ns[c] = PelmorNs_Create()) == nullptr) {
        APM_LOG("ANS creation fails.\n");
        return kPelmorApErrNs;
      }
      if (PelmorNs_Init(h->ns[c], h->SampleRate) != 0) {
        APM_LOG("Pelmor ANS initialization fails!\n");
        return kPelmorApErrNs;
      }
    }
    ApplyNsSettings(h);
  }
  if (h->agc == nullptr && (h->agc = Pelmor_Agc_Create()) == nullptr) {
    APM_LOG("AGC Create() fails.\n");
    return kPelmorApErrAgc;
  }
  // Has to follow the assignments of SampleRate and MicNum above, which InitAgc passes on.
  if (InitAgc(h) != 0) {
    APM_LOG("Pelmor AGC initialization fails!\n");
    return kPelmorApErrAgc;
  }
  ApplyAgcConfig(h);
  if (h->HDon && SetUpHowling(h, /*all=*/true) != 0) return kPelmorApErrHowling;

  for (int c = 0; c < micNum; ++c) {
    h->dc[c].rate = h->SampleRate;
    h->dc[c].channels = 1;
    rmdc_cfg(&h->dc[c]);
    rmdc_reset(&h->dc[c]);
    if (h->SampleRate == 48000) {
      for (auto* bank : {&h->bank[c], &h->aec_tap_bank[c], &h->ns_tap_bank[c]}) {
        // A bank from an earlier initialisation is kept and still fits, because step_length is 480
        // whenever the processing rate is 48000.
        if (*bank == nullptr) *bank = std::make_unique<ThreeBandBank>(h->step_length);
      }
    }
  }

  AgcStatus& s = h->agc_status;
  s.rawDataLeveldB = s.procdDataLeveldB = s.noisyDataLeveldB = s.outputNoiseLeveldB = -50.f;
  s.rawNoisyLeveldB = s.procdNoisyLeveldB = s.babbleLeveldB = -50.f;
  s.curMicLevel = 180;
  h->aec_reports = h->agc_reports = 0;
  h->aec_cost_us = h->agc_cost_us = 0.0;
  h->external_ns_level = 0;

  h->initialised = 1;
  if (h->dump_on) {
    // Rates are divided by 10 because 48000 exceeds the int16 maximum of 32767; it is written as
    // 4800, and 22050 as 2205.
    const int16_t record[6] = {2,
                               static_cast<int16_t>(micNum),
                               static_cast<int16_t>(refNum),
                               static_cast<int16_t>(nearRate / 10),
                               static_cast<int16_t>(farRate / 10),
                               static_cast<int16_t>(outRate / 10)};
    ApmDumpWrite(h, kDumpMeta, record, 6);
  }
  APM_LOG("PelmorAP(Addr:%p) Init.\n", static_cast<void*>(h));
  return 0;
}

// The id decides how many bytes are read from `value`: two for the AGC level ids, four for the
// boost ids, one for the stored switches, and the width named in each case below. The caller must
// point to a value of at least that size. An id that no group or case knows is logged and returns
// 0.
int PelmorAP_SetConfig(PelmorAPHandle* h, int id, const void* value) {
  // The value is read through the pointer: a null one is refused, not dereferenced.
  if (h == nullptr || value == nullptr) return kPelmorApErrNull;
  RTC_DCHECK_ONE_CALLER(h->caller);
  // Taken before the lookups below, whose pointers may lead straight into h->agc_config.
  const AgcConfig previous_agc = h->agc_config;
  if (int16_t* field = AgcLevelField(h, id)) {
    *field = Read<int16_t>(value);
    ApmDumpMeta(h, id, *field);
    // These three ids are AgcConfig fields. The microphone and input boost levels of the same
    // group live in the handle itself, so storing them is enough.
    const bool config =
        id == kApmParamTarLevel || id == kApmParamComGain || id == kApmParamAdapMode;
    return config ? ApplyAgcChange(h, previous_agc) : 0;
  }
  if (int16_t* field = AgcBoostField(h, id)) {
    if (!StoreChanged(field, Read<int32_t>(value))) return 0;
    ApmDumpMeta(h, id, *field);
    return ApplyAgcChange(h, previous_agc);
  }
  if (uint8_t* field = StoredSwitch(h, id)) {
    if (StoreChanged(field, Read<uint8_t>(value))) ApmDumpMeta(h, id, *field);
    return 0;
  }
  switch (id) {
    case kApmParamAecOn:
      return SetAecOn(h, Read<uint8_t>(value));
    case kApmParamNlpMode:
    case kApmParamDelayAgnostic:
    case kApmParamExtendedFilter:
    case kApmParamRefinedFilter:
      return SetAecSetting(h, id, Read<int32_t>(value));
    case kApmParamNone:
      return 0;
    case kApmParamAecDump: {
      const uint8_t v = Read<uint8_t>(value);
      int r = 0;
      // Goes over all slots, not just MicNum, so cancellers left from a larger channel count
      // follow the switch too. While the canceller is off the value is only stored, and
      // ApplyAecSettings hands it over later.
      if (h->AECon) {
        for (int c = 0; c < kPelmorApMaxChannels; ++c) {
          if (h->aec[c] != nullptr) r = Aec_EnableAudioDump(h->aec[c], v);
        }
      }
      if (StoreChanged(&h->aec_dump, v)) ApmDumpMeta(h, id, v);
      return r;
    }
    case kApmParamHardAec: {
      const uint8_t v = Read<uint8_t>(value);
      // Stored even while the canceller is off, unlike the settings in SetAecSetting;
      // ApplyAecSettings passes it on at the next switch-on.
      if (!StoreChanged(&h->hard_aec, v)) return 0;
      ApmDumpMeta(h, id, v);
      int r = 0;
      if (h->AECon) {
        for (int c = 0; c < h->MicNum; ++c) r = IsHardAecUsed(h->aec[c], v);
      }
      return r;
    }
    case kApmParamNsOn:
      return SetNsOn(h, Read<uint8_t>(value));
    case kApmParamAnsMode:
    case kApmParamNsFrameMode: {
      // The mode arrives as four bytes and the frame mode as one, though both are kept as int32.
      // Reading four bytes for the frame mode would run past the caller's value.
      const int32_t v = id == kApmParamAnsMode ? Read<int32_t>(value) : Read<uint8_t>(value);
      if (!StoreChanged(id == kApmParamAnsMode ? &h->AnsMode : &h->ns_frame_mode, v)) return 0;
      ApmDumpMeta(h, id, v);
      return h->ANSon ? ApplyNsSettings(h) : 0;
    }
    case kApmParamHowlingOn:
    case kApmParamHowlingOn2:
      return SetHowlingOn(h, id, Read<uint8_t>(value));
    case kApmParamExternalNsLevel: {
      h->external_ns_level = Read<int32_t>(value);
      ApmDumpMeta(h, id, h->external_ns_level);
      // A level of 1 or more pauses suppression without clearing the request. Example: with
      // suppression running, level 2 sets ANSon to 0 and leaves ns_request at 1; level 0 then
      // makes `on` true with ANSon still 0, and the suppressors are set up again for the current
      // rate.
      const bool on = h->external_ns_level < 1 && h->ns_request == 1;
      if (!on || h->ANSon) {
        h->ANSon = on ? 1 : 0;
        return 0;
      }
      return SetUpSuppression(h, true);
    }
    case kApmParamAgcOn:
      return SetAgcOn(h, Read<uint8_t>(value));
    case kApmParamAgcMode: {
      // A value other than 1 is taken as 2. The mode reaches the AGC through its initialisation,
      // so that is repeated here and the configuration applied afterwards.
      h->AgcMode = Read<int32_t>(value) == 1 ? 1 : 2;
      ApmDumpMeta(h, id, h->AgcMode);
      const int r = InitAgc(h);
      if (r == 0) ApplyAgcConfig(h);
      return r;
    }
    case kApmParamLimiter:
      h->agc_config.limiterEnable = Read<uint8_t>(value);
      ApmDumpMeta(h, id, h->agc_config.limiterEnable);
      return ApplyAgcChange(h, previous_agc);
    case kApmParamBoostAvailable:
      if (!StoreChanged(&h->agc_config.boostIsAvailable, Read<uint8_t>(value))) return 0;
      ApmDumpMeta(h, id, h->agc_config.boostIsAvailable);
      return ApplyAgcChange(h, previous_agc);
    case kApmParamHowlingMode: {
      const int32_t mode = Read<int32_t>(value);
      // The detectors treat a mode outside 1..4 as a broken contract and stop the process.
      if (mode < 1 || mode > 4) {
        APM_LOG("howling work mode %d is not supported!\n", mode);
        return kPelmorApErrUnsupported;
      }
      h->howling_mode = mode;
      ApmDumpMeta(h, id, mode);
      // The detectors are told at once only if detection is on and each microphone channel has
      // one. Otherwise the stored mode is used when they are configured or switched on.
      bool all = h->HDon != 0;
      for (int c = 0; c < h->MicNum; ++c) all = all && h->howling[c] != nullptr;
      if (all) {
        for (int c = 0; c < h->MicNum; ++c) howling_set_workmode(h->howling[c], mode);
      }
      return 0;
    }
    case kApmParamConfig:
      return SetConfigRecord(h, Read<PelmorAPConfig>(value));
    case kApmParamDump: {
      const uint8_t v = Read<uint8_t>(value);
      if (v == h->dump_on) return 0;
      if (v) {
        // The paths and then the flag must be in place before the record is written, since
        // ApmDumpWrite drops data without them.
        BuildDumpPaths(h);
        h->dump_on = 1;
        ApmDumpMeta(h, kApmParamDump, 1);
      } else {
        // Cleared before the files are closed, so that ApmDumpWrite writes nothing more after
        // that.
        h->dump_on = 0;
        dump_close_all();
      }
      return 0;
    }
    default:
      APM_LOG("Check the params ID, %d is not supported!\n", id);
      return 0;
  }
}

int PelmorAP_Destroy(PelmorAPHandle* h) {
  if (h == nullptr) {
    APM_LOG("The input pointer is NULL, no need to destroy!\n");
    return kPelmorApErrNull;
  }
  // The closing record needs the paths held in the handle and files still open for writing, so it
  // comes before dump_close_all and before the handle is deleted.
  if (h->dump_on) {
    const int16_t record = 3;
    ApmDumpWrite(h, kDumpMeta, &record, 1);
    dump_close_all();
  }
  FreeModules(h);
  APM_LOG("PelmorAPM(Addr:%p) Destroy.\n", static_cast<void*>(h));
  delete h;
  return 0;
}

}  // namespace pelmor_apm
