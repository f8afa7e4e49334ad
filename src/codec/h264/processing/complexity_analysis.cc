/*
 * Turns picture statistics into cost figures per macroblock group and for the whole picture. The
 * camera class reads no samples: it sums SADs or variances that an earlier analysis left in the
 * caller's arrays, while the screen class measures each macroblock itself through kernels picked
 * at construction. Both copy the caller's record in Set, work on that copy in Process and hand
 * results back through Get, so the order is Set, Process, Get. Group arrays are written directly
 * through the caller's pointers, which must stay valid until Process returns.
 */
#include "codec/h264/processing/complexity_analysis.h"

#include <algorithm>
#include <climits>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/x86/intra_pred.h"
#include "codec/h264/encoder/x86/sample_sad.h"

namespace DudoZE {

namespace {

// The four 8x8 SADs of a macroblock sit next to each other, so macroblock 3 owns entries 12 to 15.
int32_t MacroblockSad(const VpVaaResult& r, int32_t mb) {
  const int32_t* sad = r.sad8x8 + 4 * mb;
  return sad[0] + sad[1] + sad[2] + sad[3];
}

}  // namespace

CComplexityAnalysis::CComplexityAnalysis(uint32_t) { m_eMethod = VP_METHOD_COMPLEXITY_ANALYSIS; }

VpResult CComplexityAnalysis::Set(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  m_sParam = *static_cast<VpComplexityParam*>(param);
  return VP_RET_SUCCESS;
}

// Copies back one field only; the rest of the caller's record keeps its values.
VpResult CComplexityAnalysis::Get(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  static_cast<VpComplexityParam*>(param)->iFrameComplexity = m_sParam.iFrameComplexity;
  return VP_RET_SUCCESS;
}

// A flagged macroblock counts as background only if the low three bits of its reference type are
// all clear; without a type array the flag alone decides.
bool CComplexityAnalysis::IsBackground(int32_t mb) const {
  if (m_sParam.pBackgroundMbFlag == nullptr || m_sParam.pBackgroundMbFlag[mb] == 0) return false;
  return m_sParam.uiRefMbType == nullptr || (m_sParam.uiRefMbType[mb] & 7) == 0;
}

VpResult CComplexityAnalysis::Process(int32_t, VpPixelMap* src, VpPixelMap*) {
  const int32_t mode = m_sParam.iComplexityAnalysisMode;
  if (mode != VP_COMPLEXITY_FRAME_SAD && mode != VP_COMPLEXITY_GROUP_SAD &&
      mode != VP_COMPLEXITY_GROUP_VARIANCE) {
    return VP_RET_INVALID_PARAM;
  }
  if (m_sParam.pCalcResult == nullptr) return VP_RET_INVALID_PARAM;
  // Plain frame SAD needs no groups, but its background-aware form does, because it counts
  // foreground macroblocks per group. It never writes group complexities, so that array is
  // required only in the two group modes.
  const bool grouped = mode != VP_COMPLEXITY_FRAME_SAD || m_sParam.iCalcBgd != 0;
  // A group size of 0 would divide by zero; a missing array would be written through null.
  if (grouped && (m_sParam.iMbNumInGom <= 0 || m_sParam.pGomForegroundBlockNum == nullptr ||
                  (mode != VP_COMPLEXITY_FRAME_SAD && m_sParam.pGomComplexity == nullptr))) {
    return VP_RET_INVALID_PARAM;
  }
  const int32_t mb_width = src->sRect.iRectWidth >> 4;
  // Partial macroblocks at the right and bottom are dropped: 40x32 gives 2 x 2 = 4.
  const int32_t mbs = mb_width * (src->sRect.iRectHeight >> 4);
  switch (mode) {
    case VP_COMPLEXITY_FRAME_SAD:
      FrameSad(mbs);
      break;
    case VP_COMPLEXITY_GROUP_SAD:
      GroupSad(mbs);
      break;
    default:
      GroupVariance(mb_width, mbs);
      break;
  }
  return VP_RET_SUCCESS;
}

void CComplexityAnalysis::FrameSad(int32_t mbs) {
  const VpVaaResult& r = *m_sParam.pCalcResult;
  m_sParam.iFrameComplexity = r.iFrameSad;
  // Without background handling the total from the analysis stands, and no group array is touched.
  if (m_sParam.iCalcBgd == 0) return;
  const int32_t size = m_sParam.iMbNumInGom;
  uint32_t sum = 0;
  for (int32_t g = 0; g * size < mbs; ++g) {
    // The bound shortens the last group: 5 macroblocks in groups of 2 give 0-1, 2-3 and 4 alone.
    for (int32_t mb = g * size; mb < std::min((g + 1) * size, mbs); ++mb) {
      if (IsBackground(mb)) continue;
      ++m_sParam.pGomForegroundBlockNum[g];
      sum += static_cast<uint32_t>(MacroblockSad(r, mb));
    }
  }
  m_sParam.iFrameComplexity = static_cast<int32_t>(sum);
}

void CComplexityAnalysis::GroupSad(int32_t mbs) {
  const VpVaaResult& r = *m_sParam.pCalcResult;
  const int32_t size = m_sParam.iMbNumInGom;
  const bool background = m_sParam.iCalcBgd != 0;
  uint32_t total = 0;
  for (int32_t g = 0; g * size < mbs; ++g) {
    // Counted in locals: stores through the record's arrays would reload its fields per MB.
    uint32_t sum = 0;
    int32_t foreground = 0;
    for (int32_t mb = g * size; mb < std::min((g + 1) * size, mbs); ++mb) {
      // The flags matter only when iCalcBgd is set. A group that is entirely background stores
      // complexity 0 and adds 0 to its foreground count.
      if (background && IsBackground(mb)) continue;
      ++foreground;
      sum += static_cast<uint32_t>(MacroblockSad(r, mb));
    }
    m_sParam.pGomForegroundBlockNum[g] += foreground;
    m_sParam.pGomComplexity[g] = static_cast<int32_t>(sum);
    total += sum;
  }
  m_sParam.iFrameComplexity = total;
}

// The group's variance sum Q - S^2 / (n x 256) over all n of its macroblocks, in 64 bits: in 32
// bits S^2 wraps from two mid-grey macroblocks on, and counting only the first row's part of a
// group that crosses rows misweights the mean.
void CComplexityAnalysis::GroupVariance(int32_t, int32_t mbs) {
  const VpVaaResult& r = *m_sParam.pCalcResult;
  const int32_t size = m_sParam.iMbNumInGom;
  int64_t total = 0;
  for (int32_t g = 0; g * size < mbs; ++g) {
    const int32_t end = std::min((g + 1) * size, mbs);
    int64_t s = 0, q = 0;
    for (int32_t mb = g * size; mb < end; ++mb) {
      s += static_cast<uint32_t>(r.pSum16x16[mb]);
      q += static_cast<uint32_t>(r.pSumOfSquare16x16[mb]);
    }
    const int64_t n = end - g * size;
    // Deviations are taken from the mean of the whole group, so level differences between
    // macroblocks count too. Two flat ones of 100 and 110 give s = 53760 and q = 5657600, hence
    // 5657600 - 5644800 = 12800, although each alone has variance 0.
    const int64_t value = q - s * s / (n * 256);
    // Only the stored group value is clamped to 32 bits; the frame total adds the unclamped one.
    m_sParam.pGomComplexity[g] = static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
    total += value;
  }
  m_sParam.iFrameComplexity = total;
}

CComplexityAnalysisScreen::CComplexityAnalysisScreen(uint32_t cpu_flags) {
  m_eMethod = VP_METHOD_COMPLEXITY_ANALYSIS_SCREEN;
  const bool sse2 = (cpu_flags & PikeCommon::kCpuSse2) != 0;
  m_pfSad = sse2 ? &PikeCommon::PikeSampleSad16x16_sse2 : &PikeCommon::PikeBlockSad16x16_c;
  m_pfPredV = sse2 ? &PikeCommon::PikeIntraPredV16x16_sse2 : &PikeCommon::PikeIntraPredV16x16_c;
  m_pfPredH = sse2 ? &PikeCommon::PikeIntraPredH16x16_sse2 : &PikeCommon::PikeIntraPredH16x16_c;
}

VpResult CComplexityAnalysisScreen::Set(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  m_sParam = *static_cast<VpComplexityScreenParam*>(param);
  return VP_RET_SUCCESS;
}

VpResult CComplexityAnalysisScreen::Get(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  *static_cast<VpComplexityScreenParam*>(param) = m_sParam;
  return VP_RET_SUCCESS;
}

VpResult CComplexityAnalysisScreen::Process(int32_t, VpPixelMap* src, VpPixelMap* ref) {
  const bool intra = m_sParam.iIdrFlag != 0;
  // The reference is looked at only for inter pictures, so an intra call may pass null for it.
  if (m_sParam.iGomRowsNum <= 0 || m_sParam.pGomComplexity == nullptr ||
      src->pPixel[0] == nullptr || (!intra && ref->pPixel[0] == nullptr)) {
    return VP_RET_INVALID_PARAM;
  }
  const int32_t width = src->sRect.iRectWidth;
  const int32_t height = src->sRect.iRectHeight;
  const int32_t mb_width = width >> 4;
  // A picture narrower than a macroblock has no row ends, so no groups.
  const int32_t mb_height = mb_width > 0 ? height >> 4 : 0;
  const uint8_t* cur = src->pPixel[0];
  const int32_t stride = src->iStride[0];
  const VpScrollInfo& scroll = m_sParam.sScrollResult;
  // A zero vector would only repeat the co-located comparison.
  const bool scrolled =
      scroll.bScrollDetectFlag && (scroll.iScrollMvX != 0 || scroll.iScrollMvY != 0);
  alignas(16) uint8_t pred[16 * 16];
  // The total is accumulated below, and Set copied in whatever the caller's record held.
  m_sParam.iFrameComplexity = 0;
  int32_t group = 0;
  int32_t cost_sum = 0;
  for (int32_t i = 0; i < mb_height; ++i) {
    for (int32_t j = 0; j < mb_width; ++j) {
      const uint8_t* block = cur + static_cast<intptr_t>(16 * i) * stride + 16 * j;
      // Stands for "no candidate yet", so the first SAD computed always replaces it.
      int32_t cost = INT32_MAX;
      if (!intra) {
        const uint8_t* r = ref->pPixel[0];
        const int32_t rs = ref->iStride[0];
        cost = static_cast<int32_t>(
            m_pfSad(block, stride, r + static_cast<intptr_t>(16 * i) * rs + 16 * j, rs));
        const int32_t x = 16 * j + scroll.iScrollMvX;
        const int32_t y = 16 * i + scroll.iScrollMvY;
        // The displaced 16x16 block must lie inside the reference: bounding it by the size
        // less 8 would read up to 8 samples past the right and bottom edges.
        if (scrolled && cost != 0 && x >= 0 && x <= width - 16 && y >= 0 && y <= height - 16) {
          cost = std::min(cost, static_cast<int32_t>(m_pfSad(
                                    block, stride, r + static_cast<intptr_t>(y) * rs + x, rs)));
        }
      }
      // Vertical prediction repeats the row above the block, which for the top row would lie
      // outside the picture. The neighbours come from the current picture itself.
      if (i > 0) {
        m_pfPredV(pred, block, stride);
        cost = std::min(cost, static_cast<int32_t>(m_pfSad(block, stride, pred, 16)));
      }
      // Likewise, horizontal prediction needs the column to the left, which the first macroblock
      // of a row lacks.
      if (j > 0) {
        m_pfPredH(pred, block, stride);
        cost = std::min(cost, static_cast<int32_t>(m_pfSad(block, stride, pred, 16)));
      }
      if (cost != INT32_MAX) cost_sum += cost;  // the first macroblock of an intra picture: 0
    }
    // The last row closes a group even when it is short: 5 rows in groups of 2 close after rows 2,
    // 4 and 5. The caller's array therefore needs room for the row count divided by the group
    // size, rounded up.
    if (i == mb_height - 1 || (i + 1) % m_sParam.iGomRowsNum == 0) {
      m_sParam.pGomComplexity[group++] = cost_sum;
      m_sParam.iFrameComplexity += cost_sum;
      cost_sum = 0;
    }
  }
  // Stays 0 for a picture without a complete macroblock; the group array is then untouched and the
  // frame complexity is 0.
  m_sParam.iGomNum = group;
  return VP_RET_SUCCESS;
}

}  // namespace DudoZE
