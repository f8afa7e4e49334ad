/*
 * Weights each macroblock by its luma activity relative to the picture's geometric mean, then
 * optionally derives propagation offsets from intra and inter costs. Set copies the record but not
 * the arrays it points to, so these must stay valid until Process, which writes its results
 * through them. Process makes two passes: the first leaves raw activities in pLambdaFactor and
 * sums their logs, the second replaces them with clamped ratios. Get then returns the mean.
 */
#include "codec/h264/processing/adaptive_quantization.h"

#include <array>
#include <cmath>

#include "codec/h264/common/cpu_features.h"

namespace DudoZE {

namespace {

constexpr float kMinRatio = 0.3f;
constexpr float kMaxRatio = 3.0f;
constexpr float kVarianceBias = 58.5225f;

// With a non-negative inter cost the ratio t lies in [1, 2], so a non-negative strength gives
// offsets from -strength to 0. For intra 100, inter 50 and strength 2, t is 1.5 and the offset
// about -1.17.
float PropagationOffset(int32_t intra, int32_t inter, float strength) {
  if (intra <= 0) return 0.0f;
  const float i = static_cast<float>(intra);
  const float t = (i + std::fmax(0.0f, i - static_cast<float>(inter))) / i;
  return static_cast<float>(-(std::log2(static_cast<double>(t)) * strength));
}

// The natural log of a macroblock's activity, (v >> 7 & ~1) + kVarianceBias for texture index v.
// The activities of most macroblocks are small: a table built with the same call gives their
// logs without computing them per frame; larger ones are computed.
constexpr uint32_t kLogTableSize = 2048;  // activities (2 x index) up to 4094 + the bias

double ActivityLog(uint32_t half_scaled) {  // (v >> 7) >> 1
  // Filled once, on the first call. Entry i serves texture indices 256 * i to 256 * i + 255, so
  // the table covers indices below 524288.
  static const std::array<double, kLogTableSize> table = [] {
    std::array<double, kLogTableSize> logs{};
    for (uint32_t i = 0; i < kLogTableSize; ++i) {
      logs[i] = std::log(static_cast<double>(static_cast<float>(2 * i) + kVarianceBias));
    }
    return logs;
  }();
  if (half_scaled < kLogTableSize) return table[half_scaled];
  return std::log(static_cast<double>(static_cast<float>(half_scaled << 1) + kVarianceBias));
}

}  // namespace

CAdaptiveQuantization::CAdaptiveQuantization(uint32_t cpu_flags) {
  m_eMethod = VP_METHOD_ADAPTIVE_QUANT;
  m_pfVar =
      (cpu_flags & PikeCommon::kCpuSse2) ? &SampleVariance16x16_sse2 : &SampleVarianceBlock16x16_c;
}

VpResult CAdaptiveQuantization::Set(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  m_sParam = *static_cast<VpAdaptiveQuantParam*>(param);
  return VP_RET_SUCCESS;
}

VpResult CAdaptiveQuantization::Get(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  static_cast<VpAdaptiveQuantParam*>(param)->fMeanDeltaQp = m_sParam.fMeanDeltaQp;
  return VP_RET_SUCCESS;
}

VpResult CAdaptiveQuantization::Process(int32_t, VpPixelMap* src, VpPixelMap*) {
  if (m_sParam.pCalcResult == nullptr || m_sParam.pMotionTextureUnit == nullptr) {
    return VP_RET_INVALID_PARAM;
  }
  VpVaaResult& r = *m_sParam.pCalcResult;
  const int32_t width = src->sRect.iRectWidth;
  const int32_t height = src->sRect.iRectHeight;
  const int32_t mb_width = width >> 4;
  const int32_t mb_height = height >> 4;
  const int32_t mbs = mb_width * mb_height;
  const float count = static_cast<float>(mbs);
  // Below one macroblock there is nothing to average: 0 rather than 0 / 0.
  m_sParam.fMeanDeltaQp = 0.0f;
  if (width >= 16 && height >= 16) {
    float log_sum = 0.0f;
    for (int32_t k = 0; k < mbs; ++k) {
      const uint32_t s = static_cast<uint32_t>(r.pSum16x16[k]);
      const uint64_t square = static_cast<uint64_t>(s) * s;
      // Over 256 samples this is 256 times the variance, apart from the truncating shift.
      const uint32_t v =
          static_cast<uint32_t>(r.pSumOfSquare16x16[k]) - static_cast<uint32_t>(square >> 8);
      m_sParam.pMotionTextureUnit[k].uiTextureIndex = v;
      // Clearing the low bit gives 2 * (v >> 8), the value ActivityLog rebuilds from its argument;
      // the two must stay in step. For v = 1000, 7 & ~1 is 6 and so is 2 * 3.
      const float a = static_cast<float>((v >> 7) & ~1u) + kVarianceBias;
      r.pLambdaFactor[k] = a;
      log_sum = static_cast<float>(static_cast<double>(log_sum) + ActivityLog(v >> 8));
    }
    // Activities are at least kVarianceBias, so the logs are finite and the mean is above zero for
    // the division below.
    const float mean = static_cast<float>(std::exp(static_cast<double>(log_sum / count)));
    float delta_sum = 0.0f;
    for (int32_t k = 0; k < mbs; ++k) {
      float ratio = r.pLambdaFactor[k] / mean;
      if (ratio < kMinRatio) ratio = kMinRatio;
      if (ratio > kMaxRatio) ratio = kMaxRatio;
      r.pLambdaFactor[k] = ratio;
      r.pDeltaQp[k] = ratio * 0.5f;
      delta_sum += ratio * 0.5f;
    }
    m_sParam.fMeanDeltaQp = delta_sum / count;
  }
  if (r.iIntraCostEnable != 0) PropagationOffsets(mb_width, mb_height);
  return VP_RET_SUCCESS;
}

void CAdaptiveQuantization::PropagationOffsets(int32_t mb_width, int32_t mb_height) {
  VpVaaResult& r = *m_sParam.pCalcResult;
  r.fMbtreeQpMean = 0.0f;
  const int32_t mbs = mb_width * mb_height;
  if (mbs == 0) return;  // no macroblock: the mean stays 0
  const float strength = r.fMbtreeStrength;
  for (int32_t k = 0; k < mbs; ++k) {
    const int32_t* sad = r.sad8x8 + 4 * k;
    float offset;
    if (r.iIntraCostBlockSize == 16) {
      offset = PropagationOffset(r.intrasad8x8[k], sad[0] + sad[1] + sad[2] + sad[3], strength);
    } else {
      const int32_t* intra = r.pIntraSad8x8 + 4 * k;
      float o[4];
      for (int32_t q = 0; q < 4; ++q) o[q] = PropagationOffset(intra[q], sad[q], strength);
      offset = (((o[0] + o[1]) + o[2]) + o[3]) * 0.25f;
    }
    r.pMbtreeQp[k] = offset;
    r.fMbtreeQpMean += offset;
  }
  if (mb_width >= 2 && mb_height >= 2) {
    for (int32_t i = 0; i < mb_height / 2; ++i) {
      // Halving rounds down, so an odd last column or row keeps its own offsets: with five
      // columns, j takes 0 and 1 and column 4 is left alone.
      for (int32_t j = 0; j < mb_width / 2; ++j) {
        float* top = r.pMbtreeQp + (2 * i) * mb_width + 2 * j;
        float* bottom = top + mb_width;
        const float mean = (((top[0] + top[1]) + bottom[0]) + bottom[1]) * 0.25f;
        top[0] = top[1] = bottom[0] = bottom[1] = mean;
      }
    }
  }
  // The sum was taken before smoothing, which keeps each group's total apart from rounding.
  r.fMbtreeQpMean /= static_cast<float>(mbs);
}

}  // namespace DudoZE
