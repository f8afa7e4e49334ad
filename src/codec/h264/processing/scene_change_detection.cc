/*
 * Compares the whole 8x8 luma blocks of a picture with a reference and turns the number of moving
 * blocks into a grade. Set stores the caller's record, Process clears its result fields and runs
 * the detector, and Get copies the record out. The detector writes its counts through a pointer
 * into that same record, and Process then derives the grade from them. Which Detect runs is
 * settled at compile time by the template argument, as the method is not virtual.
 */
#include "codec/h264/processing/scene_change_detection.h"

#include <algorithm>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/x86/sample_sad.h"

namespace DudoZE {

namespace {

// Rounds the fraction of the block count to the nearest whole number; the tiny addend lifts a sum
// that falls just short of one. For 4 blocks, 0.85 gives 3.9 and so 3, and 0.5 gives 2.5 and so 2.
int32_t Threshold(float fraction, int32_t blocks) {
  const float scaled = fraction * static_cast<float>(blocks) + 0.5f;
  return static_cast<int32_t>(static_cast<double>(scaled) + 0.000001);
}

// The number of the 16 SADs above the motion threshold.
int32_t CountAbove16(const uint32_t* sads) {
  int32_t n = 0;
  for (int32_t k = 0; k < 16; ++k) n += sads[k] > kSceneChangeMotionSad ? 1 : 0;
  return n;
}

}  // namespace

// The larger threshold has to be tested first, because a count that reaches it reaches the medium
// one as well.
int32_t SceneChangeGrade(int32_t motion_blocks, int32_t blocks, float large, float medium) {
  if (motion_blocks >= Threshold(large, blocks)) return VP_SCENE_LARGE_CHANGE;
  if (motion_blocks >= Threshold(medium, blocks)) return VP_SCENE_MEDIUM_CHANGE;
  return VP_SCENE_SIMILAR;
}

int32_t CSceneChangeDetectorVideo::Detect(SSceneChangeWork& w) {
  // There is no whole block row, so the count stays 0. This is still a success, and Process goes
  // on to grade it against thresholds of 0, which yields a large change.
  if (w.iHeight < 8) return 0;
  if (m_pResult->pSad8x8 != nullptr) {
    // Rows narrower than the picture would be read past.
    if (2 * m_pResult->iSadMbWidth < w.iBlockColumns) return VP_RET_INVALID_PARAM;
    m_pResult->iMotionBlockNum += CountGivenSads(w);
    return 0;
  }
  // A block row in runs of at most kRun blocks, whose SADs come from one call.
  constexpr int32_t kRun = 64;
  uint32_t sads[kRun];
  int32_t moving = 0;
  for (int32_t i = 0; i < w.iBlockRows; ++i) {
    // The offset is widened before the multiplication so that the product with the stride is not
    // limited to 32 bits.
    const uint8_t* cur = w.pCur + static_cast<intptr_t>(8 * i) * w.iCurStride;
    const uint8_t* ref = w.pRef + static_cast<intptr_t>(8 * i) * w.iRefStride;
    for (int32_t j = 0; j < w.iBlockColumns; j += kRun) {
      // The last run may be shorter: 67 columns give runs of 64 and 3. Only the first `run`
      // entries of sads are valid after the call, so both counting loops stop there.
      const int32_t run = std::min(kRun, w.iBlockColumns - j);
      m_pfSadRow(cur + 8 * j, w.iCurStride, ref + 8 * j, w.iRefStride, run, sads);
      // Counted without a branch per block, in a local the compiler keeps in a register; in
      // groups of a fixed size, which the compiler turns into vector compares.
      int32_t k = 0;
      for (; k + 16 <= run; k += 16) moving += CountAbove16(sads + k);
      for (; k < run; ++k) moving += sads[k] > kSceneChangeMotionSad ? 1 : 0;
    }
  }
  m_pResult->iMotionBlockNum += moving;
  return 0;
}

int32_t CSceneChangeDetectorVideo::CountGivenSads(const SSceneChangeWork& w) const {
  const int32_t* sads = m_pResult->pSad8x8;
  const int32_t mb_stride = 4 * m_pResult->iSadMbWidth;
  int32_t moving = 0;
  // Block (j, i) is quadrant 2 * (i & 1) + (j & 1) of macroblock (j / 2, i / 2).
  for (int32_t i = 0; i < w.iBlockRows; ++i) {
    // Block (3, 1) starts from row offset 2 and adds 4 * 1 + 1, which is entry 7: quadrant 3 of
    // macroblock 1.
    const int32_t* row = sads + static_cast<intptr_t>(i >> 1) * mb_stride + 2 * (i & 1);
    for (int32_t j = 0; j < w.iBlockColumns; ++j) {
      moving += row[4 * (j >> 1) + (j & 1)] > kSceneChangeMotionSad ? 1 : 0;
    }
  }
  return moving;
}

int32_t CSceneChangeDetectorScreen::Detect(SSceneChangeWork& w) {
  // The map is the caller's: without one every block's byte would be written through null.
  if (w.pStaticCursor == nullptr) return VP_RET_INVALID_PARAM;
  const VpScrollInfo& scroll = m_pResult->sScrollResult;
  // Only scrolls along one axis are tried. A zero vector also passes, but it leads back to the
  // co-located block, whose SAD is already known not to be 0.
  const bool scrolled =
      scroll.bScrollDetectFlag && (scroll.iScrollMvX == 0 || scroll.iScrollMvY == 0);
  for (int32_t i = 0; i < w.iBlockRows; ++i) {
    for (int32_t j = 0; j < w.iBlockColumns; ++j) {
      const uint8_t* cur = w.pCur + static_cast<intptr_t>(8 * i) * w.iCurStride + 8 * j;
      const uint32_t sad =
          m_pfSad(cur, w.iCurStride, w.pRef + static_cast<intptr_t>(8 * i) * w.iRefStride + 8 * j,
                  w.iRefStride);
      uint8_t kind = VP_BLOCK_MOVING;
      // The co-located block is tested first, so an unchanged block is still even if the displaced
      // one would match too.
      if (sad == 0) {
        kind = VP_BLOCK_STILL;
      } else if (scrolled) {
        const int32_t x = 8 * j + scroll.iScrollMvX;
        const int32_t y = 8 * i + scroll.iScrollMvY;
        // The displaced block must lie wholly inside the picture, and these tests must come before
        // the SAD, which would otherwise read outside the plane.
        if (x >= 0 && x <= w.iWidth - 8 && y >= 0 && y <= w.iHeight - 8 &&
            m_pfSad(cur, w.iCurStride, w.pRef + static_cast<intptr_t>(y) * w.iRefStride + x,
                    w.iRefStride) == 0) {
          kind = VP_BLOCK_SCROLLED;
        }
      }
      // Still and scrolled blocks add nothing. A moving block with a SAD from 1 to 320 adds to the
      // complexity but not to the count.
      if (kind == VP_BLOCK_MOVING) {
        m_pResult->iFrameComplexity += sad;
        if (sad > kSceneChangeMotionSad) ++m_pResult->iMotionBlockNum;
      }
      *w.pStaticCursor++ = kind;
    }
  }
  return 0;
}

// The detector keeps the address of m_sResult, so a copied object would go on writing into the
// original's record.
template <typename Detector>
CSceneChangeDetection<Detector>::CSceneChangeDetection(int32_t method, uint32_t cpu_flags)
    : m_cDetector((cpu_flags & PikeCommon::kCpuSse2) ? &PikeCommon::PikeSampleSad8x8Shifted_sse2
                                                     : &PikeCommon::PikeBlockSad8x8_c,
                  (cpu_flags & PikeCommon::kCpuAvx2)   ? &PikeCommon::PikeSampleSad8x8Row_avx2
                  : (cpu_flags & PikeCommon::kCpuSse2) ? &PikeCommon::PikeSampleSad8x8Row_sse2
                                                       : &PikeCommon::PikeBlockSad8x8Row_c,
                  &m_sResult),
      m_fLargeFraction(method == VP_METHOD_SCENE_CHANGE_SCREEN ? 0.8f : 0.85f),
      m_fMediumFraction(0.5f) {
  m_eMethod = method;
}

template <typename Detector>
VpResult CSceneChangeDetection<Detector>::Set(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  // This replaces the whole record, pointers included, so the caller's SAD array and still-block
  // map must stay valid for as long as Process may use them.
  m_sResult = *static_cast<VpSceneChangeResult*>(param);
  return VP_RET_SUCCESS;
}

template <typename Detector>
VpResult CSceneChangeDetection<Detector>::Get(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  *static_cast<VpSceneChangeResult*>(param) = m_sResult;
  return VP_RET_SUCCESS;
}

template <typename Detector>
VpResult CSceneChangeDetection<Detector>::Process(int32_t, VpPixelMap* src, VpPixelMap* ref) {
  // The framework lets either picture be absent; both luma planes are read here.
  if (src->pPixel[0] == nullptr || ref->pPixel[0] == nullptr) return VP_RET_INVALID_PARAM;
  // The size comes from the source alone, so the reference must cover at least the same area.
  m_sWork.iWidth = src->sRect.iRectWidth;
  m_sWork.iHeight = src->sRect.iRectHeight;
  // The shift drops partial blocks: a width of 541 gives 67 columns, and the last 5 samples are
  // ignored.
  m_sWork.iBlockColumns = m_sWork.iWidth >> 3;
  m_sWork.iBlockRows = m_sWork.iHeight >> 3;
  m_sWork.pCur = src->pPixel[0];
  m_sWork.pRef = ref->pPixel[0];
  m_sWork.iCurStride = src->iStride[0];
  m_sWork.iRefStride = ref->iStride[0];
  // Detect advances this cursor, so it returns to the start of the map on each call.
  m_sWork.pStaticCursor = m_sResult.pStaticBlockIdc;
  // The detectors add to these fields and the record persists, so without the reset the counts of
  // earlier pictures would pile up.
  m_sResult.eSceneChangeIdc = VP_SCENE_SIMILAR;
  m_sResult.iMotionBlockNum = 0;
  m_sResult.iFrameComplexity = 0;
  const int32_t ret = m_cDetector.Detect(m_sWork);
  if (ret != 0) return ret;
  m_sResult.eSceneChangeIdc =
      SceneChangeGrade(m_sResult.iMotionBlockNum, m_sWork.iBlockColumns * m_sWork.iBlockRows,
                       m_fLargeFraction, m_fMediumFraction);
  return VP_RET_SUCCESS;
}

// The member templates are defined in this source file, so a further detector type needs its own
// instantiation here to link.
template class CSceneChangeDetection<CSceneChangeDetectorVideo>;
template class CSceneChangeDetection<CSceneChangeDetectorScreen>;

}  // namespace DudoZE
