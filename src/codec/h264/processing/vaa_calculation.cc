/*
 * Measures how the current luma plane differs from the reference and, on request, how well the
 * current plane predicts itself. The portable frame kernels are thin wrappers that choose outputs
 * for one shared loop, and the constructor selects portable, SSE2 or AVX2 versions from the CPU
 * flags. Set stores the switches and a pointer to the caller's record; Process needs that first,
 * runs the one kernel that covers the switches, then adds intra costs if the record asks for them.
 * SampleVarianceBlock16x16_c stands apart and measures a single block.
 */
#include "codec/h264/processing/vaa_calculation.h"

#include <algorithm>
#include <cstdlib>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/x86/intra_pred.h"
#include "codec/h264/encoder/x86/sample_sad.h"

namespace DudoZE {

namespace {

// Outputs of one pass of the portable analysis; a null array is not computed.
struct VaaOutputs {
  // Two wrappers fill this struct by position, so the field order is part of their code: swapping
  // two int32_t pointers would still compile and send results to the wrong arrays.
  int32_t* sad8x8 = nullptr;
  int32_t* sum16x16 = nullptr;
  int32_t* sqsum16x16 = nullptr;
  int32_t* ssd16x16 = nullptr;
  int32_t* sd8x8 = nullptr;
  uint8_t* mad8x8 = nullptr;
};

// Both planes are walked with one stride, so they must share a layout. Everything is gathered in a
// single pass, with sums and squares taken from the current plane only.
void VaaFrame_c(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                int32_t stride, int32_t* frame_sad, const VaaOutputs& out) {
  uint32_t total = 0;  // wraps like the 32-bit record field, without signed overflow
  const int32_t mb_width = width >> 4;
  const int32_t mb_height = height >> 4;
  // Counts complete macroblocks without gaps: at width 40 a row holds two, so index 2 is the first
  // macroblock of the second row.
  int32_t mb = 0;
  for (int32_t mby = 0; mby < mb_height; ++mby) {
    for (int32_t mbx = 0; mbx < mb_width; ++mbx, ++mb) {
      int32_t sum = 0, sqsum = 0, ssd = 0;
      // k numbers the 8x8 quadrants left to right, top to bottom: k = 2 starts 8 rows down at
      // column 0, and for mb 5 its results go to index 22.
      for (int32_t k = 0; k < 4; ++k) {
        const intptr_t offset =
            static_cast<intptr_t>(mby * 16 + (k >> 1) * 8) * stride + mbx * 16 + (k & 1) * 8;
        const uint8_t* c = cur + offset;
        const uint8_t* r = ref + offset;
        int32_t sad = 0, sd = 0, mad = 0;
        for (int32_t y = 0; y < 8; ++y, c += stride, r += stride) {
          for (int32_t x = 0; x < 8; ++x) {
            const int32_t d = c[x] - r[x];
            sad += std::abs(d);
            // Signed, so opposite changes cancel: differences of 5 and -5 add 0 here but 10 to the
            // SAD.
            sd += d;
            mad = std::max(mad, std::abs(d));
            ssd += d * d;
            sum += c[x];
            sqsum += c[x] * c[x];
          }
        }
        if (out.sad8x8) out.sad8x8[4 * mb + k] = sad;
        if (out.sd8x8) out.sd8x8[4 * mb + k] = sd;
        if (out.mad8x8) out.mad8x8[4 * mb + k] = static_cast<uint8_t>(mad);
        // A macroblock adds at most 256 * 255 = 65280, so up to 32896 macroblocks the total still
        // fits a positive int32_t.
        total += static_cast<uint32_t>(sad);
      }
      if (out.sum16x16) out.sum16x16[mb] = sum;
      if (out.sqsum16x16) out.sqsum16x16[mb] = sqsum;
      if (out.ssd16x16) out.ssd16x16[mb] = ssd;
    }
  }
  *frame_sad = static_cast<int32_t>(total);
}

}  // namespace

// The output pointers not set here stay null, and the shared loop skips them; the other wrappers
// work the same way.
void VaaFrameSad_c(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                   int32_t stride, int32_t* frame_sad, int32_t* sad8x8) {
  VaaOutputs out;
  out.sad8x8 = sad8x8;
  VaaFrame_c(cur, ref, width, height, stride, frame_sad, out);
}

void VaaFrameSadVar_c(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                      int32_t stride, int32_t* frame_sad, int32_t* sad8x8, int32_t* sum16x16,
                      int32_t* sqsum16x16) {
  VaaOutputs out;
  out.sad8x8 = sad8x8;
  out.sum16x16 = sum16x16;
  out.sqsum16x16 = sqsum16x16;
  VaaFrame_c(cur, ref, width, height, stride, frame_sad, out);
}

void VaaFrameSadSsd_c(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                      int32_t stride, int32_t* frame_sad, int32_t* sad8x8, int32_t* sum16x16,
                      int32_t* sqsum16x16, int32_t* ssd16x16) {
  VaaOutputs out;
  out.sad8x8 = sad8x8;
  out.sum16x16 = sum16x16;
  out.sqsum16x16 = sqsum16x16;
  out.ssd16x16 = ssd16x16;
  VaaFrame_c(cur, ref, width, height, stride, frame_sad, out);
}

void VaaFrameSadBgd_c(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                      int32_t stride, int32_t* frame_sad, int32_t* sad8x8, int32_t* sd8x8,
                      uint8_t* mad8x8) {
  VaaOutputs out;
  out.sad8x8 = sad8x8;
  out.sd8x8 = sd8x8;
  out.mad8x8 = mad8x8;
  VaaFrame_c(cur, ref, width, height, stride, frame_sad, out);
}

void VaaFrameSadVarBgd_c(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                         int32_t stride, int32_t* frame_sad, int32_t* sad8x8, int32_t* sum16x16,
                         int32_t* sqsum16x16, int32_t* sd8x8, uint8_t* mad8x8) {
  // The nullptr sits in the ssd16x16 slot, the one output this variant leaves out.
  const VaaOutputs out{sad8x8, sum16x16, sqsum16x16, nullptr, sd8x8, mad8x8};
  VaaFrame_c(cur, ref, width, height, stride, frame_sad, out);
}

void VaaFrameSadSsdBgd_c(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                         int32_t stride, int32_t* frame_sad, int32_t* sad8x8, int32_t* sum16x16,
                         int32_t* sqsum16x16, int32_t* ssd16x16, int32_t* sd8x8, uint8_t* mad8x8) {
  const VaaOutputs out{sad8x8, sum16x16, sqsum16x16, ssd16x16, sd8x8, mad8x8};
  VaaFrame_c(cur, ref, width, height, stride, frame_sad, out);
}

void SampleVarianceBlock16x16_c(const uint8_t* ref, int32_t ref_stride, const uint8_t* cur,
                                int32_t cur_stride, VpMotionTextureUnit* out) {
  uint32_t sad = 0, ssd = 0, sum = 0, sq = 0;
  for (int32_t y = 0; y < 16; ++y, ref += ref_stride, cur += cur_stride) {
    for (int32_t x = 0; x < 16; ++x) {
      const uint32_t d = static_cast<uint32_t>(std::abs(cur[x] - ref[x]));
      sad += d;
      ssd += d * d;
      sum += cur[x];
      sq += static_cast<uint32_t>(cur[x]) * cur[x];
    }
  }
  // Mean square minus squared mean, with both means cut to whole numbers. If half the samples
  // differ by 4 and half by 0, SAD is 512 and SSD 2048, giving 8 - 2 * 2 = 4; a uniform difference
  // of 3 gives 9 - 9 = 0. The mean square is never below the squared mean, so the unsigned
  // subtraction cannot wrap.
  out->uiMotionIndex = (ssd >> 8) - (sad >> 8) * (sad >> 8);
  out->uiTextureIndex = (sq >> 8) - (sum >> 8) * (sum >> 8);
}

CVAACalculation::CVAACalculation(uint32_t cpu_flags) {
  m_eMethod = VP_METHOD_VAA;
  m_pfSadBgd = &VaaFrameSadBgd_c;
  m_pfSadVarBgd = &VaaFrameSadVarBgd_c;
  m_pfSadSsdBgd = &VaaFrameSadSsdBgd_c;
  m_pfSad = &VaaFrameSad_c;
  m_pfSadVar = &VaaFrameSadVar_c;
  m_pfSadSsd = &VaaFrameSadSsd_c;
  m_pfSad16x16 = &PikeCommon::PikeBlockSad16x16_c;
  m_pfSad8x8 = &PikeCommon::PikeBlockSad8x8_c;
  m_pfPredV16x16 = &PikeCommon::PikeIntraPredV16x16_c;
  m_pfPredPlane16x16 = &PikeCommon::PikeIntraPredPlane16x16_c;
  m_pfPredV8x8 = &PikeCommon::PikeIntraPredV8x8_c;
  m_pfPredPlane8x8 = &PikeCommon::PikeIntraPredPlane8x8_c;
  // Later blocks overwrite earlier choices, so the AVX2 block has to follow this one.
  if (cpu_flags & PikeCommon::kCpuSse2) {
    m_pfSadBgd = &VaaFrameSadBgd_sse2;
    m_pfSadVarBgd = &VaaFrameSadVarBgd_sse2;
    m_pfSadSsdBgd = &VaaFrameSadSsdBgd_sse2;
    m_pfSad = &VaaFrameSad_sse2;
    m_pfSadVar = &VaaFrameSadVar_sse2;
    m_pfSadSsd = &VaaFrameSadSsd_sse2;
    m_pfSad16x16 = &PikeCommon::PikeSampleSad16x16_sse2;
    m_pfSad8x8 = &PikeCommon::PikeSampleSad8x8Shifted_sse2;
    m_pfPredV16x16 = &PikeCommon::PikeIntraPredV16x16_sse2;
    m_pfPredPlane16x16 = &PikeCommon::PikeIntraPredPlane16x16_sse2;
    m_pfPredV8x8 = &PikeCommon::PikeIntraPredV8x8_sse2;
    m_pfPredPlane8x8 = &PikeCommon::PikeIntraPredPlane8x8_sse2;
  }
  // Only the frame kernels change here; block SADs and intra predictors keep the choice made
  // above.
  if (cpu_flags & PikeCommon::kCpuAvx2) {
    m_pfSadBgd = &VaaFrameSadBgd_avx2;
    m_pfSadVarBgd = &VaaFrameSadVarBgd_avx2;
    m_pfSadSsdBgd = &VaaFrameSadSsdBgd_avx2;
    m_pfSad = &VaaFrameSad_avx2;
    m_pfSadVar = &VaaFrameSadVar_avx2;
    m_pfSadSsd = &VaaFrameSadSsd_avx2;
  }
}

VpResult CVAACalculation::Set(int32_t, void* param) {
  auto* p = static_cast<VpVaaParam*>(param);
  if (p == nullptr || p->pResult == nullptr) return VP_RET_INVALID_PARAM;
  // The switches are copied, but the record is shared: it must stay alive until the last Process
  // that uses it, and changes to its intra cost fields take effect without another Set.
  m_sParam = *p;
  return VP_RET_SUCCESS;
}

VpResult CVAACalculation::Process(int32_t, VpPixelMap* src, VpPixelMap* ref) {
  if (src == nullptr || ref == nullptr || src->pPixel[0] == nullptr || ref->pPixel[0] == nullptr)
    return VP_RET_INVALID_PARAM;
  // Before any Set there is no result record to fill.
  VpVaaResult* r = m_sParam.pResult;
  if (r == nullptr) return VP_RET_INVALID_PARAM;
  r->pCurLuma = src->pPixel[0];
  r->pRefLuma = ref->pPixel[0];
  const uint8_t* cur = src->pPixel[0];
  const uint8_t* refp = ref->pPixel[0];
  const int32_t w = src->sRect.iRectWidth;
  const int32_t h = src->sRect.iRectHeight;
  const int32_t stride = src->iStride[0];
  int32_t* fs = &r->iFrameSad;
  // Each branch fills the picture SAD and the 8x8 SADs. iCalcSsd outranks iCalcVariance because
  // the SSD kernels also take the sum and square arrays, so those are filled even with
  // iCalcVariance at 0.
  if (m_sParam.iCalcBackground != 0) {
    if (m_sParam.iCalcSsd != 0) {
      m_pfSadSsdBgd(cur, refp, w, h, stride, fs, r->sad8x8, r->pSum16x16, r->pSumOfSquare16x16,
                    r->pSsd16x16, r->pSumOfDiff8x8, r->pMad8x8);
    } else {
      // One pass over both planes for the background and the variance outputs.
      if (m_sParam.iCalcVariance != 0) {
        m_pfSadVarBgd(cur, refp, w, h, stride, fs, r->sad8x8, r->pSum16x16, r->pSumOfSquare16x16,
                      r->pSumOfDiff8x8, r->pMad8x8);
      } else {
        m_pfSadBgd(cur, refp, w, h, stride, fs, r->sad8x8, r->pSumOfDiff8x8, r->pMad8x8);
      }
    }
  } else if (m_sParam.iCalcSsd != 0) {
    m_pfSadSsd(cur, refp, w, h, stride, fs, r->sad8x8, r->pSum16x16, r->pSumOfSquare16x16,
               r->pSsd16x16);
  } else if (m_sParam.iCalcVariance != 0) {
    m_pfSadVar(cur, refp, w, h, stride, fs, r->sad8x8, r->pSum16x16, r->pSumOfSquare16x16);
  } else {
    m_pfSad(cur, refp, w, h, stride, fs, r->sad8x8);
  }
  // These switches live in the record, not in the Set parameters. Block size 16 selects the
  // one-per-macroblock array; any other value writes four entries per macroblock to the other
  // array.
  if (r->iIntraCostEnable != 0) {
    if (r->iIntraCostBlockSize == 16) {
      IntraCost16x16(*src, r->intrasad8x8);
    } else {
      IntraCost8x8(*src, r->pIntraSad8x8);
    }
  }
  return VP_RET_SUCCESS;
}

void CVAACalculation::IntraCost16x16(const VpPixelMap& src, int32_t* out) const {
  const int32_t w = src.sRect.iRectWidth;
  const int32_t h = src.sRect.iRectHeight;
  if (w < 16 || h < 16) return;
  const int32_t stride = src.iStride[0];
  alignas(16) uint8_t pred[16 * 16];
  int32_t mb = 0;
  for (int32_t r = 0; r < h / 16; ++r) {
    for (int32_t c = 0; c < w / 16; ++c, ++mb) {
      const uint8_t* b = src.pPixel[0] + static_cast<intptr_t>(r * 16) * stride + c * 16;
      // An untried predictor keeps the largest int32_t, far above a real SAD of at most 65280, so
      // the minimum picks the one that ran: at r = 0, c = 3 the plane cost is stored.
      int32_t vertical = 0x7FFFFFFF, plane = 0x7FFFFFFF;
      if (r > 0) {
        m_pfPredV16x16(pred, b, stride);
        vertical = static_cast<int32_t>(m_pfSad16x16(b, stride, pred, 16));
      }
      if (c > 0) {
        m_pfPredPlane16x16(pred, b, stride);
        plane = static_cast<int32_t>(m_pfSad16x16(b, stride, pred, 16));
      }
      // The first macroblock has no candidate and gets 0; without this case it would store
      // 0x7FFFFFFF.
      out[mb] = (r == 0 && c == 0) ? 0 : std::min(vertical, plane);
    }
  }
}

void CVAACalculation::IntraCost8x8(const VpPixelMap& src, int32_t* out) const {
  const int32_t w = src.sRect.iRectWidth;
  const int32_t h = src.sRect.iRectHeight;
  if (w < 16 || h < 16) return;
  const int32_t stride = src.iStride[0];
  alignas(16) uint8_t pred[8 * 8];
  int32_t mb = 0;
  for (int32_t r = 0; r < h / 16; ++r) {
    for (int32_t c = 0; c < w / 16; ++c, ++mb) {
      // The r and c tests look at the macroblock, not the quadrant, so all four quadrants of a
      // macroblock try the same predictors and the first macroblock gets four zeros.
      for (int32_t k = 0; k < 4; ++k) {
        const uint8_t* b = src.pPixel[0] + static_cast<intptr_t>(r * 16 + (k >> 1) * 8) * stride +
                           c * 16 + (k & 1) * 8;
        int32_t vertical = 0x7FFFFFFF, plane = 0x7FFFFFFF;
        if (c > 0) {
          m_pfPredV8x8(pred, b, stride);
          vertical = static_cast<int32_t>(m_pfSad8x8(b, stride, pred, 8));
        }
        if (r > 0) {
          m_pfPredPlane8x8(pred, b, stride);
          plane = static_cast<int32_t>(m_pfSad8x8(b, stride, pred, 8));
        }
        out[4 * mb + k] = (r == 0 && c == 0) ? 0 : std::min(vertical, plane);
      }
    }
  }
}

}  // namespace DudoZE
