/*
 * Turns blocks of 16-bit mono samples into a dry signal plus a reverberant tail. The input enters
 * a FIFO that already holds the pre-delay, so reading from its front gives the wet path older
 * samples than the dry path. Those samples pass through parallel combs, serial all-passes and two
 * one-pole filters before the mix. Between calls the FIFO holds exactly `predelay` items, a
 * balance that block processing and preset changes both keep. A preset change rewrites sizes and
 * coefficients but leaves the filter memory in place.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/preset_reverb.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

const float kReverbPresetTable[kReverbPresets][kReverbParams] = {
    {70, 20, 40, 99, 100, 50, -12, -5, 70, 0}, {50, 0, 50, 99, 50, 100, -6, -5, 70, 0},
    {16, 8, 80, 0, 0, 100, -6, -5, 100, 0},    {30, 10, 50, 50, 50, 100, -1, -5, 100, 0},
    {30, 10, 50, 50, 100, 0, -1, -5, 100, 0},  {75, 10, 40, 50, 100, 70, -1, -5, 70, 0},
    {85, 10, 40, 50, 100, 80, 0, -6, 90, 0},   {90, 32, 60, 50, 100, 50, 0, -12, 100, 0},
};

namespace {

constexpr char kAemLogSource[] = "reverb";
constexpr size_t kFifoInitialBytes = 16384;
constexpr int kCombLengths[kReverbCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllpassLengths[kReverbAllpasses] = {225, 341, 441, 556};

// Column indexes into a preset row; their order must match the columns of kReverbPresetTable.
enum Param {
  kRoom,
  kPredelay,
  kReverberance,
  kHfDamping,
  kToneLow,
  kToneHigh,
  kWetDb,
  kDryDb,
  kWidth,
  kWetOnly
};

// --- pre-delay FIFO ---

bool FifoInit(ReverbFifo* f) {
  f->item_size = sizeof(float);
  f->allocation = kFifoInitialBytes;
  f->begin = f->end = 0;
  f->data = static_cast<char*>(std::calloc(1, f->allocation));
  return f->data != nullptr;
}

size_t FifoOccupancy(const ReverbFifo* f) { return (f->end - f->begin) / f->item_size; }

// Makes room for n more items; false when memory runs out (the FIFO stays as it was).
bool FifoReserve(ReverbFifo* f, size_t n) {
  const size_t bytes = n * f->item_size;
  // An empty FIFO restarts at offset 0, which regains the consumed space without a copy.
  if (f->begin == f->end) f->begin = f->end = 0;
  while (f->end + bytes > f->allocation) {
    // Consumed bytes are reclaimed by a move once more than 16384 have gathered; until then the
    // block grows. With mode 8 at 48 kHz (6144 bytes held, 1920 written per 480-sample call) it
    // grows to 24064 bytes by the ninth call, and the tenth finds begin at 17280 and moves the
    // data down instead.
    if (f->begin > kFifoInitialBytes) {
      std::memmove(f->data, f->data + f->begin, f->end - f->begin);
      f->end -= f->begin;
      f->begin = 0;
    } else {
      // realloc keeps the old block on failure, so f->data is replaced after the check.
      char* grown = static_cast<char*>(std::realloc(f->data, f->allocation + bytes));
      if (grown == nullptr) return false;
      f->data = grown;
      f->allocation += bytes;
    }
  }
  return true;
}

// Null `items` appends n zero samples, which is how a pre-delay is filled.
bool FifoWrite(ReverbFifo* f, const float* items, size_t n) {
  if (!FifoReserve(f, n)) return false;
  if (items != nullptr) {
    std::memcpy(f->data + f->end, items, n * f->item_size);
  } else {
    std::memset(f->data + f->end, 0, n * f->item_size);
  }
  f->end += n * f->item_size;
  return true;
}

void FifoDrop(ReverbFifo* f, size_t n) {
  const size_t held = FifoOccupancy(f);
  // Limited to what is held: begin passing end would wrap the unsigned occupancy.
  f->begin += (n < held ? n : held) * f->item_size;
  if (f->begin == f->end) f->begin = f->end = 0;
}

// --- parameters ---

struct Sizes {
  int32_t combs[2][kReverbCombs];
  int32_t allpasses[2][kReverbAllpasses];
  int arrays;
};

// Comb and all-pass sizes of every array the width builds; false when one would not fit its
// 2048-sample line (above about 55 kHz at full room size).
bool ComputeSizes(const float* row, float fs, Sizes* s) {
  const double depth = row[kWidth] / 100.0;
  const double r = fs * (1.0 / 44100.0);
  // Room 0 to 100 % maps to 0.1 to 1.0 of the comb lengths. At 70 % the scale is 0.73, so comb 0
  // at 48 kHz is 0.73 * 1.0884 * 1116 + 0.5, truncated to 887.
  const double scale = row[kRoom] / 100.0 * 0.9 + 0.1;
  s->arrays = static_cast<int>(std::ceil(depth)) + 1;
  if (s->arrays > 2) s->arrays = 2;
  for (int a = 0; a < s->arrays; ++a) {
    double offset = depth * a;
    const double first = offset;
    for (int i = 0; i < kReverbCombs; ++i, offset = -offset) {
      s->combs[a][i] = static_cast<int32_t>(scale * r * (kCombLengths[i] + 12 * offset) + 0.5);
    }
    for (int j = 0; j < kReverbAllpasses; ++j) {
      const double p = (j % 2 == 0) ? first : -first;
      s->allpasses[a][j] = static_cast<int32_t>(r * (kAllpassLengths[j] + 12 * p) + 0.5);
    }
    for (int32_t size : s->combs[a]) {
      if (size < 1 || size > kReverbLineSize) return false;
    }
    for (int32_t size : s->allpasses[a]) {
      if (size < 1 || size > kReverbLineSize) return false;
    }
  }
  return true;
}

// The low pass has gain 1 at DC because b0 = 1 + a1. The high pass cancels DC with b1 = -b0 and
// reaches gain 1 at half the sample rate.
void SetOnePole(ReverbOnePole* f, double corner, double fs, bool high_pass) {
  const double a1 = -std::exp(-2.0 * M_PI * corner / fs);
  f->a1 = static_cast<float>(a1);
  if (high_pass) {
    f->b0 = static_cast<float>((1 - a1) / 2);
    f->b1 = -f->b0;
  } else {
    f->b0 = static_cast<float>(1 + a1);
    f->b1 = 0;
  }
}

// Applies `mode`'s row; the pre-delay FIFO grows or shrinks to the new length.
bool ApplyMode(PresetReverb* rv, int mode) {
  const float* row = kReverbPresetTable[mode - 1];
  Sizes sizes;
  // The steps that can fail, the sizes and the FIFO write, come before the first change to rv's
  // settings, so a refused mode leaves the old preset whole.
  if (!ComputeSizes(row, static_cast<float>(rv->sample_rate), &sizes)) return false;
  const double fs = rv->sample_rate;
  const int32_t predelay = static_cast<int32_t>(row[kPredelay] / 1000.0 * fs + 0.5);
  if (predelay > rv->predelay) {
    if (!FifoWrite(&rv->fifo, nullptr, predelay - rv->predelay)) return false;
  } else if (predelay < rv->predelay &&
             FifoOccupancy(&rv->fifo) >= static_cast<size_t>(rv->predelay - predelay)) {
    FifoDrop(&rv->fifo, rv->predelay - predelay);
  }
  rv->predelay = predelay;
  rv->mode = mode;
  std::memcpy(rv->params, row, sizeof(rv->params));
  // Reverberance 0 gives a feedback of 0.3 and 100 gives 0.98; staying below 1 makes the comb
  // loops decay.
  rv->feedback = static_cast<float>(1 - std::exp((row[kReverberance] + 10.032065) / -28.12663));
  rv->hf_damping = row[kHfDamping] / 100.0f * 0.3f + 0.2f;
  rv->wet_gain = static_cast<float>(std::pow(10.0, row[kWetDb] / 20.0) * 0.015);
  rv->dry_gain = row[kWetOnly] != 0 ? 0.0f : static_cast<float>(std::pow(10.0, row[kDryDb] / 20.0));
  // The corners move in semitones from note 72 (523 Hz): tone low at 100 % takes the high pass
  // down to about 33 Hz, tone high at 100 % takes the low pass up to about 8372 Hz.
  const double high_pass = 440 * std::pow(2.0, (72 - row[kToneLow] / 100.0 * 48 - 69) / 12);
  const double low_pass = 440 * std::pow(2.0, (72 + row[kToneHigh] / 100.0 * 48 - 69) / 12);
  for (int a = 0; a < sizes.arrays; ++a) {
    ReverbFilterArray& array = rv->arrays[a];
    // pos is left alone: beyond a reduced size it is still inside the 2048-sample buffer and
    // counts down into the new range.
    for (int i = 0; i < kReverbCombs; ++i) array.combs[i].size = sizes.combs[a][i];
    for (int j = 0; j < kReverbAllpasses; ++j) array.allpasses[j].size = sizes.allpasses[a][j];
    SetOnePole(&array.high_pass, high_pass, fs, true);
    SetOnePole(&array.low_pass, low_pass, fs, false);
  }
  return true;
}

bool ValidMode(int mode) { return mode >= 1 && mode <= kReverbPresets; }

float RunArray(ReverbFilterArray* array, float x, float feedback, float damping) {
  float out = 0;
  for (int i = kReverbCombs - 1; i >= 0; --i) {
    ReverbComb& comb = array->combs[i];
    const float c = comb.buffer[comb.pos];
    // A one-pole low pass inside the loop: a larger damping keeps more of the old value, so high
    // frequencies die away sooner. The comb outputs the undamped c, which was written `size`
    // samples earlier.
    comb.stored = c + (comb.stored - c) * damping;
    comb.buffer[comb.pos] = x + comb.stored * feedback;
    if (--comb.pos < 0) comb.pos = comb.size - 1;
    out += c;
  }
  for (int j = kReverbAllpasses - 1; j >= 0; --j) {
    ReverbAllpass& ap = array->allpasses[j];
    const float a = ap.buffer[ap.pos];
    ap.buffer[ap.pos] = out + a * 0.5f;
    if (--ap.pos < 0) ap.pos = ap.size - 1;
    out = a - out;
  }
  for (ReverbOnePole* f : {&array->high_pass, &array->low_pass}) {
    const float y = out * f->b0 + f->last_in * f->b1 - f->last_out * f->a1;
    f->last_in = out;
    f->last_out = y;
    out = y;
  }
  return out;
}

}  // namespace

PresetReverb* Reverb_Create(int mode, float sample_rate) {
  if (!ValidMode(mode)) {
    AEM_LOG("Reverb Create:mode is erro!!! mode %d \n", mode);
    return nullptr;
  }
  if (!(sample_rate > 0)) return nullptr;
  auto* rv = static_cast<PresetReverb*>(std::calloc(1, sizeof(PresetReverb)));
  if (rv == nullptr) return nullptr;
  rv->sample_rate = static_cast<int32_t>(sample_rate);
  // The zeroed handle has a pre-delay of 0, so ApplyMode queues the preset's full pre-delay as
  // zeros.
  if (!FifoInit(&rv->fifo) || !ApplyMode(rv, mode)) {
    Reverb_Delete(rv);
    return nullptr;
  }
  return rv;
}

int Reverb_ResetPreMode(PresetReverb* rv, int mode) {
  if (rv == nullptr) {
    AEM_LOG("Reverb Reset PreMode: erro handle is NULL \n");
    return -1;
  }
  if (!ValidMode(mode)) {
    AEM_LOG("Reverb Reset PreMode:mode is erro!!! mode %d\n", mode);
    return -2;
  }
  // A valid mode can still fail on its sizes: at 96 kHz mode 3 fits the lines, but switching to
  // mode 8 returns -2.
  return ApplyMode(rv, mode) ? 0 : -2;
}

int Reverb_Process(PresetReverb* rv, const int16_t* in, int count, int16_t* out, int* out_count) {
  if (rv == nullptr || in == nullptr || out == nullptr || out_count == nullptr) {
    AEM_LOG("Reverb Process: input is erro handle %p,in %d,out%p \n", static_cast<void*>(rv),
            in != nullptr, static_cast<void*>(out));
    return -1;
  }
  // The output buffers hold 1024 samples.
  if (count < 0 || count > kReverbMaxCount) return -2;
  float dry[kReverbMaxCount] = {};  // zeroed: GCC cannot see that count bounds the reads
  for (int i = 0; i < count; ++i) dry[i] = in[i];
  if (!FifoWrite(&rv->fifo, dry, count)) return -1;
  // Taken after the write, which may move or reallocate the data.
  const float* delayed = reinterpret_cast<const float*>(rv->fifo.data + rv->fifo.begin);
  float* wet = rv->out[0];
  for (int i = 0; i < count; ++i) {
    wet[i] = RunArray(&rv->arrays[0], delayed[i], rv->feedback, rv->hf_damping) * rv->wet_gain;
  }
  FifoDrop(&rv->fifo, count);
  // The input was copied to `dry` first, so `in` and `out` may be the same buffer.
  for (int i = 0; i < count; ++i) out[i] = AemClampSym16(dry[i] * rv->dry_gain + wet[i]);
  *out_count = count;
  return 0;
}

void Reverb_Delete(PresetReverb* rv) {
  if (rv == nullptr) {
    AEM_LOG("Reverb Delete is erro handle is NULL \n");
    return;
  }
  std::free(rv->fifo.data);
  std::free(rv);
}
