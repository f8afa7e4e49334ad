/*
 * Target sizes come from two ascending tables that pair bits per frame with pixels; multiplying
 * the bits by a frame rate turns them into bitrate thresholds. UpSearch and DownSearch interpolate
 * between neighbouring rows, while QualitySearch picks a fixed step from a more demanding table.
 * Up steps must also pass AcceptUp, whose waiting time restarts with each accepted down step. The
 * two per-frame functions go the other way, from pixels to bits.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptive_resolution_and_framerate.h"

#include <algorithm>

#include "common/rtc_records/qiv_global_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

constexpr int kRows = 19;
// Row i here belongs to row i of kBits. Both must stay ascending, because the searches stop at the
// first match and the interpolation subtracts unsigned neighbours. The last entry must equal
// kLargest, which is what ends the row scan in ResolutionToBitratePerFrame.
constexpr uint32_t kPixels[kRows] = {36864,   61440,   76800,   103680,  135424, 176640, 235520,
                                     307200,  407040,  486400,  522240,  691200, 949760, 1228800,
                                     1459200, 1566720, 1920000, 2337280, 2764800};
constexpr uint32_t kBits[kRows] = {2000,  3000,  4000,  5300,  6000,  8000,  16500,
                                   22000, 29000, 36000, 38000, 50000, 64000, 72000,
                                   75000, 80000, 87000, 94000, 100000};
constexpr uint32_t kLargest = 2764800;
// Lies below the first table row and is returned without interpolation when the bitrate does not
// exceed 2000 bits per frame.
constexpr uint32_t kSmallestStep = 20480;

struct QualityStep {
  uint32_t k;
  uint32_t pixels;
};
// Ascending in both columns. QualitySearch takes the first entry whose k times the frame rate
// reaches the bitrate; QualityBitratePerFrame reads the same table backwards.
constexpr QualityStep kQualitySteps[] = {
    {5000, 20480},    {8000, 76800},    {11000, 176640},  {15000, 307200}, {18000, 407040},
    {22000, 486400},  {25000, 522240},  {32000, 691200},  {36000, 949760}, {38000, 1228800},
    {40000, 1459200}, {44000, 1566720}, {47000, 1920000}, {50000, 2337280}};

// Settings 1 to 3 lower the estimate and 4 to 7 raise it; other values, 0 and negatives included,
// leave it unchanged.
double PerFrameScale(int32_t setting) {
  switch (setting) {
    case 1:
      return 0.8;
    case 2:
      return 0.7;
    case 3:
      return 0.5;
    case 4:
      return 1.2;
    case 5:
      return 1.3;
    case 6:
      return 1.5;
    case 7:
      return 1.6;
    default:
      return 1.0;
  }
}

int AcceptUp(uint32_t pixels, int64_t now_ms, int32_t& current_pixels, int64_t last_change_ms) {
  // Both tests are strict: an equal size or a wait of exactly 4000 ms is refused. Widening to 64
  // bits keeps the comparison signed, so a negative current count is not turned into a huge
  // unsigned one.
  if (static_cast<int64_t>(pixels) > current_pixels && now_ms - last_change_ms > 4000) {
    current_pixels = static_cast<int32_t>(pixels);
    return current_pixels;
  }
  return -1;
}

}  // namespace

AdaptiveResolutionAndFramerate::AdaptiveResolutionAndFramerate() {
  ZAMO_LOG(kLogInfo) << " AdaptiveResolutionAndFramerate object " << this;
}

AdaptiveResolutionAndFramerate::~AdaptiveResolutionAndFramerate() {
  ZAMO_LOG(kLogInfo) << "~AdaptiveResolutionAndFramerate() object " << this;
}

int AdaptiveResolutionAndFramerate::SetNormalUpFrameRate(int fps) {
  ZAMO_LOG(kLogInfo) << " SetNormalUpFrameRate " << fps << " object " << this;
  normal_up_framerate_ = fps;
  return 0;
}

int AdaptiveResolutionAndFramerate::SetNormalDownFrameRate(int fps) {
  ZAMO_LOG(kLogInfo) << " SetNormalDownFrameRate " << fps << " object " << this;
  normal_down_framerate_ = fps;
  return 0;
}

int AdaptiveResolutionAndFramerate::SetLowestResolution(int pixels) {
  ZAMO_LOG(kLogInfo) << " SetLowestResolution " << pixels << " object " << this;
  lowest_resolution_ = pixels;
  return 0;
}

int AdaptiveResolutionAndFramerate::SetFrameRatio(float ratio) {
  // The argument order matters for NaN: std::max returns its first argument when the comparison is
  // false, so a NaN ratio becomes 0.
  frame_ratio_ = std::min(1.0f, std::max(0.0f, ratio));
  ZAMO_LOG(kLogInfo) << " SetFrameRatio " << ratio << " frame_ratio_ " << frame_ratio_ << " object "
                     << this;
  return 0;
}

uint32_t AdaptiveResolutionAndFramerate::Floor(uint32_t pixels) const {
  // Compared as signed 64-bit values, so a negative minimum has no effect. With a minimum of
  // 76800, a result of 20480 is lifted to 76800.
  return static_cast<int64_t>(pixels) < lowest_resolution_
             ? static_cast<uint32_t>(lowest_resolution_)
             : pixels;
}

uint32_t AdaptiveResolutionAndFramerate::UpSearch(uint32_t bitrate) const {
  // The frame ratio scales the up thresholds but not those of DownSearch, so a smaller ratio lets
  // the same bitrate reach a larger size.
  const float f = static_cast<float>(normal_up_framerate_) * frame_ratio_;
  if (2000 * f >= static_cast<float>(bitrate)) return Floor(kSmallestStep);
  for (int i = 0; i + 1 < kRows; ++i) {
    // At 15 fps and ratio 1, 52500 bps falls between 45000 (row 1) and 60000 (row 2). That is
    // halfway, so the result is 69120, midway between 61440 and 76800.
    if (kBits[i + 1] * f >= static_cast<float>(bitrate)) {
      uint32_t pixels =
          BitrateToResolution(bitrate, static_cast<uint32_t>(kBits[i] * f),
                              static_cast<uint32_t>(kBits[i + 1] * f), kPixels[i], kPixels[i + 1]);
      return Floor(pixels == 0 ? kLargest : pixels);
    }
  }
  return Floor(kLargest);
}

uint32_t AdaptiveResolutionAndFramerate::DownSearch(uint32_t bitrate) const {
  // The down rate defaults to 10 against 15 for up, which leaves a gap where the size holds still.
  // At 52500 bps this search gives 102646 and UpSearch 69120, so a current size of 80000 is
  // neither raised nor lowered.
  const uint32_t f = static_cast<uint32_t>(normal_down_framerate_);
  // 2000 is also the first entry of kBits, so once this test fails the bitrate lies above the
  // lower bound of row 0. Each failed test in the loop does the same for the next row, which keeps
  // the unsigned subtraction in BitrateToResolution from wrapping.
  if (2000 * f >= bitrate) return Floor(kSmallestStep);
  for (int i = 0; i + 1 < kRows; ++i) {
    if (kBits[i + 1] * f >= bitrate) {
      uint32_t pixels =
          BitrateToResolution(bitrate, kBits[i] * f, kBits[i + 1] * f, kPixels[i], kPixels[i + 1]);
      return Floor(pixels == 0 ? kLargest : pixels);
    }
  }
  return Floor(kLargest);
}

uint32_t AdaptiveResolutionAndFramerate::QualitySearch(uint32_t bitrate) const {
  const uint32_t up = static_cast<uint32_t>(normal_up_framerate_);
  for (const QualityStep& step : kQualitySteps) {
    // No interpolation here: at 15 fps and ratio 1, 100000 bps exceeds 75000 but not 120000 and
    // gives 76800, where UpSearch would give 149162.
    if (static_cast<float>(step.k * up) * frame_ratio_ >= static_cast<float>(bitrate)) {
      return Floor(step.pixels);
    }
  }
  return Floor(kLargest);
}

int AdaptiveResolutionAndFramerate::QualityUpResolution(uint32_t bitrate_bps, int64_t now_ms,
                                                        int32_t& current_pixels,
                                                        int64_t& last_change_ms) {
  return AcceptUp(QualitySearch(bitrate_bps), now_ms, current_pixels, last_change_ms);
}

int AdaptiveResolutionAndFramerate::BandwidthUpResolution(uint32_t bitrate_bps, int64_t now_ms,
                                                          int32_t& current_pixels,
                                                          int64_t& last_change_ms) {
  return AcceptUp(UpSearch(bitrate_bps), now_ms, current_pixels, last_change_ms);
}

int AdaptiveResolutionAndFramerate::DownResolution(uint32_t bitrate_bps, int64_t now_ms,
                                                   int32_t& current_pixels,
                                                   int64_t& last_change_ms) {
  const uint32_t pixels = DownSearch(bitrate_bps);
  // An equal or larger size changes neither reference, so a refused down step does not delay the
  // next up step.
  if (static_cast<int64_t>(pixels) >= current_pixels) return -1;
  // Restarts the 4000 ms wait that AcceptUp checks, so an up step cannot follow a down step at
  // once.
  last_change_ms = now_ms;
  current_pixels = static_cast<int32_t>(pixels);
  return current_pixels;
}

uint32_t AdaptiveResolutionAndFramerate::ResolutionForBitrate(uint32_t bitrate_bps) {
  return UpSearch(bitrate_bps);
}

uint32_t AdaptiveResolutionAndFramerate::QualityBitratePerFrame(uint32_t pixels) const {
  if (pixels <= kSmallestStep) return 1000;
  for (size_t i = 1; i < sizeof(kQualitySteps) / sizeof(kQualitySteps[0]); ++i) {
    // Returns the k of the step before the matching one, the lower edge of the range in which
    // QualitySearch picks that size. For 300000 pixels the match is 307200 and the result 11000.
    if (pixels <= kQualitySteps[i].pixels) return kQualitySteps[i - 1].k;
  }
  return 50000;
}

uint32_t AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(uint32_t pixels) const {
  // At or below the first row, and above the last, the table value is returned directly and the
  // configured scale does not apply.
  if (pixels <= kPixels[0]) return kBits[0];
  if (pixels > kLargest) return kBits[kRows - 1];
  int i = 0;
  while (kPixels[i + 1] < pixels) ++i;
  const uint32_t up_pixels = pixels - kPixels[i];
  const uint32_t down_pixels = kPixels[i + 1] - kPixels[i];
  const uint32_t up_bitrate = kBits[i + 1] - kBits[i];
  const double ratio = static_cast<double>(up_pixels) / down_pixels;
  // For 69120 pixels the rows are 61440 and 76800: 1000 * 7680 / 15360 + 3000 gives 3500 bits.
  // Working in double keeps the fraction until the final truncation; `ratio` above serves just the
  // log line.
  const uint32_t bits =
      static_cast<uint32_t>(static_cast<double>(up_bitrate) * up_pixels / down_pixels + kBits[i]);
  ZAMO_LOG(kLogInfo) << " ResolutionToBitratePerFrame "
                     << " in_pixel_count " << pixels << " in_lower_pixels " << kPixels[i]
                     << " in_upper_pixels " << kPixels[i + 1] << " in_lower_bitrate " << kBits[i]
                     << " in_upper_bitrate " << kBits[i + 1] << " out_ratio " << ratio
                     << " out_up_pixels " << up_pixels << " out_down_pixels " << down_pixels
                     << " out_up_bitrate " << up_bitrate << " out_lower_bitrate " << kBits[i]
                     << " out_bitrate_perframe " << bits;
  // Read on each call, so a changed setting applies from the next one. With setting 3, the 3500
  // bits of the example become 1750.
  const double scale =
      PerFrameScale(QivGlobalConfig::qos_config.enable_video_birate_perframe_ratio.load(
          std::memory_order_relaxed));
  return static_cast<uint32_t>(bits * scale);
}

uint32_t AdaptiveResolutionAndFramerate::BitrateToResolution(uint32_t in, uint32_t lo, uint32_t hi,
                                                             uint32_t plo, uint32_t phi) const {
  // Bounds scaled by a tiny frame factor can coincide; dividing by their zero span would give a
  // pixel count out of range.
  if (hi <= lo) return phi;
  // Needs `in` to be at least `lo`, since the subtraction is unsigned; an `in` above `hi` would
  // extrapolate past `phi`.
  const double ratio = static_cast<double>(in - lo) / static_cast<double>(hi - lo);
  const uint32_t result = static_cast<uint32_t>((phi - plo) * ratio + plo);
  ZAMO_LOG(kLogVerbose) << " BitrateToResolution "
                        << " in_bitrate_bps " << in << " in_lower_bitrate " << lo
                        << " in_upper_bitrate " << hi << " in_lower_pixels " << plo
                        << " in_upper_pixels " << phi << " out_radio " << ratio
                        << " out_up_bitrate " << (in - lo) << " out_down_bitrate " << (hi - lo)
                        << " out_up_pixels " << (phi - plo) << " out_resolution " << result;
  return result;
}

}  // namespace rtcore_qos
