/*
 * Tracks a noise floor in dB from the loudest envelope value of each frame. GetNoiseLevel_proc
 * runs the envelope follower over the frame in pieces and hands the maximum to estnoise_db, which
 * lowers the floor at once or collects a window before raising it. Channels and window length must
 * be set before configuring.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/noise_level.h"

#include <cstring>

namespace pelmor_apm {

int noisefloor_configure(NoiseFloorState* state, int rate, float threshold) {
  if (state->channels != 1 && state->channels != 2) return kNoiseFloorConfigError;
  if (state->noiseupthreshold < 1 || state->noiseupthreshold > NOISE_UP_THRESHOLD_MAX)
    return kNoiseFloorConfigError;
  // Written as a negated range so that NaN is refused too; a refused call has changed nothing in
  // the state.
  if (!(threshold > -60.f && threshold < -35.f)) return kNoiseFloorConfigError;
  state->boostnoiseThreshold = threshold;
  state->env.channels = state->channels;
  state->env.rate = rate;
  state->env.param2 = 0.5f;
  state->env.release_ms = 300.f;
  envelope_cfg(&state->env);
  return 0;
}

int noisefloor_cfg(NoiseFloorState* state) { return noisefloor_configure(state, 16000, -56.f); }

void noisefloor_reset(NoiseFloorState* state) {
  // Starting at 0 dB lets the first quieter frame set the floor directly, as the dropout rule
  // applies only below -40.
  state->noise = 0.f;
  state->index = 0;
  std::memset(state->history, 0, sizeof(state->history));
  envelope_reset(&state->env);
}

int estnoise_db(float* noise, int32_t* index, float* history, int window_frames, float frame_max,
                float boostnoise_threshold) {
  const float old = *noise;
  if (frame_max < *noise) {
    if (*noise < -40.f && frame_max < *noise - 10.f) return 0;  // a dropout, not the floor
    *noise = frame_max > -80.f ? frame_max : -80.f;
    *index = 0;
  } else {
    // With a floor of -50 and a threshold of -56, a frame at -25 is skipped; with a floor of -60
    // it is stored.
    if (frame_max > -40.f && frame_max > *noise + 21.f && *noise > boostnoise_threshold)
      return 0;  // speech
    // Keep the index inside the history even if the window was changed meanwhile.
    if (*index < 0 || *index >= NOISE_UP_THRESHOLD_MAX) *index = 0;
    history[(*index)++] = frame_max;
    if (*index >= window_frames) {
      float m = 0.f;
      for (int i = 0; i < *index; ++i)
        if (history[i] < m) m = history[i];
      *noise = m < *noise + 7.f ? m : *noise + 7.f;
      *index = 0;
    }
  }
  return *noise != old ? 1 : 0;
}

void GetNoiseLevel_proc(NoiseFloorState* state, const int16_t* samples, int count) {
  float env[kEnvelopeAverageMax];
  // An empty frame leaves this at -140, which estnoise_db ignores as a dropout once the floor is
  // below -40.
  float frame_max = -140.f;
  // env holds one value per sample or stereo pair, so stereo takes twice the samples per piece and
  // pairs stay whole.
  const int step = state->channels == 2 ? 2 * kEnvelopeAverageMax : kEnvelopeAverageMax;
  for (int pos = 0; pos < count; pos += step) {
    const int chunk = count - pos < step ? count - pos : step;
    envelope_proc(&state->env, samples + pos, chunk, env);
    const int n = state->channels == 2 ? chunk / 2 : chunk;
    for (int i = 0; i < n; ++i)
      if (env[i] > frame_max) frame_max = env[i];
  }
  estnoise_db(&state->noise, &state->index, state->history, state->noiseupthreshold, frame_max,
              state->boostnoiseThreshold);
}

}  // namespace pelmor_apm
