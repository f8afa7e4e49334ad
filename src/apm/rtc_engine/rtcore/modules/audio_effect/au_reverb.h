// The voice changer's Schroeder reverb: four parallel combs (30, 35, 40 and 45 ms) summed into
// two all-passes, mixed with the dry signal. Histories for two channels live in the record, sized
// for 48000 Hz; each call takes at most 1056 samples per channel.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AU_REVERB_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AU_REVERB_H_

#include <cstdint>

constexpr int kAuMaxPiece = 1056;        // samples per channel per call
constexpr float kApMaxMs = 5.0f;         // APMAX
constexpr int kAuReverbMaxRate = 48000;  // the histories' sizes

struct AuReverbChannel {
  int16_t comb1_in[1440];
  float comb1_out[1440];
  int16_t comb2_in[1680];
  float comb2_out[1680];
  int16_t comb3_in[1920];
  float comb3_out[1920];
  int16_t comb4_in[2160];
  float comb4_out[2160];
  float ap1_in[240];
  float ap1_out[240];
  float ap2_in[240];
  float ap2_out[240];
};

struct AuReverbParams {
  float comb_delays[4];  // samples
  float ap_delays[2];    // samples
  float comb_gains[4];
  float ap_gains[2];
  float dry;
  float wet;
  float ap1;            // ms
  float ap2;            // ms
  int32_t reverb_time;  // ms
  int32_t comb_mode;    // 0 or 1
  int32_t channels;     // 1 or 2
  int32_t sample_rate;
};

struct AuReverb {
  AuReverbChannel history[2];
  AuReverbParams params;
};

void AU_reverb_clear(AuReverb* reverb);
// Delays and gains from the parameter block. 0, or -2 (nothing derived) when ap1 <= ap2, an
// all-pass delay lies outside (0, 5] ms, the rate outside (0, 48000], the reverberation time is
// not positive, the comb mode or channel count is unknown, or the dry or wet gain is not
// finite.
int AU_reverb_cfg(AuReverb* reverb);
// Interleaved count samples of `channels` channels. 0, or -2 for more than 1056 per channel or
// parameters without a channel count of 1 or 2 (never configured).
int AU_reverb_proc(AuReverb* reverb, const int16_t* in, int count, int16_t* out);
// As AU_reverb_proc, with one dry and one wet gain per frame.
int reverbforPLC_proc(AuReverb* reverb, const int16_t* in, int count, int16_t* out,
                      const float* dry, const float* wet);
// One channel of count samples (at most 1056) with the block's fixed gains.
void luodemodel(AuReverbChannel* history, const AuReverbParams* params, const int16_t* in,
                int count, int16_t* out);
// One channel with dry[n] and wet[n] per sample.
void luodewithset(AuReverbChannel* history, const AuReverbParams* params, const int16_t* in,
                  int count, int16_t* out, const float* dry, const float* wet);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AU_REVERB_H_
