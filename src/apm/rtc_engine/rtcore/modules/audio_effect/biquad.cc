/*
 * Turns a filter type, frequency, width and gain into five normalised coefficients and runs them
 * over 16-bit audio. Creating and resetting a section share Design, which replaces the live record
 * only after a design has succeeded with finite coefficients. Processing keeps separate histories
 * per channel, so successive blocks continue one another until a successful redesign clears them.
 * One section must not be processed and redesigned at the same time, as nothing here locks it.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/biquad.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"

namespace {

// Design errors go to the kit's logger with their text unchanged.
void BiquadLog(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void BiquadLog(int line, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 255 characters and the terminator.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  pelmor_apm::ForwardToKitLog("biquad", line, text);
}

int Design(Biquad* bq, int sample_rate, int channels, int type, int f0, double width,
           double gain_db) {
  if (channels < 1 || channels > 2) return -2;
  // A negative or non-finite width or gain gives a section that grows without bound or
  // turns every sample into NaN.
  if (!std::isfinite(width) || width < 0 || !std::isfinite(gain_db)) return kBiquadDesignFailed;
  // Designed on a copy: a failed design zeroes the coefficients, which would silence a band
  // that was working.
  Biquad trial = *bq;
  trial.sample_rate = sample_rate;
  trial.channels = channels;
  trial.type = type;
  trial.f0 = f0;
  trial.width = width;
  trial.gain = gain_db;
  // The caller's width therefore means slope for the two shelves and Q for the other types.
  trial.kind = (type == kBiquadLowShelf || type == kBiquadHighShelf) ? kBiquadSlope : kBiquadQ;
  int code = rtcm_biquad_getopts(&trial);
  // Finite inputs can still design non-finite coefficients (a huge gain).
  for (const double c : {trial.b0, trial.b1, trial.b2, trial.a1, trial.a2}) {
    if (code == 0 && !std::isfinite(c)) code = kBiquadDesignFailed;
  }
  // The copy carries the cleared histories with it, so a successful change restarts the filter
  // from silence.
  if (code == 0) *bq = trial;
  return code;
}

}  // namespace

int rtcm_biquad_getopts(Biquad* bq) {
  const double fs = bq->sample_rate;
  // A is the square root of the linear gain. For 40 dB it is 10, and a peaking section reaches A x
  // A = 100 at its centre frequency.
  const double A = std::pow(10.0, bq->gain / 40.0);
  const double w0 = 2.0 * M_PI * bq->f0 / fs;
  // 30000 Hz at a rate of 48000 gives w0 = 1.25 pi and is refused before the record's coefficients
  // are touched.
  if (w0 > M_PI) {
    BiquadLog(__LINE__, "rtcm_biquad_getopts: w0 > M_PI:%lf\n", w0);
    return kBiquadAboveNyquist;
  }
  bq->b0 = bq->b1 = bq->b2 = bq->a1 = bq->a2 = 0;
  bq->a0 = 1;
  const double p = bq->width;
  const double sin_w0 = std::sin(w0);
  double alpha = 0;
  // A zero width keeps alpha at 0, since the Q and slope formulas divide by it.
  if (p != 0) {
    switch (bq->kind) {
      case kBiquadBandwidthHz:
        alpha = sin_w0 * p / (2.0 * bq->f0);
        break;
      case kBiquadUnsupported:
        return kBiquadDesignFailed;
      case kBiquadTangent:
        alpha = std::tan(M_PI * p / fs);
        break;
      case kBiquadOctaves:
        alpha = sin_w0 * std::sinh(std::log(2.0) / 2.0 * p * w0 / sin_w0);
        break;
      case kBiquadQ:
        alpha = sin_w0 / (2.0 * p);
        break;
      case kBiquadSlope:
        // A steep slope with a large gain makes the root's argument negative: slope 2 at 40 dB
        // gives 10.1 x -0.5 + 2 = -3.05. The NaN passes through here, and Design turns it into a
        // failed design.
        alpha = sin_w0 / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / p - 1.0) + 2.0);
        break;
      default:
        break;
    }
  }
  const double c = std::cos(w0);
  const double s = 2.0 * std::sqrt(A) * alpha;
  switch (bq->type) {
    // For 12000 Hz at 48000 with Q 0.5, c is about 0 and alpha 1, so b0, b1, b2 = 0.5, 1, 0.5 and
    // a0 = 2. After the division they are 0.25, 0.5, 0.25, which add up to 1 and pass a constant
    // signal unchanged.
    case kBiquadLowPass:
      bq->b0 = bq->b2 = (1 - c) / 2;
      bq->b1 = 1 - c;
      bq->a0 = 1 + alpha;
      bq->a1 = -2 * c;
      bq->a2 = 1 - alpha;
      break;
    case kBiquadHighPass:
      bq->b0 = bq->b2 = (1 + c) / 2;
      bq->b1 = -(1 + c);
      bq->a0 = 1 + alpha;
      bq->a1 = -2 * c;
      bq->a2 = 1 - alpha;
      break;
    case kBiquadPeaking:
      // A gain of 0 dB gives A = 1 and is reported as an error, so callers cannot use it to make a
      // flat peaking band; the low shelf does the same.
      if (A == 1) {
        BiquadLog(__LINE__, "error:A==1\n");
        return kBiquadDesignFailed;
      }
      bq->b0 = 1 + alpha * A;
      bq->b1 = -2 * c;
      bq->b2 = 1 - alpha * A;
      bq->a0 = 1 + alpha / A;
      bq->a1 = -2 * c;
      bq->a2 = 1 - alpha / A;
      break;
    case kBiquadLowShelf:
      if (A == 1) {
        BiquadLog(__LINE__, "error:A==1\n");
        return kBiquadDesignFailed;
      }
      bq->b0 = A * ((A + 1) - (A - 1) * c + s);
      bq->b1 = 2 * A * ((A - 1) - (A + 1) * c);
      bq->b2 = A * ((A + 1) - (A - 1) * c - s);
      bq->a0 = (A + 1) + (A - 1) * c + s;
      bq->a1 = -2 * ((A - 1) + (A + 1) * c);
      bq->a2 = (A + 1) + (A - 1) * c - s;
      break;
    case kBiquadHighShelf:
      if (A == 0) {
        BiquadLog(__LINE__, "error:A==0\n");
        return kBiquadDesignFailed;
      }
      bq->b0 = A * ((A + 1) + (A - 1) * c + s);
      bq->b1 = -2 * A * ((A - 1) + (A + 1) * c);
      bq->b2 = A * ((A + 1) + (A - 1) * c - s);
      bq->a0 = (A + 1) - (A - 1) * c + s;
      bq->a1 = 2 * ((A - 1) - (A + 1) * c);
      bq->a2 = (A + 1) - (A - 1) * c - s;
      break;
    default:
      break;
  }
  // Biquad_Process does not read a0, so its scale has to be divided out here. a0 itself keeps the
  // undivided value.
  bq->b0 /= bq->a0;
  bq->b1 /= bq->a0;
  bq->b2 /= bq->a0;
  bq->a1 /= bq->a0;
  bq->a2 /= bq->a0;
  std::memset(bq->x1, 0, sizeof(bq->x1));
  std::memset(bq->x2, 0, sizeof(bq->x2));
  std::memset(bq->y1, 0, sizeof(bq->y1));
  std::memset(bq->y2, 0, sizeof(bq->y2));
  return 0;
}

Biquad* Biquad_Create(int sample_rate, int channels, int type, int f0, double width,
                      double gain_db) {
  auto* bq = static_cast<Biquad*>(std::calloc(1, sizeof(Biquad)));
  if (bq == nullptr) {
    BiquadLog(__LINE__, "Biquad_Create:malloc fail\n");
    return nullptr;
  }
  const int code = Design(bq, sample_rate, channels, type, f0, width, gain_db);
  if (code != 0) {
    BiquadLog(__LINE__, "Biquad_Create: init fail:%d\n", code);
    std::free(bq);
    return nullptr;
  }
  return bq;
}

int Biquad_Set(Biquad* bq, int sample_rate, int channels, int type, int f0, double width,
               double gain_db) {
  if (bq == nullptr) return -1;
  return Design(bq, sample_rate, channels, type, f0, width, gain_db);
}

void Biquad_Process(Biquad* bq, const int16_t* in, int frames, int16_t* out, int* out_count) {
  if (out_count != nullptr) *out_count = frames;
  if (bq == nullptr) {
    // memmove allows the two blocks to overlap.
    if (frames > 0 && in != out) std::memmove(out, in, sizeof(int16_t) * frames);
    return;
  }
  const int channels = bq->channels;
  for (int ch = 0; ch < channels; ++ch) {
    for (int j = 0; j < frames; ++j) {
      // The input is read before the output is stored at the same index, so filtering in place
      // works.
      const int32_t x = in[channels * j + ch];
      const double y = bq->b0 * x + bq->b1 * bq->x1[ch] + bq->b2 * bq->x2[ch] -
                       bq->a1 * bq->y1[ch] - bq->a2 * bq->y2[ch];
      out[channels * j + ch] = AemClampSym16(y);
      bq->x2[ch] = bq->x1[ch];
      bq->x1[ch] = x;
      bq->y2[ch] = bq->y1[ch];
      // The history keeps y before clamping and truncation, so limiting the 16-bit output does not
      // feed back into the filter.
      bq->y1[ch] = y;
    }
  }
}

void Biquad_Free(Biquad* bq) { std::free(bq); }
