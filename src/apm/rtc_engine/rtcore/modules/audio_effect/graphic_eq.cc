/*
 * Runs a chain of biquads over a windowed frame made of the previous and the current block, then
 * overlap-adds the halves. `history` and `overlap` carry input and output from call to call, so
 * blocks must be passed in sequence. A null band pointer means that the band is skipped, which is
 * why GraphicEq_Create needs a zeroed record.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/graphic_eq.h"

#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/biquad.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/eq_window.h"

const int kGraphicEqCentres[kGraphicEqBands] = {30,   60,   125,  250,  500,
                                                1000, 2000, 3999, 7999, 15999};

namespace {

constexpr float kBandOffsetDb = 0.01f;  // keeps a flat band from being a degenerate design
constexpr float kDefaultQ = 2.0f;

// The listed rates get the centres below half their rate: at 8000 Hz, 3999 fits under 4000 and
// 7999 does not. With 0 bands the frame is windowed but not filtered.
int BandsForRate(int sample_rate) {
  switch (sample_rate) {
    case 8000:
      return 8;
    case 16000:
      return 9;
    case 32000:
    case 48000:
      return kGraphicEqBands;
    default:
      return 0;
  }
}

}  // namespace

int GraphicEq_Create(GraphicEq* eq, int sample_rate) {
  if (eq == nullptr) return -1;
  const int n = sample_rate / 100;
  if (n <= 0 || n > kGraphicEqMaxFrame) return -2;
  eq->sample_rate = sample_rate;
  const int bands = BandsForRate(sample_rate);
  for (int b = 0; b < bands; ++b) {
    eq->bands[b] = Biquad_Create(sample_rate, 1, kBiquadPeaking, kGraphicEqCentres[b], kDefaultQ,
                                 kBandOffsetDb);
  }
  FillEqWindow(eq->window, 2 * n, true);
  return 0;
}

int GraphicEq_SetBand(GraphicEq* eq, int band, float gain_db, float q) {
  if (eq == nullptr) return -1;
  if (band < 0 || band >= kGraphicEqBands) return -2;
  if (eq->bands[band] == nullptr) return 0;
  return Biquad_Set(eq->bands[band], eq->sample_rate, 1, kBiquadPeaking, kGraphicEqCentres[band], q,
                    gain_db + kBandOffsetDb);
}

int GraphicEq_Process(GraphicEq* eq, const int16_t* in, int n, int16_t* out, int* out_count) {
  if (eq == nullptr || in == nullptr || out == nullptr || out_count == nullptr) return -1;
  // The window, history and overlap hold two blocks of sample rate / 100: any other length
  // would run past them.
  if (n != eq->sample_rate / 100 || n <= 0 || n > kGraphicEqMaxFrame) return -2;
  std::memcpy(eq->history + n, in, sizeof(int16_t) * n);
  int16_t scratch[2][2 * kGraphicEqMaxFrame];
  // Two buffers take turns as a section's input and output; `frame` ends up on the last one
  // written, or on the first if there are no bands.
  int16_t* frame = scratch[0];
  for (int i = 0; i < 2 * n; ++i) frame[i] = static_cast<int16_t>(eq->history[i] * eq->window[i]);
  for (int b = 0; b < kGraphicEqBands; ++b) {
    if (eq->bands[b] == nullptr) continue;  // a missing band passes its input on
    int16_t* next = frame == scratch[0] ? scratch[1] : scratch[0];
    int count = 0;
    // Each block is filtered twice: as the second half of this frame and as the first half of the
    // next.
    Biquad_Process(eq->bands[b], frame, 2 * n, next, &count);
    frame = next;
  }
  for (int i = 0; i < n; ++i) {
    // Uses the overlap from the previous call, so it has to run before the next line replaces it.
    out[i] = AemClampSym16(frame[i] * eq->window[i] + eq->overlap[i]);
    eq->overlap[i] = AemClampSym16(frame[n + i] * eq->window[n + i]);
  }
  std::memcpy(eq->history, eq->history + n, sizeof(int16_t) * n);
  *out_count = n;
  return 0;
}

void GraphicEq_Free(GraphicEq* eq) {
  if (eq == nullptr) return;
  for (Biquad*& band : eq->bands) {
    Biquad_Free(band);
    band = nullptr;
  }
}
